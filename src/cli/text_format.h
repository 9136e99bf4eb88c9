// How the command line writes sizes, times, durations and names for people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvik::cli {

// "0 B", "999 B", "1.0 KiB", "12.3 MiB", ... (binary units, one decimal).
std::string human_size(std::uint64_t bytes);

// "12 files", "1 file"; the noun gets an "s" unless the count is 1. "file"
// and "folder" follow the user's language ("12 个文件").
std::string count_of(std::uint64_t n, std::string_view noun);

// "YYYY-MM-DD HH:MM" of seconds since 1970, in UTC or in local time.
std::string date_time(std::uint64_t seconds, bool utc);

// "0:07", "12:34", "1:02:03".
std::string duration(double seconds);

// The name with control characters (C0, DEL) shown as "\xNN" and invalid
// UTF-8 repaired, so that a name can never move the cursor or forge a line.
std::string printable(std::string_view name);

// The number of terminal columns the UTF-8 text takes.
std::size_t display_width(std::string_view text);

// The text cut from the left to at most `width` columns, "…" marking a cut.
std::string fit_left(std::string_view text, std::size_t width);

}  // namespace sorvik::cli
