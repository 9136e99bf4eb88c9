/*
 * Parses a key file into one Line record per input line, each keeping its raw text and the current
 * group, plus the trimmed key and value for entries. text() writes the raw texts back joined by
 * newlines, so lines nobody edits come back unchanged. get, set, erase and keys all scan lines_ in
 * order and match on is_entry, group and key, so duplicate keys are resolved by position: get
 * takes the last match, while set keeps the first and drops the rest. Lines that parse cannot
 * accept are turned into comments and recorded in repaired_.
 */
#include "shell/keyfile.h"

#include <algorithm>

#include "engine/common/utf8.h"

namespace sorvik {

namespace {

// Strips only spaces and tabs from both ends; a line holding nothing else becomes empty, which is
// how callers recognise blank lines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_group_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Brackets are refused inside a header's name, as are control bytes below 0x20 and DEL;
        // bytes of 0x80 and above pass, so UTF-8 names are kept.
        if (c == '[' || c == ']' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

// Same control-byte rule as group names, but brackets are allowed in keys.
bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

KeyFile KeyFile::parse(std::string_view text) {
    KeyFile file;
    std::string group;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline runs to the end of the text. A trailing newline adds no
        // empty line: for "a\n", pos becomes 2, which equals the size, and the loop stops.
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        // The CR of a CRLF ending is dropped, and text() writes only '\n', so such a file comes
        // back with LF endings.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        Line line;
        // The untrimmed text is kept so that text() reproduces the line exactly as it was read.
        line.raw = std::string(raw);
        std::string_view body = trim(raw);
        // Validity is checked on the whole raw line, so bad UTF-8 or a NUL even inside a comment
        // causes the line to be repaired.
        bool valid = is_valid_utf8(raw) && raw.find('\0') == std::string_view::npos;
        // Blank lines and '#' comments stay valid and are marked as neither a header nor an entry.
        if (valid && !body.empty() && body.front() != '#') {
            if (body.front() == '[') {
                // A lone "[" fails the back() test first, so the substr with size() - 2 is never
                // reached for a one-character body; "[]" gives an empty name and is rejected.
                valid = body.back() == ']' && valid_group_name(body.substr(1, body.size() - 2));
                if (valid) {
                    // The group changes only on a valid header, so entries after a rejected header
                    // still count as part of the previous group.
                    group = std::string(body.substr(1, body.size() - 2));
                    line.is_header = true;
                }
            } else {
                auto eq = body.find('=');
                // An entry before any header is rejected, and so is "=x" because its key is empty;
                // " a = b " gives key "a" and value "b".
                valid = eq != std::string_view::npos && !group.empty() &&
                        valid_key(trim(body.substr(0, eq)));
                if (valid) {
                    line.is_entry = true;
                    line.key = std::string(trim(body.substr(0, eq)));
                    line.value = std::string(trim(body.substr(eq + 1)));
                }
            }
        }
        if (!valid) {
            // A rejected line is kept as a comment: "junk" becomes "# junk", with NULs turned into
            // spaces so the written text stays free of them.
            std::string kept = to_valid_utf8(raw);
            std::replace(kept.begin(), kept.end(), '\0', ' ');
            line.raw = "# " + kept;
            file.repaired_ = true;
        }
        line.group = group;
        file.lines_.push_back(std::move(line));
    }
    return file;
}

std::optional<std::string> KeyFile::get(std::string_view group, std::string_view key) const {
    std::optional<std::string> found;
    for (const Line& line : lines_)
        if (line.is_entry && line.group == group && line.key == key) found = line.value;
    return found;
}

void KeyFile::set(std::string_view group, std::string_view key, std::string_view value) {
    const std::string raw = std::string(key) + "=" + std::string(value);
    bool replaced = false;
    // The first match is rewritten in place and later ones are erased; erase returns the next
    // iterator, which is why the loop skips the ++it with continue.
    for (auto it = lines_.begin(); it != lines_.end();) {
        if (it->is_entry && it->group == group && it->key == key) {
            if (!replaced) {
                it->raw = raw;
                it->value = std::string(value);
                replaced = true;
            } else {
                it = lines_.erase(it);
                continue;
            }
        }
        ++it;
    }
    if (replaced) return;

    Line line;
    line.raw = raw;
    line.group = std::string(group);
    line.is_entry = true;
    line.key = std::string(key);
    line.value = std::string(value);
    // After the last non-blank line of the group's first section.
    auto header = std::find_if(lines_.begin(), lines_.end(),
                               [&](const Line& l) { return l.is_header && l.group == group; });
    // For a missing group, a blank separator is added first unless the file's last line is already
    // blank; then the header and the entry are appended.
    if (header == lines_.end()) {
        if (!lines_.empty() && !trim(lines_.back().raw).empty()) lines_.push_back(Line{});
        Line head;
        head.raw = "[" + std::string(group) + "]";
        head.group = std::string(group);
        head.is_header = true;
        lines_.push_back(std::move(head));
        lines_.push_back(std::move(line));
        return;
    }
    // insert_at moves past each non-blank line up to the next header. For "[A]", "x=1", "", "[B]",
    // the new entry goes after x=1, so the blank line before [B] stays in place. Only the group's
    // first section is considered.
    auto insert_at = header + 1;
    for (auto it = header + 1; it != lines_.end() && !it->is_header; ++it)
        if (!trim(it->raw).empty()) insert_at = it + 1;
    lines_.insert(insert_at, std::move(line));
}

void KeyFile::erase(std::string_view group, std::string_view key) {
    std::erase_if(lines_,
                  [&](const Line& l) { return l.is_entry && l.group == group && l.key == key; });
}

std::vector<std::string> KeyFile::keys(std::string_view group) const {
    std::vector<std::string> out;
    // Duplicate keys are dropped with a linear search of out, keeping each key's first position.
    for (const Line& line : lines_)
        if (line.is_entry && line.group == group &&
            std::find(out.begin(), out.end(), line.key) == out.end())
            out.push_back(line.key);
    return out;
}

std::string KeyFile::text() const {
    std::string out;
    for (const Line& line : lines_) {
        // Every line gets '\n', so a non-empty result always ends with a newline, and an empty
        // file gives "".
        out += line.raw;
        out += '\n';
    }
    return out;
}

std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    std::string item;
    auto flush = [&] {
        std::string_view t = trim(item);
        if (!t.empty()) items.emplace_back(t);
        item.clear();
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // "\;" yields a literal ';' and any other backslash is copied as it is. For "a\;b; ;c;",
        // the result is "a;b" and "c": items that are empty after trimming are dropped, including
        // the one after the trailing ';'.
        if (c == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
            item += ';';
            ++i;
        } else if (c == ';') {
            flush();
        } else {
            item += c;
        }
    }
    flush();
    return items;
}

std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        for (char c : item) {
            // Every ';' inside an item is preceded by a backslash, and every item, the last one
            // included, is ended with ';', so {"a;b","c"} becomes "a\;b;c;". An empty vector gives
            // "".
            if (c == ';') out += '\\';
            out += c;
        }
        out += ';';
    }
    return out;
}

std::string keyfile_escape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                // Only a space in the first position becomes "\s", so " a b" becomes "\sa b".
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace sorvik
