// A registry held in memory, behaving like HKEY_CURRENT_USER for the
// operations of RegistryStore: case-insensitive key and value names, typed
// values, handles that must be closed, read-only handles that cannot write.
// Tests run the shell-integration logic against it (it is built only into
// the tests), and can make chosen keys fail to see how a failure midway is
// handled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/registry_store.h"

namespace sorvik {

class MemoryRegistry : public RegistryStore {
public:
    using Value = std::variant<std::string, std::uint32_t>;

    MemoryRegistry();
    ~MemoryRegistry() override;

    Result<RegKeyHandle> open_key(RegKeyHandle parent, const std::string& path,
                                  RegAccess access) override;
    Result<RegKeyHandle> create_key(RegKeyHandle parent, const std::string& path) override;
    Result<std::string> read_text(RegKeyHandle key, const std::string& name) override;
    Result<std::uint32_t> read_number(RegKeyHandle key, const std::string& name) override;
    Status write_text(RegKeyHandle key, const std::string& name, const std::string& value) override;
    Status write_number(RegKeyHandle key, const std::string& name, std::uint32_t value) override;
    Status delete_value(RegKeyHandle key, const std::string& name) override;
    Status delete_tree(RegKeyHandle parent, const std::string& path) override;
    Status delete_key(RegKeyHandle parent, const std::string& path) override;
    Result<std::optional<std::string>> first_value_name(RegKeyHandle key) override;
    Result<std::optional<std::string>> first_subkey_name(RegKeyHandle key) override;
    void close_key(RegKeyHandle key) override;
    void notify_associations_changed() override { ++notifications_; }

    // Direct access for tests, by full path from HKEY_CURRENT_USER.
    bool key_exists(const std::string& path) const;
    std::optional<Value> value(const std::string& path, const std::string& name) const;
    std::optional<std::string> text(const std::string& path, const std::string& name = "") const;
    std::optional<std::uint32_t> number(const std::string& path, const std::string& name) const;
    void set(const std::string& path, const std::string& name, Value value);
    // Every key below HKEY_CURRENT_USER with its values, one line each, sorted:
    // a compact picture of the whole store for comparisons.
    std::vector<std::string> dump() const;

    // From now on, creating, writing or deleting at or below `path` fails with
    // `message` (as does opening it for writing).
    void fail_writes_at(const std::string& path, std::string message = "拒绝访问。");
    void clear_failures() { failures_.clear(); }

    int open_handles() const { return static_cast<int>(handles_.size()); }
    int notifications() const { return notifications_; }

    struct Node;

private:
    struct Handle {
        std::shared_ptr<Node> node;
        RegAccess access;
    };
    Result<std::shared_ptr<Node>> node_of(RegKeyHandle key, bool for_write) const;
    std::optional<std::string> failure_for(const Node& node) const;
    RegKeyHandle add_handle(std::shared_ptr<Node> node, RegAccess access);

    std::shared_ptr<Node> root_;
    std::map<RegKeyHandle, Handle> handles_;
    RegKeyHandle next_handle_ = 1;
    std::vector<std::pair<std::string, std::string>> failures_;  // lowered path, message
    int notifications_ = 0;
};

}  // namespace sorvik
