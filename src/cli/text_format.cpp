/*
 * Formats values for the command line's output: byte sizes, counted nouns, dates, durations, and
 * names made printable and fitted to terminal columns. display_width and fit_left share glyphs,
 * which measures UTF-8 with the C library's mbrtowc and wcwidth, so their results depend on the
 * locale main sets.
 */
#include "cli/text_format.h"

#include <ctime>
#include <cwchar>
#include <vector>

#include "cli/cli_texts.h"
#include "engine/common/utf8.h"

namespace sorvik::cli {

std::string human_size(std::uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Below 1024 the exact count is shown; above it, one decimal in binary units, e.g. 1536 gives
    // "1.5 KiB".
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The unit + 1 bound keeps the index inside the table, so the largest unit used is EiB.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

std::string count_of(std::uint64_t n, std::string_view noun) {
    // Files and folders are counted in the user's language.
    if (noun == "file")
        return n == 1 ? tr(texts::kOneFile) : tr(texts::kFiles, {std::to_string(n)});
    if (noun == "folder")
        return n == 1 ? tr(texts::kOneFolder) : tr(texts::kFolders, {std::to_string(n)});
    std::string out = std::to_string(n) + " " + std::string(noun);
    if (n != 1) out += "s";
    return out;
}

std::string date_time(std::uint64_t seconds, bool utc) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // A time the C library cannot convert gives an empty string.
    if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return "";
    char buf[32];
    // Minute precision; seconds are dropped.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string duration(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounded to whole seconds, negatives treated as 0: 59.6 gives "1:00", 3725 gives "1:02:05".
    auto total = static_cast<std::uint64_t>(seconds + 0.5);
    char buf[48];
    if (total >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60),
                      static_cast<unsigned long long>(total % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    return buf;
}

std::string printable(std::string_view name) {
    std::string valid = to_valid_utf8(name);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        auto u = static_cast<unsigned char>(c);
        // Control bytes, newline and tab included, become "\xNN" so a name stays on one line;
        // bytes from 0x80 up are kept as the UTF-8 to_valid_utf8 produced.
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// Decodes the UTF-8 text into code points with their byte offsets.
struct Glyph {
    // Byte offset where the code point starts, and how many columns it takes.
    std::size_t offset;
    std::size_t width;
};

std::vector<Glyph> glyphs(std::string_view text) {
    std::vector<Glyph> out;
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        // Invalid, incomplete or NUL bytes count as one column each, and the decoder state is
        // reset so decoding resumes at the next byte.
        if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            state = std::mbstate_t{};
            out.push_back({i, 1});
            ++i;
            continue;
        }
        int w = ::wcwidth(wc);
        // A code point wcwidth cannot measure counts as one column; wide characters count two.
        out.push_back({i, w < 0 ? 1u : static_cast<std::size_t>(w)});
        i += n;
    }
    return out;
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (const auto& g : glyphs(text)) w += g.width;
    return w;
}

std::string fit_left(std::string_view text, std::size_t width) {
    auto gs = glyphs(text);
    std::size_t total = 0;
    for (const auto& g : gs) total += g.width;
    if (total <= width) return std::string(text);
    // Otherwise one column is kept for the "…" prefix.
    if (width == 0) return "";
    // Keep the tail: it holds the file name, the part people look for.
    std::size_t budget = width - 1, used = 0, k = gs.size();
    // Adds whole code points from the end while they fit, so a wide character is never split:
    // "abcdef" at width 4 gives "…def".
    while (k > 0 && used + gs[k - 1].width <= budget) {
        used += gs[k - 1].width;
        --k;
    }
    // With no code point fitting, only "…" is returned.
    std::size_t from = k < gs.size() ? gs[k].offset : text.size();
    return "…" + std::string(text.substr(from));
}

}  // namespace sorvik::cli
