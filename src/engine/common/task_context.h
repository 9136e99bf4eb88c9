// What passes between a background task and its worker: the progress report,
// the success result, the cancel flag and the progress reporter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

// The internal words of a cancelled task's failure (its code is Cancelled).
inline constexpr const char* kCancelledMessage = "已取消";

struct TaskProgress {
    std::string current_file;
    std::uint64_t processed_bytes = 0;
    std::uint64_t total_bytes = 0;  // 0: not counted in advance
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;  // 0: not counted in advance
};

// An entry the extraction did not write as it is named, and why: a link not
// created, a device, a name taken by an earlier entry, a failed entry.
struct EntryNote {
    EntryNote() = default;
    EntryNote(std::string entry_name, std::string words, Error why = {})
        : entry(std::move(entry_name)), reason(std::move(words)), cause(std::move(why)) {}

    std::string entry;   // the entry's name after the name rules
    std::string reason;  // the user's text ("written as a (2).txt", ...), from `cause`
    // Why, as a code with its parameters (ErrorCode::WrittenAs with the new
    // path, a failure's whole Error, ...). The engine fills this; the core
    // turns it into `reason` with the catalogue (core/texts).
    Error cause;
};

struct TaskStats {
    std::uint32_t files = 0;
    std::uint32_t dirs = 0;
    std::uint64_t bytes = 0;
    std::string output_dir;
    std::vector<EntryNote> skipped;  // not written (links leaving the folder, devices, ...)
    std::vector<EntryNote> renamed;  // written under another name
    std::vector<EntryNote> failed;   // failed and went on (damaged archives)
};

using TaskOutcome = Result<TaskStats>;

// A shared atomic boolean, false when created, set once, never cleared.
// Copies share the same flag.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void set() const { flag_->store(true); }
    bool is_set() const { return flag_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

using ProgressReporter = std::function<void(const TaskProgress&)>;

inline Error cancelled() {
    Error e = fail(ErrorCode::Cancelled);
    e.message = kCancelledMessage;
    return e;
}

}  // namespace sorvik
