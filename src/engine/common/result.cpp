// The code -> kind mapping and the stable kind names hosts send.
#include "engine/common/result.h"

#include <cstring>

namespace sorvik {

ErrorKind error_code_kind(ErrorCode code) {
    switch (code) {
        case ErrorCode::Unspecified:
            return ErrorKind::Other;
        case ErrorCode::Cancelled:
            return ErrorKind::Cancelled;
        case ErrorCode::NeedsPassword:
            return ErrorKind::NeedsPassword;
        case ErrorCode::WrongPassword:
            return ErrorKind::WrongPassword;
        case ErrorCode::MissingVolume:
            return ErrorKind::MissingVolume;
        case ErrorCode::Truncated:
        case ErrorCode::ChecksumMismatch:
        case ErrorCode::CorruptData:
        case ErrorCode::BadHeader:
            return ErrorKind::Damaged;
        case ErrorCode::UnsupportedMethod:
        case ErrorCode::UnsupportedFeature:
        case ErrorCode::LimitExceeded:
            return ErrorKind::Unsupported;
        case ErrorCode::UnknownFormat:
        case ErrorCode::TooSmall:
            return ErrorKind::UnknownFormat;
        case ErrorCode::EmptyArchive:
            return ErrorKind::Damaged;
        case ErrorCode::OutOfMemory:
            return ErrorKind::Other;
        case ErrorCode::SystemError:
        case ErrorCode::NotFound:
            return ErrorKind::Io;
        case ErrorCode::EntryNotFound:
        case ErrorCode::EntryExists:
            return ErrorKind::Other;
        case ErrorCode::CannotUpdate:
            return ErrorKind::Unsupported;
        case ErrorCode::UnsafePath:
        case ErrorCode::EmptyEntryPath:
        case ErrorCode::OverwritesArchive:
            return ErrorKind::UnsafeName;
    }
    return ErrorKind::Other;
}

Error fail(ErrorCode code) {
    return Error{error_code_kind(code), code};
}

Error system_failure(int err, std::string path) {
    Error e{ErrorKind::Io, ErrorCode::SystemError};
    e.sys_errno = err;
    e.path = std::move(path);
    e.message = std::strerror(err);
    return e;
}

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other:
            return "other";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::NeedsPassword:
            return "needs-password";
        case ErrorKind::WrongPassword:
            return "wrong-password";
        case ErrorKind::MissingVolume:
            return "missing-volume";
        case ErrorKind::Damaged:
            return "damaged";
        case ErrorKind::Unsupported:
            return "unsupported";
        case ErrorKind::Io:
            return "io";
        case ErrorKind::UnsafeName:
            return "unsafe-name";
        case ErrorKind::UnknownFormat:
            return "unknown-format";
    }
    return "other";
}

}  // namespace sorvik
