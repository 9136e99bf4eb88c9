// Built by the mingw-w64 check only: compiles and links the Windows side of
// the shell integration. It never runs the registry code.
#include "shell/registry_shell.h"
#include "shell/windows/win_registry_store.h"

int main(int argc, char**) {
    if (argc > 1000) {
        auto shell = sorvik::platform_shell_integration();
        (void)shell->apply("C:\\Tools\\sorvik.exe", shell->get());
        sorvik::start_shell_refresh(sorvik::own_program_path().value());
    }
    return 0;
}
