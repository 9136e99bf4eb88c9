// The code -> kind mapping and the stable kind names hosts send.
#include "engine/common/result.h"

#include <cstring>

namespace sorvik {

// Each case returns the kind its code is grouped under; with no default label, a compiler's switch
// warnings flag a code added to the enum but not listed here.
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
        // Data that ends early, fails its check value or has overlapping ranges all reads as
        // damage: fail(ErrorCode::Truncated) gets kind Damaged, which error_kind_name sends as
        // "damaged".
        case ErrorCode::Truncated:
        case ErrorCode::ChecksumMismatch:
        case ErrorCode::CorruptData:
        case ErrorCode::BadHeader:
        case ErrorCode::OverlappingData:
            return ErrorKind::Damaged;
        // LimitExceeded sits with the unsupported methods, so a size or count beyond the allowed
        // one is reported as unsupported rather than damaged.
        case ErrorCode::UnsupportedMethod:
        case ErrorCode::UnsupportedFeature:
        case ErrorCode::LimitExceeded:
            return ErrorKind::Unsupported;
        // A file not recognised, or too small to hold any header, counts as an unknown format
        // rather than as damage.
        case ErrorCode::UnknownFormat:
        case ErrorCode::TooSmall:
            return ErrorKind::UnknownFormat;
        // An archive with no entries counts as damaged, not as an unknown format.
        case ErrorCode::EmptyArchive:
            return ErrorKind::Damaged;
        case ErrorCode::OutOfMemory:
            return ErrorKind::Other;
        // Both are file-system refusals, the same kind system_failure builds.
        case ErrorCode::SystemError:
        case ErrorCode::NotFound:
            return ErrorKind::Io;
        case ErrorCode::NoApplication:
            return ErrorKind::NoApplication;
        // An existing entry name is Other, while CannotUpdate below counts as Unsupported.
        case ErrorCode::EntryExists:
            return ErrorKind::Other;
        case ErrorCode::CannotUpdate:
            return ErrorKind::Unsupported;
        // All six are entry names or destinations refused for where they would lead, sent as
        // "unsafe-name".
        case ErrorCode::UnsafePath:
        case ErrorCode::EmptyEntryPath:
        case ErrorCode::OverwritesArchive:
        case ErrorCode::LinkOutside:
        case ErrorCode::TooDeep:
        case ErrorCode::DestinationIsLink:
            return ErrorKind::UnsafeName;
        // These three are notes on entries an extraction wrote differently or not at all, so they
        // carry no failure kind of their own.
        case ErrorCode::SpecialFileSkipped:
        case ErrorCode::SkippedExisting:
        case ErrorCode::WrittenAs:
            return ErrorKind::Other;
        // A folder standing where a file must go is treated as a file-system refusal.
        case ErrorCode::FolderInTheWay:
            return ErrorKind::Io;
        case ErrorCode::ShorterThanHeader:
        case ErrorCode::LinkTargetMissing:
        case ErrorCode::EmptyLinkTarget:
            return ErrorKind::Damaged;
        case ErrorCode::UnsupportedWriteFormat:
        case ErrorCode::PasswordNotSupported:
            return ErrorKind::Unsupported;
        case ErrorCode::InvalidSource:
        case ErrorCode::ArchiveWriteFailed:
            return ErrorKind::Other;
        // The same kind as system_failure's, so code that checks kind() sees a failed folder
        // creation like other failed calls; create_directories sets this code on such an Error.
        case ErrorCode::CreateFolderFailed:
            return ErrorKind::Io;
        // Limits on memory, versions, header size and key-derivation cost all read as unsupported:
        // the archive may be sound but lies beyond what is read here.
        case ErrorCode::MemoryLimit:
        case ErrorCode::UnsupportedVersion:
        case ErrorCode::UnsupportedHeader:
        case ErrorCode::HeaderTooLarge:
        case ErrorCode::KeyDerivationLimit:
            return ErrorKind::Unsupported;
        case ErrorCode::LinkTargetTooLong:
        case ErrorCode::EarlierDataDamaged:
            return ErrorKind::Damaged;
        // Command, link, desktop and drag failures map to Other; their meaning lies in the code
        // and the catalogue's sentence, not in the kind.
        case ErrorCode::NothingSelected:
        case ErrorCode::EntryNotFound:
        case ErrorCode::PathNotAbsolute:
        case ErrorCode::UrlNotAllowed:
        case ErrorCode::BadUrl:
        case ErrorCode::NotWaitingForAnswer:
        case ErrorCode::CannotOpenFile:
        case ErrorCode::ProgramPathUnknown:
        case ErrorCode::DragBusy:
        case ErrorCode::DragEnded:
        case ErrorCode::DragFailed:
        case ErrorCode::DecryptInitFailed:
        case ErrorCode::FileManagerFailed:
        case ErrorCode::StartupFailed:
        case ErrorCode::NoDisplay:
            return ErrorKind::Other;
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to
    // ErrorCode.
    return ErrorKind::Other;
}

// The names are internal English words for logs; fail(ErrorCode) stores them in Error::message.
const char* error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Unspecified:
            return "unspecified";
        case ErrorCode::Cancelled:
            return "cancelled";
        case ErrorCode::NeedsPassword:
            return "needs a password";
        case ErrorCode::WrongPassword:
            return "wrong password";
        case ErrorCode::MissingVolume:
            return "missing volume";
        case ErrorCode::Truncated:
            return "truncated data";
        case ErrorCode::ChecksumMismatch:
            return "checksum mismatch";
        case ErrorCode::CorruptData:
            return "corrupt data";
        case ErrorCode::BadHeader:
            return "bad header";
        case ErrorCode::UnsupportedMethod:
            return "unsupported method";
        case ErrorCode::UnsupportedFeature:
            return "unsupported feature";
        case ErrorCode::UnknownFormat:
            return "unknown format";
        case ErrorCode::TooSmall:
            return "too small";
        case ErrorCode::EmptyArchive:
            return "empty archive";
        case ErrorCode::OutOfMemory:
            return "out of memory";
        case ErrorCode::LimitExceeded:
            return "limit exceeded";
        case ErrorCode::SystemError:
            return "system error";
        case ErrorCode::UnsafePath:
            return "unsafe path";
        case ErrorCode::EmptyEntryPath:
            return "empty entry path";
        case ErrorCode::OverwritesArchive:
            return "overwrites the archive";
        case ErrorCode::NotFound:
            return "not found";
        case ErrorCode::NothingSelected:
            return "nothing selected";
        case ErrorCode::EntryNotFound:
            return "no such entry";
        case ErrorCode::PathNotAbsolute:
            return "path not absolute";
        case ErrorCode::UrlNotAllowed:
            return "link not allowed";
        case ErrorCode::BadUrl:
            return "bad link";
        case ErrorCode::CreateFolderFailed:
            return "cannot create folder";
        case ErrorCode::NotWaitingForAnswer:
            return "not waiting for an answer";
        case ErrorCode::CannotOpenFile:
            return "cannot open file";
        case ErrorCode::ProgramPathUnknown:
            return "program path unknown";
        case ErrorCode::DragBusy:
            return "drag busy";
        case ErrorCode::DragEnded:
            return "drag ended";
        case ErrorCode::DragFailed:
            return "drag failed";
        case ErrorCode::MemoryLimit:
            return "memory limit";
        case ErrorCode::UnsupportedVersion:
            return "unsupported version";
        case ErrorCode::UnsupportedHeader:
            return "unsupported header";
        case ErrorCode::LinkTargetTooLong:
            return "link target too long";
        case ErrorCode::EarlierDataDamaged:
            return "earlier data damaged";
        case ErrorCode::DecryptInitFailed:
            return "decryption setup failed";
        case ErrorCode::HeaderTooLarge:
            return "header too large";
        case ErrorCode::KeyDerivationLimit:
            return "key derivation limit";
        case ErrorCode::FileManagerFailed:
            return "file manager failed";
        case ErrorCode::StartupFailed:
            return "startup failed";
        case ErrorCode::NoDisplay:
            return "no display";
        case ErrorCode::OverlappingData:
            return "overlapping data";
        case ErrorCode::LinkOutside:
            return "link leads outside";
        case ErrorCode::SpecialFileSkipped:
            return "special file skipped";
        case ErrorCode::SkippedExisting:
            return "skipped, exists";
        case ErrorCode::WrittenAs:
            return "written under another name";
        case ErrorCode::FolderInTheWay:
            return "folder in the way";
        case ErrorCode::ShorterThanHeader:
            return "data shorter than its header says";
        case ErrorCode::LinkTargetMissing:
            return "link target missing";
        case ErrorCode::EmptyLinkTarget:
            return "empty link target";
        case ErrorCode::TooDeep:
            return "too deep";
        case ErrorCode::DestinationIsLink:
            return "destination is a link";
        case ErrorCode::UnsupportedWriteFormat:
            return "unsupported format to write";
        case ErrorCode::InvalidSource:
            return "invalid source";
        case ErrorCode::PasswordNotSupported:
            return "format cannot be encrypted";
        case ErrorCode::ArchiveWriteFailed:
            return "archive write failed";
        case ErrorCode::NoApplication:
            return "no application";
        case ErrorCode::EntryExists:
            return "entry exists";
        case ErrorCode::CannotUpdate:
            return "cannot update this format";
    }
    // Values outside the enum get the name that Unspecified has.
    return "unspecified";
}

// The kind comes from error_code_kind, so code and kind cannot disagree:
// fail(ErrorCode::WrittenAs) gives kind Other and message "written under another name".
Error fail(ErrorCode code) {
    Error e{error_code_kind(code), code};
    e.message = error_code_name(code);
    return e;
}

// message holds the caller's internal words instead of the code's name; the kind still follows the
// code.
Error fail(ErrorCode code, std::string method, std::string internal) {
    Error e{error_code_kind(code), code};
    e.method = std::move(method);
    e.message = std::move(internal);
    return e;
}

// Every errno gives kind Io and code SystemError; callers such as create_directories change the
// code afterwards when another sentence applies.
Error system_failure(int err, std::string path) {
    Error e{ErrorKind::Io, ErrorCode::SystemError};
    e.sys_errno = err;
    e.path = std::move(path);
    // The system's text for err is kept only as internal words; the number itself stays in
    // sys_errno.
    e.message = std::strerror(err);
    return e;
}

// These strings are the names hosts send and the ones error_kind_from_name compares against, so
// changing one changes what both sides see.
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
        case ErrorKind::NoApplication:
            return "no-application";
    }
    // Returned for values outside the enum.
    return "other";
}

// Tries each listed kind in turn and returns the first whose name equals the input exactly, so
// "damaged" gives Damaged while "Damaged" or "bogus" give Other.
ErrorKind error_kind_from_name(std::string_view name) {
    for (ErrorKind k : {ErrorKind::Cancelled, ErrorKind::NeedsPassword, ErrorKind::WrongPassword,
                        ErrorKind::MissingVolume, ErrorKind::Damaged, ErrorKind::Unsupported,
                        ErrorKind::Io, ErrorKind::UnsafeName, ErrorKind::UnknownFormat})
        if (name == error_kind_name(k)) return k;
    // Other is the fallback here, which is why the list above leaves it out.
    return ErrorKind::Other;
}

}  // namespace sorvik
