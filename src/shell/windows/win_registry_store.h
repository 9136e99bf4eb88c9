// RegistryStore over the Windows registry under HKEY_CURRENT_USER (Windows
// builds only).
#pragma once

#include "shell/registry_store.h"

namespace sorvik {

// Each method maps to one or two Win32 registry calls, and failures come back as an Error carrying
// the system's message text.
class WinRegistryStore : public RegistryStore {
public:
    Result<RegKeyHandle> open_key(RegKeyHandle parent, const std::string& path,
                                  RegAccess access) override;
    Result<RegKeyHandle> create_key(RegKeyHandle parent, const std::string& path) override;
    Result<std::string> read_text(RegKeyHandle key, const std::string& name) override;
    Result<std::uint32_t> read_number(RegKeyHandle key, const std::string& name) override;
    Status write_text(RegKeyHandle key, const std::string& name, const std::string& value) override;
    Status write_number(RegKeyHandle key, const std::string& name, std::uint32_t value) override;
    Status delete_value(RegKeyHandle key, const std::string& name) override;
    Status delete_tree(RegKeyHandle parent, const std::string& path) override;
    // delete_tree removes a key with all it holds; delete_key removes only a key that has no
    // subkeys.
    Status delete_key(RegKeyHandle parent, const std::string& path) override;
    Result<std::optional<std::string>> first_value_name(RegKeyHandle key) override;
    Result<std::optional<std::string>> first_subkey_name(RegKeyHandle key) override;
    // kCurrentUser is never closed; any other handle from open_key or create_key is released here.
    void close_key(RegKeyHandle key) override;
    void notify_associations_changed() override;
};

// UTF-8 <-> UTF-16 for the wide Win32 calls.
std::wstring utf8_to_wide(const std::string& text);
// Empty input gives empty output without calling the system converter.
std::string wide_to_utf8(const std::wstring& text);

// The system's text for a Win32 error code.
std::string win32_error_text(unsigned long code);

}  // namespace sorvik
