/*
 * Keeps an in-memory tree of keys whose root node stands for HKEY_CURRENT_USER, and answers
 * RegistryStore calls through numbered handles. open_key and create_key walk backslash-separated
 * paths from the node a handle names, matching names without regard to ASCII case, and record a
 * new handle. Reads and writes resolve their handle through node_of. node_of rejects unknown
 * handles and keys marked deleted, and for writes it also rejects read-only handles and paths
 * registered with fail_writes_at. The helpers set, value, text, number, key_exists and dump skip
 * handles and failure checks and always start at the root.
 */
#include "memory_registry.h"

#include <algorithm>

namespace sorvik {

namespace {

// The texts Windows gives for the errors the store can meet.
constexpr const char* kNotFound = "系统找不到指定的文件。";
constexpr const char* kAccessDenied = "拒绝访问。";
constexpr const char* kKeyDeleted = "试图在标记为删除的注册表项上进行非法操作。";
constexpr const char* kWrongType = "此类型的数据不受支持。";
constexpr const char* kBadHandle = "句柄无效。";

// Only ASCII A to Z are shifted, so the bytes of multibyte UTF-8 names stay as they are and such
// names compare byte for byte.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

}  // namespace

// Nodes are shared so that a handle keeps its key alive after the key is erased from its parent.
// The deleted flag then makes every access through that handle fail.
struct MemoryRegistry::Node {
    std::string name;
    std::string full_path;  // lowered, from HKEY_CURRENT_USER
    // Kept in insertion order with the name's original case, so first_value_name reports the
    // earliest value added. Lookups go through find_value and ignore case.
    std::vector<std::pair<std::string, Value>> values;
    std::map<std::string, std::shared_ptr<Node>> subkeys;  // by lowered name
    // Set only by mark_deleted; node_of refuses any handle whose node carries it.
    bool deleted = false;

    std::shared_ptr<Node> child(const std::string& part) const {
        auto it = subkeys.find(lower(part));
        return it == subkeys.end() ? nullptr : it->second;
    }
    // Linear scan that lowers both names on each comparison; it returns values.end() when no name
    // matches.
    std::vector<std::pair<std::string, Value>>::iterator find_value(const std::string& n) {
        return std::find_if(values.begin(), values.end(),
                            [&](const auto& v) { return lower(v.first) == lower(n); });
    }
    // Marks the whole subtree but erases nothing, so detached descendants still exist for any
    // handle that holds them, and every access through such a handle fails with kKeyDeleted.
    void mark_deleted() {
        deleted = true;
        for (auto& [_, sub] : subkeys) sub->mark_deleted();
    }
};

namespace {

using Node = MemoryRegistry::Node;

// Returns nullptr as soon as a segment is missing; an empty path returns the start node itself.
std::shared_ptr<Node> walk(std::shared_ptr<Node> node, const std::string& path) {
    for (const auto& part : split_path(path)) {
        if (!node) return nullptr;
        node = node->child(part);
    }
    return node;
}

// The root's full_path is empty, so its children get no leading separator. A parent at software
// with part Classes gives software\classes.
std::string join_lowered(const Node& parent, const std::string& part) {
    return parent.full_path.empty() ? lower(part) : parent.full_path + "\\" + lower(part);
}

}  // namespace

MemoryRegistry::MemoryRegistry() : root_(std::make_shared<Node>()) {}
MemoryRegistry::~MemoryRegistry() = default;

// Registered entries are checked in the order they were added and the first match wins. A match
// must be the path itself or lie below it at a segment boundary, so an entry for a\.rar does not
// catch a\.rar2. Both sides are lowered: full_path when the node is built, the entry in
// fail_writes_at.
std::optional<std::string> MemoryRegistry::failure_for(const Node& node) const {
    for (const auto& [path, message] : failures_) {
        if (node.full_path == path || node.full_path.starts_with(path + "\\")) return message;
    }
    return std::nullopt;
}

// Handle numbers start at 1 and only grow, so a closed number is never handed out again;
// open_handles counts entries until close_key erases them.
RegKeyHandle MemoryRegistry::add_handle(std::shared_ptr<Node> node, RegAccess access) {
    RegKeyHandle h = next_handle_++;
    handles_[h] = Handle{std::move(node), access};
    return h;
}

// kCurrentUser resolves to the root without a handles_ entry and skips the deleted, access and
// failure checks. Write checks run only when for_write is set.
Result<std::shared_ptr<Node>> MemoryRegistry::node_of(RegKeyHandle key, bool for_write) const {
    if (key == kCurrentUser) return root_;
    auto it = handles_.find(key);
    if (it == handles_.end()) return fail(kBadHandle);
    const auto& node = it->second.node;
    if (node->deleted) return fail(kKeyDeleted);
    if (for_write) {
        if (it->second.access != RegAccess::ReadWrite) return fail(kAccessDenied);
        if (auto message = failure_for(*node)) return fail(*message);
    }
    return node;
}

Result<RegKeyHandle> MemoryRegistry::open_key(RegKeyHandle parent, const std::string& path,
                                              RegAccess access) {
    // The parent is resolved only for reading; the right to write the target is judged on the
    // target itself.
    auto base = node_of(parent, false);
    if (!base) return std::move(base).error();
    auto node = walk(*base, path);
    if (!node) return fail(kNotFound);
    // Opening read-only under a failing path still succeeds; only a ReadWrite open is refused.
    if (access == RegAccess::ReadWrite) {
        if (auto message = failure_for(*node)) return fail(*message);
    }
    return add_handle(node, access);
}

// Each missing segment is checked against failures_ before it is made, so a forbidden segment
// stops the walk and leaves the segments created before it in place.
Result<RegKeyHandle> MemoryRegistry::create_key(RegKeyHandle parent, const std::string& path) {
    auto base = node_of(parent, false);
    if (!base) return std::move(base).error();
    std::shared_ptr<Node> node = *base;
    for (const auto& part : split_path(path)) {
        auto next = node->child(part);
        if (!next) {
            // A throwaway node built only to test the would-be path against failures_ before
            // anything is inserted.
            Node probe;
            probe.full_path = join_lowered(*node, part);
            if (auto message = failure_for(probe)) return fail(*message);
            next = std::make_shared<Node>();
            next->name = part;
            next->full_path = probe.full_path;
            node->subkeys[lower(part)] = next;
        }
        node = next;
    }
    // Also catches a key that already existed, so create_key fails under a failing path even when
    // it would create nothing.
    if (auto message = failure_for(*node)) return fail(*message);
    return add_handle(node, RegAccess::ReadWrite);
}

Result<std::string> MemoryRegistry::read_text(RegKeyHandle key, const std::string& name) {
    auto node = node_of(key, false);
    if (!node) return std::move(node).error();
    auto it = (*node)->find_value(name);
    if (it == (*node)->values.end()) return fail(kNotFound);
    // A number stored under the name yields kWrongType; nothing is converted.
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return fail(kWrongType);
}

Result<std::uint32_t> MemoryRegistry::read_number(RegKeyHandle key, const std::string& name) {
    auto node = node_of(key, false);
    if (!node) return std::move(node).error();
    auto it = (*node)->find_value(name);
    if (it == (*node)->values.end()) return fail(kNotFound);
    if (auto* n = std::get_if<std::uint32_t>(&it->second)) return *n;
    return fail(kWrongType);
}

// An existing value of either type is replaced, and the name keeps the case it was first written
// with.
Status MemoryRegistry::write_text(RegKeyHandle key, const std::string& name,
                                  const std::string& value) {
    auto node = node_of(key, true);
    if (!node) return std::move(node).error();
    auto it = (*node)->find_value(name);
    if (it != (*node)->values.end())
        it->second = value;
    else
        (*node)->values.emplace_back(name, value);
    return {};
}

Status MemoryRegistry::write_number(RegKeyHandle key, const std::string& name,
                                    std::uint32_t value) {
    auto node = node_of(key, true);
    if (!node) return std::move(node).error();
    auto it = (*node)->find_value(name);
    if (it != (*node)->values.end())
        it->second = value;
    else
        (*node)->values.emplace_back(name, value);
    return {};
}

// A name that is not present is reported as kNotFound, not ignored.
Status MemoryRegistry::delete_value(RegKeyHandle key, const std::string& name) {
    auto node = node_of(key, true);
    if (!node) return std::move(node).error();
    auto it = (*node)->find_value(name);
    if (it == (*node)->values.end()) return fail(kNotFound);
    (*node)->values.erase(it);
    return {};
}

// The parent handle only needs read access; the failure check applies to the key being removed.
Status MemoryRegistry::delete_tree(RegKeyHandle parent, const std::string& path) {
    auto base = node_of(parent, false);
    if (!base) return std::move(base).error();
    auto parts = split_path(path);
    // A path with no segments would name the base itself, which is refused.
    if (parts.empty()) return fail(kAccessDenied);
    std::shared_ptr<Node> owner = *base;
    // Walks to the key that owns the last segment; a missing step leaves owner null and ends in
    // kNotFound.
    for (std::size_t i = 0; owner && i + 1 < parts.size(); ++i) owner = owner->child(parts[i]);
    auto node = owner ? owner->child(parts.back()) : nullptr;
    if (!node) return fail(kNotFound);
    if (auto message = failure_for(*node)) return fail(*message);
    // Marking before erasing makes handles still open on the subtree fail with kKeyDeleted
    // afterwards.
    node->mark_deleted();
    owner->subkeys.erase(lower(parts.back()));
    return {};
}

// Only a key without subkeys can be removed this way; values do not block it. The path is resolved
// again by delete_tree.
Status MemoryRegistry::delete_key(RegKeyHandle parent, const std::string& path) {
    auto base = node_of(parent, false);
    if (!base) return std::move(base).error();
    auto node = walk(*base, path);
    if (!node) return fail(kNotFound);
    if (!node->subkeys.empty()) return fail(kAccessDenied);
    return delete_tree(parent, path);
}

// A key without values is not an error: the result holds an empty optional.
Result<std::optional<std::string>> MemoryRegistry::first_value_name(RegKeyHandle key) {
    auto node = node_of(key, false);
    if (!node) return std::move(node).error();
    if ((*node)->values.empty()) return std::optional<std::string>();
    return std::optional<std::string>((*node)->values.front().first);
}

Result<std::optional<std::string>> MemoryRegistry::first_subkey_name(RegKeyHandle key) {
    auto node = node_of(key, false);
    if (!node) return std::move(node).error();
    if ((*node)->subkeys.empty()) return std::optional<std::string>();
    // The subkey whose lowered name sorts first, reported in its stored case.
    return std::optional<std::string>((*node)->subkeys.begin()->second->name);
}

// An unknown number is ignored; the node lives on while other handles or its parent still hold it.
void MemoryRegistry::close_key(RegKeyHandle key) {
    handles_.erase(key);
}

bool MemoryRegistry::key_exists(const std::string& path) const {
    return walk(root_, path) != nullptr;
}

std::optional<MemoryRegistry::Value> MemoryRegistry::value(const std::string& path,
                                                           const std::string& name) const {
    auto node = walk(root_, path);
    if (!node) return std::nullopt;
    auto it = node->find_value(name);
    if (it == node->values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> MemoryRegistry::text(const std::string& path,
                                                const std::string& name) const {
    auto v = value(path, name);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
}

std::optional<std::uint32_t> MemoryRegistry::number(const std::string& path,
                                                    const std::string& name) const {
    auto v = value(path, name);
    if (!v || !std::holds_alternative<std::uint32_t>(*v)) return std::nullopt;
    return std::get<std::uint32_t>(*v);
}

// Creates missing keys on the way and ignores failures_, so tests can shape the store even under
// failing paths.
void MemoryRegistry::set(const std::string& path, const std::string& name, Value v) {
    std::shared_ptr<Node> node = root_;
    for (const auto& part : split_path(path)) {
        auto next = node->child(part);
        if (!next) {
            next = std::make_shared<Node>();
            next->name = part;
            next->full_path = join_lowered(*node, part);
            node->subkeys[lower(part)] = next;
        }
        node = next;
    }
    auto it = node->find_value(name);
    if (it != node->values.end())
        it->second = std::move(v);
    else
        node->values.emplace_back(name, std::move(v));
}

// Emits each key's path, then one line per value as path, name and value, with @ for the unnamed
// default, text in quotes and numbers in decimal. Values on the root get an empty path, and the
// root itself gets no line. Sorting makes the picture independent of insertion order.
std::vector<std::string> MemoryRegistry::dump() const {
    std::vector<std::string> lines;
    auto visit = [&](auto&& self, const Node& node, const std::string& path) -> void {
        if (!path.empty()) lines.push_back(path);
        for (const auto& [name, v] : node.values) {
            std::string shown = name.empty() ? "@" : name;
            if (auto* s = std::get_if<std::string>(&v))
                lines.push_back(path + " : " + shown + " = \"" + *s + "\"");
            else
                lines.push_back(path + " : " + shown + " = " +
                                std::to_string(std::get<std::uint32_t>(v)));
        }
        for (const auto& [_, sub] : node.subkeys)
            self(self, *sub, path.empty() ? sub->name : path + "\\" + sub->name);
    };
    visit(visit, *root_, "");
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Later entries are checked only after earlier ones, so for an overlapping path the message
// registered first is the one returned.
void MemoryRegistry::fail_writes_at(const std::string& path, std::string message) {
    failures_.emplace_back(lower(path), std::move(message));
}

}  // namespace sorvik
