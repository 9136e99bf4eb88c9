// Result<T>: a value or an Error (kind, code and parameters; the user's words
// come from the catalogue in core/texts). Failures are values in this code
// base; nothing throws across module boundaries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sorvik {

struct TaskStats;

// What went wrong, for code to branch on. Hosts send it as "kind" (see
// error_kind_name); the user's words come from the catalogue in core/texts,
// never from the engine.
enum class ErrorKind {
    Other,
    Cancelled,
    NeedsPassword,  // encrypted and no password was given
    WrongPassword,  // the password given does not open it
    MissingVolume,  // a volume of a multi-volume archive is absent
    Damaged,        // corrupt or truncated data, a check value that fails
    Unsupported,    // a method, coder or feature this program does not read
    Io,             // the file system refused (full disk, permissions, ...)
    UnsafeName,     // an entry name or path refused as unsafe
    UnknownFormat,  // not an archive this program reads
    NoApplication,  // the desktop has no program for the file
};

// Which sentence the catalogue shows for a failure. Each code belongs to one
// kind (error_code_kind); the parameters of Error fill it in. New failures
// add a code here and a row in the catalogue (core/texts); engine code never
// writes user words.
enum class ErrorCode {
    Unspecified,  // only `detail` is known
    Cancelled,
    NeedsPassword,
    WrongPassword,
    MissingVolume,       // volume
    Truncated,           // entry?: the data ends early
    ChecksumMismatch,    // entry?: CRC / BLAKE2 / MAC differs
    CorruptData,         // entry?, detail?: a decoder refused the data
    BadHeader,           // detail?: the archive's directory/headers are damaged
    UnsupportedMethod,   // method (its name or number), entry?
    UnsupportedFeature,  // detail
    UnknownFormat,       // path
    TooSmall,            // path: too small or unreadable to be an archive
    EmptyArchive,
    OutOfMemory,
    LimitExceeded,  // detail: a size or count beyond what is allowed
    SystemError,    // path?, sys_errno: open/read/write/mkdir refused
    UnsafePath,     // entry: traversal or absolute name refused
    EmptyEntryPath,
    OverwritesArchive,  // entry: would overwrite the archive being read
    NotFound,           // path
    OverlappingData,    // entry?: ZIP entries whose data overlap (a bomb), or more packed than the
                        // file
    // Notes on entries an extraction did not write as named, and its own
    // failures.
    LinkOutside,         // entry: a link leading out of the destination, not made
    SpecialFileSkipped,  // entry: a device or pipe, not made
    SkippedExisting,     // entry: kept what was there (onConflict "skip")
    WrittenAs,           // entry, path: written under another name (below the destination)
    FolderInTheWay,      // entry, path: a folder stands where the file goes
    ShorterThanHeader,   // entry, detail ("written / size"): the data ends before its size
    LinkTargetMissing,   // entry, path: a hard link's target was not extracted
    EmptyLinkTarget,     // entry
    TooDeep,             // entry: more than kMaxEntryDepth path components
    DestinationIsLink,   // path: the folder smart extract makes is a link already
    // Packing.
    UnsupportedWriteFormat,  // method: the format value asked for
    InvalidSource,           // path: a source without a name of its own ("/", "a/..")
    PasswordNotSupported,    // method: the format's name
    ArchiveWriteFailed,      // entry?, detail: the writer refused an entry or the archive's end
    NothingSelected,         // a command was given an empty selection of entries
    EntryNotFound,           // entry: no such entry in the archive
    PathNotAbsolute,         // a command was given a relative path
    UrlNotAllowed,           // only http(s) links are opened
    BadUrl,                  // the link cannot be read
    CreateFolderFailed,      // path, sys_errno
    NotWaitingForAnswer,     // the task asks nothing now
    CannotOpenFile,          // path, detail: no program could open it
    ProgramPathUnknown,      // detail: where the program's own path could not be read
    DragBusy,                // a drag is already under way
    DragEnded,               // the button was released before the drag began
    DragFailed,              // the window system refused the drag
    MemoryLimit,             // method: the coder needs more memory than allowed
    UnsupportedVersion,      // method?: a format version this program does not read
    UnsupportedHeader,       // a header layout this program does not read
    LinkTargetTooLong,       // entry?
    EarlierDataDamaged,      // entry?: an earlier entry's damage spoils this one
    DecryptInitFailed,       // the decryption could not be set up
    HeaderTooLarge,          // the archive's headers exceed what is allowed
    KeyDerivationLimit,      // path?: a key derivation beyond the allowed cost
    FileManagerFailed,       // detail: the file manager could not be reached
    StartupFailed,           // detail: the desktop app could not start
    NoDisplay,               // the desktop app found no display to open its window on
    NoApplication,           // path: no program is registered for the file's type
    EntryExists,             // entry: the archive already holds an entry of that name
    CannotUpdate,            // method: the format's name; archives of it are not changed in place
};

struct Error {
    Error() = default;
    Error(std::string text, ErrorKind error_kind = ErrorKind::Other)
        : message(std::move(text)), kind(error_kind) {}
    Error(ErrorKind error_kind, ErrorCode error_code) : kind(error_kind), code(error_code) {}

    // Internal words for logs and as the catalogue's detail of last resort
    // (a library's own text, an errno name); not shown on their own.
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    ErrorCode code = ErrorCode::Unspecified;
    // Parameters of the sentence; empty when they do not apply.
    std::string entry;   // the entry's name inside the archive
    std::string path;    // a file or folder on disk
    std::string volume;  // a volume file of a multi-volume archive
    std::string method;  // a compression or encryption method's name or number
    std::string detail;  // a library's or the system's own words, shown in parentheses
    int sys_errno = 0;   // errno of a SystemError
    // What a task that failed part-way did before it failed (entries written,
    // the output folder); empty for failures that are not a task's.
    std::shared_ptr<const TaskStats> stats;

    Error&& with_entry(std::string name) && {
        entry = std::move(name);
        return std::move(*this);
    }
    Error&& with_path(std::string p) && {
        path = std::move(p);
        return std::move(*this);
    }
    Error&& with_detail(std::string d) && {
        detail = std::move(d);
        return std::move(*this);
    }
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

inline Error fail(ErrorKind kind, std::string message) {
    return Error{std::move(message), kind};
}

// A failure by code: the kind follows from the code; `message` holds the
// code's internal name (for logs, never shown).
Error fail(ErrorCode code);

// The same with the method it concerns and internal words for logs (never
// shown to the user) in `message`.
Error fail(ErrorCode code, std::string method, std::string internal);

// The code's internal name in English ("truncated data"), for logs.
const char* error_code_name(ErrorCode code);

// The kind a code belongs to.
ErrorKind error_code_kind(ErrorCode code);

// A system call's failure on `path` (errno `err`).
Error system_failure(int err, std::string path = {});

// The stable names sent as "kind" ("needs-password", "damaged", ...).
const char* error_kind_name(ErrorKind kind);

// The kind a name sent as "kind" stands for; Other for an unknown name.
ErrorKind error_kind_from_name(std::string_view name);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }
    const std::string& message() const { return error().message; }
    ErrorKind kind() const { return error().kind; }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }
    const std::string& message() const { return error_.message; }
    ErrorKind kind() const { return error_.kind; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace sorvik
