// Line-preserving editing of freedesktop key files such as mimeapps.list:
// groups "[Name]", "key=value" entries, comments and blank lines. Only the
// entries that are changed are rewritten; every other line stays as it was.
//
// Written here rather than with GLib's GKeyFile because GKeyFile rejects a
// whole file for one bad line and reflows what it writes back; a user's
// mimeapps.list must survive our edits intact, and a damaged one must be
// repaired rather than refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

class KeyFile {
public:
    // Parses the text. Lines a key-file reader would reject (text outside any
    // group, a line that is neither group, entry nor comment, bytes that are
    // not UTF-8) are kept as comments so the file becomes valid again;
    // repaired() tells whether that happened.
    static KeyFile parse(std::string_view text);

    // The value of the key's last entry in the group (later entries win, as
    // for every key-file reader); none when absent.
    std::optional<std::string> get(std::string_view group, std::string_view key) const;
    // Sets the key to one entry holding `value`: the first existing entry is
    // replaced and later duplicates removed, or a new entry is added at the
    // end of the group, which is created at the end of the file if missing.
    void set(std::string_view group, std::string_view key, std::string_view value);
    // Removes every entry of the key in the group.
    void erase(std::string_view group, std::string_view key);
    // The distinct keys of the group, in file order.
    std::vector<std::string> keys(std::string_view group) const;

    std::string text() const;
    bool repaired() const { return repaired_; }

private:
    struct Line {
        std::string raw;
        std::string group;  // the group the line belongs to ("" before any)
        bool is_header = false;
        bool is_entry = false;
        std::string key, value;
    };
    std::vector<Line> lines_;
    bool repaired_ = false;
};

// A key-file list value ("a.desktop;b.desktop;") split into its items.
std::vector<std::string> split_list(std::string_view value);
std::string join_list(const std::vector<std::string>& items);

// The key-file escapes of a string value: "\\", "\n", "\t", "\r", and "\s"
// for a leading blank.
std::string keyfile_escape(std::string_view value);

}  // namespace sorvik
