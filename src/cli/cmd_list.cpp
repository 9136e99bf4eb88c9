// sorvik-cli list: the archive's entries as a table, or the app's listing as JSON.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/cli_texts.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "core/commands/archive_info.h"
#include "engine/formats/format_table.h"

namespace sorvik::cli {

namespace {

// The help with the formats the table reads, by name: "ZIP, 7Z, ... and TAR".
std::string list_help() {
    const bool english = ui_language() == Language::English;
    std::string names;
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        if (i > 0) names += english ? (i + 1 == std::size(kFormats) ? " and " : ", ") : "、";
        names += kFormats[i].name;
    }
    std::string help = tr(texts::kListHelp);
    const std::string token = "{formats}";
    help.replace(help.find(token), token.size(), names);
    return help;
}

// A compressed stream (gzip, bzip2, xz, zstd) that may hold one file rather
// than a tar: read by the tar family's reader, but not a tar itself.
bool is_stream_format(const std::string& format) {
    for (const auto& row : kFormats)
        if (row.name == format)
            return row.reader == ReaderFamily::TarFamily && row.format != ArchiveFormat::Tar;
    return false;
}

// Pads to `width` terminal columns (a Chinese heading takes two per character).
std::string pad_left(const std::string& s, std::size_t width) {
    const std::size_t shown = display_width(s);
    return shown >= width ? s : std::string(width - shown, ' ') + s;
}

std::string pad_right(const std::string& s, std::size_t width) {
    const std::size_t shown = display_width(s);
    return shown >= width ? s : s + std::string(width - shown, ' ');
}

// The row pieces are appended in place: a listing of 100,000 entries makes
// no strings of its own per row.
void append_right(std::string& out, std::string_view s, std::size_t width) {
    if (s.size() < width) out.append(width - s.size(), ' ');
    out.append(s);
}

void append_number_right(std::string& out, std::uint64_t n, std::size_t width) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    append_right(out, std::string_view(buf, static_cast<std::size_t>(end - buf)), width);
}

// The name as printable() shows it; printable ASCII as it is.
void append_name(std::string& out, std::string_view name) {
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F) {
            out += printable(name);
            return;
        }
    }
    out.append(name);
}

// date_time() of each row, remembered for the last minute (UTC) or second
// (local time) shown: neighbouring entries mostly share it.
class DateColumn {
public:
    explicit DateColumn(bool utc) : utc_(utc) {}
    std::string_view text(std::uint64_t seconds) {
        const std::uint64_t key = utc_ ? seconds / 60 : seconds;
        if (!valid_ || key != key_) {
            text_ = date_time(seconds, utc_);
            key_ = key;
            valid_ = true;
        }
        return text_;
    }

private:
    bool utc_;
    bool valid_ = false;
    std::uint64_t key_ = 0;
    std::string text_;
};

// Printed as it goes: one pass for the totals (they set the column widths),
// then each row straight to standard output.
Status print_table(const ArchiveListing& listing) {
    const std::string format(display_name(listing.format));
    const bool tar_family = format == "TAR" || is_stream_format(format);
    // DOS times in ZIP are wall-clock times, which the reader gives as UTC;
    // every other format stores true UTC, shown in local time.
    const bool utc = format == "ZIP";

    // A lone compressed stream does not record its unpacked size.
    auto size_known = [&](const ArchiveEntry& e) {
        return !(is_stream_format(format) && e.size == 0 && e.compressed_size > 0);
    };
    // Tar entries and some 7z entries have no packed size of their own.
    auto packed_known = [&](const ArchiveEntry& e) {
        return !(e.compressed_size == 0 && (e.size > 0 || tar_family));
    };
    std::uint64_t total = 0, packed_total = 0, files = 0, dirs = 0;
    bool any_packed = false, packed_missing = false, size_missing = false;
    auto walked = listing.for_each([&](const ArchiveEntry& e) {
        total += e.size;
        if (e.is_dir) {
            ++dirs;
            return;
        }
        ++files;
        size_missing = size_missing || !size_known(e);
        if (packed_known(e)) {
            any_packed = true;
            packed_total += e.compressed_size;
        } else {
            packed_missing = true;
        }
    });
    if (!walked) return walked;

    std::string total_text = size_missing ? "-" : std::to_string(total);
    std::string packed_text = any_packed && !packed_missing ? std::to_string(packed_total) : "-";
    std::size_t sw = std::max<std::size_t>(10, total_text.size());
    std::size_t pw = std::max<std::size_t>(10, packed_text.size());
    const std::size_t dw = 16;
    std::string out;
    out += pad_left(tr(texts::kColumnSize), sw) + "  " + pad_left(tr(texts::kColumnPacked), pw) +
           "  " + pad_right(tr(texts::kColumnModified), dw) + "  " + tr(texts::kColumnName) + "\n";
    std::string rule = std::string(sw, '-') + "  " + std::string(pw, '-') + "  " +
                       std::string(dw, '-') + "  " + std::string(20, '-') + "\n";
    out += rule;
    DateColumn dates(utc);
    walked = listing.for_each([&](const ArchiveEntry& e) {
        if (e.is_dir) {
            append_right(out, "", sw);
            out += "  ";
            append_right(out, "", pw);
        } else {
            if (size_known(e))
                append_number_right(out, e.size, sw);
            else
                append_right(out, "-", sw);
            out += "  ";
            if (packed_known(e))
                append_number_right(out, e.compressed_size, pw);
            else
                append_right(out, "-", pw);
        }
        out += "  ";
        const std::string_view date = e.modified ? dates.text(*e.modified) : std::string_view();
        out += date;
        if (date.size() < dw) out.append(dw - date.size(), ' ');
        out += "  ";
        const std::size_t name_at = out.size();
        append_name(out, e.name);
        if (e.is_dir && (out.size() == name_at || (out.back() != '/' && out.back() != '\\')))
            out += '/';
        out += '\n';
        if (out.size() >= 64 * 1024) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    });
    if (!walked) return walked;
    out += rule;
    out += pad_left(total_text, sw) + "  " + pad_left(packed_text, pw) + "  " +
           std::string(dw, ' ') + "  " + count_of(files, "file") + ", " + count_of(dirs, "folder") +
           "  (" + format + ")\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
}

}  // namespace

int run_list(const std::vector<std::string>& args) {
    auto parsed = parse_options(args, with_common_options({{"--json"}, {"--password-stdin"}}));
    if (!parsed) return usage_error("list", parsed.message());
    if (parsed->has("--help")) {
        std::fputs(list_help().c_str(), stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("list", tr(texts::kMissingArchive));
    if (parsed->positional.size() > 1)
        return usage_error(
            "list", tr(texts::kOneArchiveAtATime, {std::to_string(parsed->positional.size())}));
    const std::string& archive = parsed->positional[0];

    // The listing is read once and written as it goes, never held as JSON.
    PasswordSource password;
    if (parsed->has("--password-stdin")) {
        auto read = read_password_stdin();
        if (!read) {
            print_error("--password-stdin", read.error());
            return kExitFailure;
        }
        password.given = std::move(*read);
        password.from_stdin = true;
    }
    auto listing = list_archive(archive, password.given);
    for (int asked = 0; !listing && ask_again(archive, listing.error(), asked, password); ++asked)
        listing = list_archive(archive, password.given);
    if (!listing) {
        print_error(archive, listing.error());
        return kExitFailure;
    }
    if (parsed->has("--json")) {
        write_listing_json(*listing, [](std::string_view piece) {
            std::fwrite(piece.data(), 1, piece.size(), stdout);
        });
        std::fputc('\n', stdout);
    } else if (auto printed = print_table(*listing); !printed) {
        std::fflush(stdout);
        print_error(archive, printed.error());
        return kExitFailure;
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace sorvik::cli
