/*
 * Implements the RegistryStore operations with the wide-character Win32 registry API. UTF-8 names
 * and values become UTF-16 on the way in and UTF-8 again on the way out. Every failing LSTATUS
 * becomes an Error whose text comes from FormatMessageW. Key handles travel as opaque RegKeyHandle
 * values, with kCurrentUser standing for HKEY_CURRENT_USER. A caller opens or creates a key, reads
 * or writes through the handle, then hands it to close_key.
 */
#include "shell/windows/win_registry_store.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <vector>

namespace sorvik {

namespace {

// kCurrentUser is the one sentinel; any other value is an HKEY that this store returned earlier
// and is cast back unchanged.
HKEY to_hkey(RegKeyHandle key) {
    return key == kCurrentUser ? HKEY_CURRENT_USER : reinterpret_cast<HKEY>(key);
}

RegKeyHandle to_handle(HKEY key) {
    return reinterpret_cast<RegKeyHandle>(key);
}

Error win32_error(LSTATUS code) {
    return Error{win32_error_text(static_cast<unsigned long>(code))};
}

Status status_of(LSTATUS code) {
    if (code != ERROR_SUCCESS) return win32_error(code);
    return {};
}

// Reads a value's raw bytes and type, growing the buffer if the value grew
// between the size query and the read.
LSTATUS query_value(HKEY key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
    // ERROR_MORE_DATA means the size from the first call is already stale, so both calls are
    // repeated with the new size; any other failure, such as a missing value, is returned as is.
    for (;;) {
        DWORD size = 0;
        LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        // Two spare zero bytes beyond the reported size keep a string terminated even when it was
        // stored without one; on success the vector is cut back to the bytes actually returned.
        data.assign(size + sizeof(wchar_t), 0);
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc == ERROR_SUCCESS) data.resize(size);
        return rc;
    }
}

}  // namespace

std::wstring utf8_to_wide(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures: for "é" (two UTF-8 bytes) it returns 1, and the second call
    // fills a string of exactly that length; passing the explicit size means no terminator is
    // counted.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string wide_to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // Same two-pass pattern in the other direction: measure the UTF-8 length first, then convert
    // into a string of that size.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string win32_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // When the system has no text for the code, the message falls back to "Win32 error " followed
    // by the decimal code.
    if (n == 0 || !buffer) return "Win32 error " + std::to_string(code);
    std::wstring text(buffer, n);
    LocalFree(buffer);
    // System messages end with a line break and sometimes a space; trimming them lets the text sit
    // inside a longer line.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return wide_to_utf8(text);
}

Result<RegKeyHandle> WinRegistryStore::open_key(RegKeyHandle parent, const std::string& path,
                                                RegAccess access) {
    HKEY key = nullptr;
    // Read-only access for lookups; write access is requested only when the caller asks for it, so
    // reading works on keys the user may not change.
    REGSAM sam = access == RegAccess::Read ? KEY_READ : KEY_READ | KEY_WRITE;
    LSTATUS rc = RegOpenKeyExW(to_hkey(parent), utf8_to_wide(path).c_str(), 0, sam, &key);
    if (rc != ERROR_SUCCESS) return win32_error(rc);
    return to_handle(key);
}

Result<RegKeyHandle> WinRegistryStore::create_key(RegKeyHandle parent, const std::string& path) {
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it, intermediate keys included, as a
    // persistent key with full access.
    LSTATUS rc = RegCreateKeyExW(to_hkey(parent), utf8_to_wide(path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return win32_error(rc);
    return to_handle(key);
}

Result<std::string> WinRegistryStore::read_text(RegKeyHandle key, const std::string& name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    LSTATUS rc = query_value(to_hkey(key), utf8_to_wide(name), type, data);
    if (rc != ERROR_SUCCESS) return win32_error(rc);
    // Only string types are accepted; a number stored under the same name is reported as an
    // unsupported type, and REG_EXPAND_SZ text is returned unexpanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return win32_error(ERROR_UNSUPPORTED_TYPE);
    // The division drops an odd trailing byte. For example, "abc" stored with its terminator is 8
    // bytes, giving four wide characters, and the stripping below leaves three.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    // Stored strings normally end with their terminator; some do not.
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return wide_to_utf8(text);
}

Result<std::uint32_t> WinRegistryStore::read_number(RegKeyHandle key, const std::string& name) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    LSTATUS rc = RegQueryValueExW(to_hkey(key), utf8_to_wide(name).c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(&value), &size);
    if (rc != ERROR_SUCCESS) return win32_error(rc);
    // A value longer than four bytes already fails above with ERROR_MORE_DATA; a shorter value or
    // any other type fails here.
    if (type != REG_DWORD || size != sizeof(value)) return win32_error(ERROR_UNSUPPORTED_TYPE);
    return static_cast<std::uint32_t>(value);
}

Status WinRegistryStore::write_text(RegKeyHandle key, const std::string& name,
                                    const std::string& value) {
    std::wstring wide = utf8_to_wide(value);
    // The size counts the terminator: "abc" is written as (3 + 1) * 2 = 8 bytes, the form
    // read_text strips back to three characters.
    auto bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    return status_of(RegSetValueExW(to_hkey(key), utf8_to_wide(name).c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(wide.c_str()), bytes));
}

Status WinRegistryStore::write_number(RegKeyHandle key, const std::string& name,
                                      std::uint32_t value) {
    DWORD dword = value;
    return status_of(RegSetValueExW(to_hkey(key), utf8_to_wide(name).c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&dword), sizeof(dword)));
}

Status WinRegistryStore::delete_value(RegKeyHandle key, const std::string& name) {
    return status_of(RegDeleteValueW(to_hkey(key), utf8_to_wide(name).c_str()));
}

Status WinRegistryStore::delete_tree(RegKeyHandle parent, const std::string& path) {
    return status_of(RegDeleteTreeW(to_hkey(parent), utf8_to_wide(path).c_str()));
}

Status WinRegistryStore::delete_key(RegKeyHandle parent, const std::string& path) {
    // Removes only a key that has no subkeys; delete_tree above removes a key together with
    // everything beneath it.
    return status_of(RegDeleteKeyExW(to_hkey(parent), utf8_to_wide(path).c_str(), 0, 0));
}

Result<std::optional<std::string>> WinRegistryStore::first_value_name(RegKeyHandle key) {
    // Value names are at most 16383 characters.
    std::wstring name(16384, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    // Only index 0 is read; a key with no values gives an empty optional rather than an error.
    LSTATUS rc =
        RegEnumValueW(to_hkey(key), 0, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return std::optional<std::string>();
    if (rc != ERROR_SUCCESS) return win32_error(rc);
    // On success, length holds the characters written without the terminator, so the
    // 16384-character buffer is cut to the real name.
    name.resize(length);
    return std::optional<std::string>(wide_to_utf8(name));
}

Result<std::optional<std::string>> WinRegistryStore::first_subkey_name(RegKeyHandle key) {
    // Key names are at most 255 characters.
    std::wstring name(256, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    LSTATUS rc =
        RegEnumKeyExW(to_hkey(key), 0, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return std::optional<std::string>();
    if (rc != ERROR_SUCCESS) return win32_error(rc);
    name.resize(length);
    return std::optional<std::string>(wide_to_utf8(name));
}

void WinRegistryStore::close_key(RegKeyHandle key) {
    // The predefined root was never opened through this store, so only handles returned by
    // open_key or create_key are closed.
    if (key != kCurrentUser) RegCloseKey(to_hkey(key));
}

void WinRegistryStore::notify_associations_changed() {
    // Tells the shell that file associations changed so that it rereads them, for example to
    // update icons.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

}  // namespace sorvik
