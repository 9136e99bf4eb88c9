// Result<T>: a value or the message text the user will see. Failures are
// values in this code base; nothing throws across module boundaries.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace sorvik {

struct TaskStats;

// What went wrong, for code to branch on; the text is only for the user.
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
};

struct Error {
    Error() = default;
    Error(std::string text, ErrorKind error_kind = ErrorKind::Other)
        : message(std::move(text)), kind(error_kind) {}

    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // What a task that failed part-way did before it failed (entries written,
    // the output folder); empty for failures that are not a task's.
    std::shared_ptr<const TaskStats> stats;
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

inline Error fail(ErrorKind kind, std::string message) {
    return Error{std::move(message), kind};
}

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
