/*
 * Keeps process-wide Ctrl-C state in two sig_atomic_t counters and a non-blocking self-pipe, and
 * offers terminal prompts and a progress bar on standard error. The SIGINT handler either exits
 * with kInterruptedExit or, inside a DeferInterrupts scope, records the press and writes to the
 * pipe; wakeup_fd, wake and drain_wakeups let a poll loop wake on that byte or on other threads'
 * events. The prompts read one byte at a time and end on EINTR once interrupted() is set, which
 * relies on the handler being installed without SA_RESTART. ProgressBar redraws progress_line's
 * text in place with a carriage return and erase-to-end.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/cli_texts.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"

namespace sorvik::cli {

namespace {

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_deferred = 0;  // DeferInterrupts scopes open
// Read end and write end of the wake pipe, both -1 while there is none.
int g_wake[2] = {-1, -1};

void make_wake_pipe() {
    // Made at most once; both ends are non-blocking so neither the handler's write nor the drain's
    // read can block. On failure both stay -1 and callers fall back to other waits.
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
}

void on_interrupt(int) {
    // A press outside any deferral, or a second press while one is recorded, exits at once using
    // only write and _exit, which are async-signal-safe; no stdio flushing or atexit work runs.
    if (g_interrupts > 0 || g_deferred == 0) {
        static const char kNewline[] = "\n";
        ssize_t ignored = ::write(STDERR_FILENO, kNewline, 1);
        (void)ignored;
        _exit(kInterruptedExit);
    }
    // g_interrupts is never reset, so any later deferral starts with a press already recorded and
    // the next Ctrl-C exits.
    g_interrupts = 1;
    if (g_wake[1] >= 0) {
        ssize_t ignored = ::write(g_wake[1], "i", 1);
        (void)ignored;
    }
}

}  // namespace

void install_interrupt_handler() {
    // The pipe is created before the handler can run, since the handler cannot create it itself.
    make_wake_pipe();
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a password prompt must see EINTR
    sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() {
    return g_interrupts != 0;
}

DeferInterrupts::DeferInterrupts() {
    // Nested scopes count up and back down; the handler only reads the count.
    g_deferred = g_deferred + 1;
}
DeferInterrupts::~DeferInterrupts() {
    g_deferred = g_deferred - 1;
}

int wakeup_fd() {
    // Made lazily so waiting works even when install_interrupt_handler was never called; -1 when
    // no pipe could be made.
    make_wake_pipe();
    return g_wake[0];
}

void wake() {
    // Called from worker threads; if the pipe is full the byte is dropped, and the reader is
    // already due to wake.
    if (g_wake[1] < 0) return;
    ssize_t ignored = ::write(g_wake[1], "w", 1);
    (void)ignored;
}

void drain_wakeups() {
    if (g_wake[0] < 0) return;
    char buf[64];
    // Reads until the non-blocking pipe is empty and read fails, so one wake-up consumes every
    // pending byte.
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

bool have_terminal() {
    // Tests /dev/tty rather than standard input, because the prompts read /dev/tty and work even
    // when standard input is redirected.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::string> ask_password(const std::string& prompt) {
    File tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.is_open()) return std::nullopt;
    DeferInterrupts defer;  // echo must be restored before the program ends
    termios saved{};
    bool restore = ::tcgetattr(tty.fd(), &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the cursor moves on after Enter while the typed
        // characters stay hidden.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty.fd(), TCSAFLUSH, &quiet);
    }
    // Asked only once echo is off, so an answer typed at the prompt is never
    // shown nor thrown away.
    (void)tty.write_all(prompt.data(), prompt.size());
    std::string answer;
    bool ok = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(tty.fd(), &c, 1);
        // A read broken by some other signal is retried; after Ctrl-C the -1 falls through to the
        // break and the prompt ends unanswered.
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n <= 0) break;
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        answer.push_back(c);
    }
    if (restore) {
        ::tcsetattr(tty.fd(), TCSANOW, &saved);
        // When input ended without Enter, the newline ECHONL would have shown is written instead.
        if (!ok) (void)tty.write_all("\n", 1);
    }
    // An empty answer counts as no password.
    if (!ok || answer.empty()) return std::nullopt;
    return answer;
}

std::optional<std::string> ask_line(const std::string& prompt) {
    File tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.is_open()) return std::nullopt;
    (void)tty.write_all(prompt.data(), prompt.size());
    std::string answer;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(tty.fd(), &c, 1);
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n <= 0) {
            (void)tty.write_all("\n", 1);
            return std::nullopt;
        }
        // An empty line gives an empty string, unlike ask_password.
        if (c == '\n' || c == '\r') return answer;
        answer.push_back(c);
    }
}

Result<std::string> read_password_stdin() {
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        // Other read errors become a failure built from errno.
        if (n < 0) return system_failure(errno);
        if (n == 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    // Only input with no bytes at all fails; a lone "\n" gives an empty password.
    if (!any) return fail(tr(texts::kNoPasswordStdin));
    // Only a "\r" before the "\n" is trimmed; a "\r" alone does not end the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

ProgressBar::ProgressBar(bool quiet)
    : enabled_(!quiet && ::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::restart() {
    start_ = std::chrono::steady_clock::now();
}

void ProgressBar::draw(const ProgressState& state) {
    if (!enabled_) return;
    winsize ws{};
    std::size_t width = 80;
    // Falls back to 80 columns when the window size cannot be read.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (elapsed < 0.3) return;  // quick work shows no bar at all
    // One column less than the terminal, so the cursor never wraps the line.
    std::string line = "\r" + progress_line(state, elapsed, width - 1) + "\x1b[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::clear() {
    // Writes only after something was drawn, so quiet runs and work under 0.3 s leave stderr
    // untouched.
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

std::string progress_line(const ProgressState& s, double elapsed, std::size_t width) {
    std::string line;
    // -1 means no known total, and then no bar or percentage is shown; a byte total is preferred
    // over a file total.
    double fraction = -1;
    if (s.bytes_total > 0)
        fraction = static_cast<double>(s.bytes_done) / static_cast<double>(s.bytes_total);
    else if (s.files_total > 0)
        fraction = static_cast<double>(s.files_done) / static_cast<double>(s.files_total);
    if (fraction >= 0) {
        fraction = std::clamp(fraction, 0.0, 1.0);
        constexpr int kBar = 20;
        // 20 cells, both figures rounded down: a fraction of 0.47 fills 9 cells and shows " 47%".
        int filled = static_cast<int>(fraction * kBar);
        line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(kBar - filled), '.') + "]";
        char pct[16];
        std::snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(fraction * 100));
        line += pct;
    }
    auto add = [&line](const std::string& part) {
        if (!line.empty()) line += "  ";
        line += part;
    };
    if (s.files_total > 0)
        add(std::to_string(s.files_done) + "/" + count_of(s.files_total, "file"));
    else
        add(count_of(s.files_done, "file"));
    if (s.bytes_total > 0)
        add(human_size(s.bytes_done) + " / " + human_size(s.bytes_total));
    else if (s.bytes_done > 0)
        add(human_size(s.bytes_done));
    // The rate appears after 0.5 s; time left is remaining bytes over the average rate, e.g. 30
    // MiB left at 10 MiB/s gives "0:03".
    if (elapsed >= 0.5 && s.bytes_done > 0) {
        double rate = static_cast<double>(s.bytes_done) / elapsed;
        add(human_size(static_cast<std::uint64_t>(rate)) + "/s");
        if (s.bytes_total > s.bytes_done && rate > 0)
            add(tr(texts::kTimeLeft,
                   {duration(static_cast<double>(s.bytes_total - s.bytes_done) / rate)}));
    }
    std::size_t used = display_width(line);
    // The current name gets the columns left after two spaces, cut from the left; when there is no
    // room, the line itself is cut to width.
    if (!s.current.empty() && used + 2 < width)
        line += "  " + fit_left(printable(s.current), width - used - 2);
    else if (used > width)
        line = fit_left(line, width);
    return line;
}

}  // namespace sorvik::cli
