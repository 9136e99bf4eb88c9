// The registry operations the shell-integration logic needs, behind an
// interface so the same logic runs against the Windows registry and against
// an in-memory store in tests. Every key lives under HKEY_CURRENT_USER; key
// paths are relative, with "\" between their parts, and an empty value name
// means the key's default (unnamed) value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/result.h"

namespace sorvik {

// An open key of a store. kCurrentUser is HKEY_CURRENT_USER itself, always open.
using RegKeyHandle = std::uintptr_t;
inline constexpr RegKeyHandle kCurrentUser = 0;

enum class RegAccess { Read, ReadWrite };

class RegistryStore {
public:
    virtual ~RegistryStore() = default;

    // Opens an existing key (RegOpenKeyExW).
    virtual Result<RegKeyHandle> open_key(RegKeyHandle parent, const std::string& path,
                                          RegAccess access) = 0;
    // Creates a key and any missing parents, or opens it, with full access
    // (RegCreateKeyExW).
    virtual Result<RegKeyHandle> create_key(RegKeyHandle parent, const std::string& path) = 0;
    // Reads a text (REG_SZ) or a 32-bit number (REG_DWORD); a missing value or
    // one of another type is an error (RegQueryValueExW).
    virtual Result<std::string> read_text(RegKeyHandle key, const std::string& name) = 0;
    virtual Result<std::uint32_t> read_number(RegKeyHandle key, const std::string& name) = 0;
    // RegSetValueExW with REG_SZ or REG_DWORD.
    virtual Status write_text(RegKeyHandle key, const std::string& name,
                              const std::string& value) = 0;
    virtual Status write_number(RegKeyHandle key, const std::string& name, std::uint32_t value) = 0;
    // RegDeleteValueW.
    virtual Status delete_value(RegKeyHandle key, const std::string& name) = 0;
    // Deletes the key with everything below it (RegDeleteTreeW).
    virtual Status delete_tree(RegKeyHandle parent, const std::string& path) = 0;
    // Deletes a key that has no subkeys (RegDeleteKeyExW).
    virtual Status delete_key(RegKeyHandle parent, const std::string& path) = 0;
    // The name of the first value / first subkey, or none when there is none
    // (RegEnumValueW / RegEnumKeyExW at index 0).
    virtual Result<std::optional<std::string>> first_value_name(RegKeyHandle key) = 0;
    virtual Result<std::optional<std::string>> first_subkey_name(RegKeyHandle key) = 0;
    // RegCloseKey; closing kCurrentUser does nothing.
    virtual void close_key(RegKeyHandle key) = 0;
    // Tells the shell that file associations changed (SHChangeNotify with
    // SHCNE_ASSOCCHANGED).
    virtual void notify_associations_changed() = 0;
};

// An open key, closed when the object goes.
class RegKey {
public:
    RegKey(RegistryStore& store, RegKeyHandle handle) : store_(&store), handle_(handle) {}
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& other) noexcept : store_(other.store_), handle_(other.handle_) {
        other.store_ = nullptr;
    }
    RegKey& operator=(RegKey&&) = delete;
    ~RegKey() { close(); }

    RegKeyHandle handle() const { return handle_; }
    void close() {
        if (store_) store_->close_key(handle_);
        store_ = nullptr;
    }

private:
    RegistryStore* store_;
    RegKeyHandle handle_;
};

inline Result<RegKey> open_reg_key(RegistryStore& store, RegKeyHandle parent,
                                   const std::string& path, RegAccess access) {
    auto h = store.open_key(parent, path, access);
    if (!h) return std::move(h).error();
    return RegKey(store, *h);
}

inline Result<RegKey> create_reg_key(RegistryStore& store, RegKeyHandle parent,
                                     const std::string& path) {
    auto h = store.create_key(parent, path);
    if (!h) return std::move(h).error();
    return RegKey(store, *h);
}

}  // namespace sorvik
