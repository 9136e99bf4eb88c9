// sorvik: the desktop app (GTK 3 + WebKitGTK).
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/commands/open_entry.h"
#include "host/gtk/desktop_app.h"
#include "shell/shell_integration.h"

namespace {

// Set only by the end-to-end tests: lets a WebDriver session drive the page.
constexpr const char* kAutomationVariable = "SORVIK_TEST_AUTOMATION";

}  // namespace

int main(int argc, char** argv) {
    // Archive libraries decode non-ASCII names only in a UTF-8 locale.
    if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");

    sorvik::gtkhost::AppOptions options;
    options.argv.assign(argv, argv + argc);
    const char* automation = std::getenv(kAutomationVariable);
    options.automation = automation && std::string(automation) == "1";

    // Start-up work of the desktop integration: runs first in the start-up of
    // the copy that stays (not in a start that hands over to a running copy),
    // before the window is created. It starts its own background thread and
    // returns at once; nothing waits for it.
    options.startup_work = [] {
        auto program = sorvik::own_program_path();
        if (program) sorvik::start_shell_refresh(*program);
    };

    static sorvik::gtkhost::DesktopApp app(std::move(options));
    int status = app.run();
    // Entries taken out for opening or dragging go with the app.
    sorvik::remove_private_folder();
    // Tasks still running end with the process, without a "task-done"; the
    // core is not torn down under their feet.
    std::fflush(nullptr);
    std::_Exit(status);
}
