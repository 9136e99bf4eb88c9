// sorvik-cli list: the archive's entries as a table, or the app's listing as JSON.
#include <cstdio>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/text_format.h"

namespace sorvik::cli {

namespace {

const char* kListHelp =
    "usage: sorvik-cli list ARCHIVE [--json]\n"
    "\n"
    "Shows what the archive holds: each entry's size, packed size and date where\n"
    "the format records them, and a summary line. Folders end with \"/\".\n"
    "Formats: ZIP, 7z, RAR, tar, and gzip, bzip2 or xz streams.\n"
    "\n"
    "options:\n"
    "  --json       print the listing as one JSON object (path, format, entries,\n"
    "               fileCount, totalUnpacked, suggestedDir, singleTopDir)\n"
    "  -h, --help   show this help\n";

bool is_stream_format(const std::string& format) {
    return format == "GZIP" || format == "BZIP2" || format == "XZ";
}

std::string pad_left(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

void print_table(const Json& info) {
    const std::string format = info.value("format", std::string());
    const bool tar_family = format == "TAR" || is_stream_format(format);
    // DOS times in ZIP are wall-clock times, which the reader gives as UTC;
    // every other format stores true UTC, shown in local time.
    const bool utc = format == "ZIP";

    struct Row {
        std::string size, packed, date, name;
    };
    std::vector<Row> rows;
    std::uint64_t total = 0, packed_total = 0, files = 0, dirs = 0;
    bool packed_known = false, packed_missing = false, size_missing = false;
    for (const auto& e : info["entries"]) {
        Row row;
        const bool is_dir = e.value("is_dir", false);
        const auto size = e.value("size", std::uint64_t{0});
        const auto packed = e.value("compressed_size", std::uint64_t{0});
        row.name = printable(e.value("name", std::string()));
        if (is_dir) {
            ++dirs;
            if (row.name.empty() || (row.name.back() != '/' && row.name.back() != '\\'))
                row.name += "/";
        } else {
            ++files;
            // A lone compressed stream does not record its unpacked size.
            bool size_known = !(is_stream_format(format) && size == 0 && packed > 0);
            row.size = size_known ? std::to_string(size) : "-";
            size_missing = size_missing || !size_known;
            // Tar entries and some 7z entries have no packed size of their own.
            bool packed_is_known = !(packed == 0 && (size > 0 || tar_family));
            row.packed = packed_is_known ? std::to_string(packed) : "-";
            if (packed_is_known) {
                packed_known = true;
                packed_total += packed;
            } else {
                packed_missing = true;
            }
        }
        total += size;
        if (e.contains("modified") && e["modified"].is_number_unsigned())
            row.date = date_time(e["modified"].get<std::uint64_t>(), utc);
        rows.push_back(std::move(row));
    }

    std::string total_text = size_missing ? "-" : std::to_string(total);
    std::string packed_text = packed_known && !packed_missing ? std::to_string(packed_total) : "-";
    std::size_t sw = std::max<std::size_t>(10, total_text.size());
    std::size_t pw = std::max<std::size_t>(10, packed_text.size());
    const std::size_t dw = 16;
    std::string out;
    out += pad_left("Size", sw) + "  " + pad_left("Packed", pw) + "  " + "Modified" +
           std::string(dw - 8, ' ') + "  Name\n";
    std::string rule = std::string(sw, '-') + "  " + std::string(pw, '-') + "  " +
                       std::string(dw, '-') + "  " + std::string(20, '-') + "\n";
    out += rule;
    for (const auto& r : rows) {
        std::string date = r.date.empty() ? std::string(dw, ' ') : r.date;
        if (date.size() < dw) date += std::string(dw - date.size(), ' ');
        out += pad_left(r.size, sw) + "  " + pad_left(r.packed, pw) + "  " + date + "  " + r.name +
               "\n";
    }
    out += rule;
    out += pad_left(total_text, sw) + "  " + pad_left(packed_text, pw) + "  " +
           std::string(dw, ' ') + "  " + count_of(files, "file") + ", " + count_of(dirs, "folder") +
           "  (" + format + ")\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int run_list(const std::vector<std::string>& args) {
    auto parsed = parse_options(args, with_common_options({{"--json"}}));
    if (!parsed) return usage_error("list", parsed.message());
    if (parsed->has("--help")) {
        std::fputs(kListHelp, stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("list", "missing ARCHIVE");
    if (parsed->positional.size() > 1)
        return usage_error("list", "one ARCHIVE at a time (got " +
                                       std::to_string(parsed->positional.size()) + ")");
    const std::string& archive = parsed->positional[0];

    Session session;
    Json request;
    request["path"] = archive;
    Answer info = session.call("open_archive", request);
    if (!info) {
        print_error(archive, info.message());
        return kExitFailure;
    }
    if (parsed->has("--json")) {
        std::string text = to_json_text(*info) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        print_table(*info);
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace sorvik::cli
