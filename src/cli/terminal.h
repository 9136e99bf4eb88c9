// The terminal side of the command line: Ctrl-C, passwords and the progress
// bar on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/result.h"

namespace sorvik::cli {

// Ctrl-C ends the program at once with 130 while nothing needs tidying (a
// listing, for example). Inside a DeferInterrupts scope the first press is
// only recorded, so that the running task is cancelled through its cancel
// flag and ends the way the engine ends it; a second press still ends the
// program at once.
void install_interrupt_handler();
bool interrupted();

class DeferInterrupts {
public:
    DeferInterrupts();
    ~DeferInterrupts();
    DeferInterrupts(const DeferInterrupts&) = delete;
    DeferInterrupts& operator=(const DeferInterrupts&) = delete;
};

// A descriptor that becomes readable on Ctrl-C and after wake(), for a loop
// that waits on it with poll(); drain_wakeups() empties it.
int wakeup_fd();
void wake();
void drain_wakeups();
inline constexpr int kInterruptedExit = 130;

// A password typed on the controlling terminal without echo. Nothing when
// there is no terminal, when the answer is empty or when Ctrl-C ends it.
std::optional<std::string> ask_password(const std::string& prompt);

// A line typed on the controlling terminal (echoed), without its line end.
// Nothing when there is no terminal, at end of input or on Ctrl-C.
std::optional<std::string> ask_line(const std::string& prompt);

// True when a controlling terminal can be opened for asking.
bool have_terminal();

// The first line of standard input, without its line end; a failure when
// standard input is empty or cannot be read.
Result<std::string> read_password_stdin();

// What the progress bar shows.
struct ProgressState {
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;  // 0: unknown
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;  // 0: unknown
    std::string current;            // entry being worked on
};

// One line on standard error, redrawn in place, only when standard error is a
// terminal and the user did not ask for quiet.
class ProgressBar {
public:
    explicit ProgressBar(bool quiet);
    bool enabled() const { return enabled_; }
    // Starts timing a new piece of work (the rate and time left are per task).
    void restart();
    void draw(const ProgressState& state);
    // Removes the line so that the next output starts on a clean line.
    void clear();

private:
    bool enabled_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

// The line the bar draws for the state after `elapsed` seconds, at most
// `width` columns wide.
std::string progress_line(const ProgressState& state, double elapsed, std::size_t width);

}  // namespace sorvik::cli
