// The Windows shell integration, written once over a RegistryStore: the file
// association of the archive extensions (with backups of the defaults it
// replaces), the Explorer context-menu verbs, the state key and the start-up
// refresh.
#pragma once

#include <string>
#include <vector>

#include "shell/registry_store.h"
#include "shell/shell_integration.h"

namespace sorvik {

// Key and value names of the layout.
inline constexpr const char* kShellStateKey = "Software\\sorvik\\Shell";
inline constexpr const char* kShellBackupKey = "Software\\sorvik\\Shell\\Backup";
inline constexpr const char* kArchiveClass = "sorvik.Archive";
// 3: the Zstandard extensions joined the association.
inline constexpr std::uint32_t kRegistryLayout = 3;

// The extensions the association claims: the format table's associated
// ones.
const std::vector<std::string>& associated_extensions();

// "\"{exe}\",0"
std::string registry_icon_reference(const std::string& exe);
// "\"{exe}\" {switch} \"{target}\"", or without the switch when it is empty.
std::string registry_command_line(const std::string& exe, const std::string& launch_switch,
                                  const std::string& target);

// Both switches as the registry holds them: the association counts as on only
// while .zip still points to Sorvik's class.
ShellSwitches registry_shell_get(RegistryStore& store);

// Applies both switches for the program at `exe`; takes the shell lock.
// Fails with "写入注册表失败:{reason}".
Status registry_shell_apply(RegistryStore& store, const std::string& exe, ShellSwitches switches);

// The start-up refresh for the program at `exe`; takes the shell lock.
void registry_shell_refresh(RegistryStore& store, const std::string& exe);

// ShellIntegration over a store.
class RegistryShellIntegration : public ShellIntegration {
public:
    explicit RegistryShellIntegration(std::unique_ptr<RegistryStore> store)
        : store_(std::move(store)) {}
    const char* platform() const override { return "windows"; }
    ShellSwitches get() override { return registry_shell_get(*store_); }
    Status apply(const std::string& program_path, ShellSwitches switches) override {
        return registry_shell_apply(*store_, program_path, switches);
    }
    void refresh(const std::string& program_path) override {
        registry_shell_refresh(*store_, program_path);
    }

private:
    std::unique_ptr<RegistryStore> store_;
};

}  // namespace sorvik
