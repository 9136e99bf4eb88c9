/*
 * Turns engine failures and notes on entries into sentences in Chinese or English. ui_language
 * reads the environment once and supplies the default language. error_text maps each ErrorCode to
 * fixed words and inserts the entry, path, volume or method the Error carries; most cases then add
 * the detail in parentheses. note_text and failed_entry_text reuse error_text for coded notes and
 * fall back to a note's stored reason for uncoded ones. task_error_text builds a summary over a
 * task's failed entries, and put_words writes all of these sentences back into a task's outcome.
 */
#include "core/texts/error_texts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace sorvik {
namespace {

// Checks the variables in this order and lets the first non-empty one decide. It means English
// only when it starts with "en", so LC_ALL=C, read before LANG=en_US, gives Chinese; when none is
// set the answer is also Chinese.
Language language_from_env() {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string_view s(v);
        return s.substr(0, 2) == "en" ? Language::English : Language::Chinese;
    }
    return Language::Chinese;
}

// The two translations of one phrase; pick chooses between them by language.
struct Words {
    const char* zh;
    const char* en;
};

const char* pick(const Words& w, Language l) {
    return l == Language::English ? w.en : w.zh;
}

// "text: name" or just "text".
std::string naming(const char* text, const std::string& name, Language l) {
    // An empty name leaves the bare text, so callers can pass an Error field that was never filled
    // in. Example: "Cannot open" with "/tmp/a.zip" gives "Cannot open: /tmp/a.zip".
    if (name.empty()) return text;
    return std::string(text) + (l == Language::English ? ": " : ": ") + name;
}

// Fixed words for common errno values, with pairs such as EACCES and EPERM, or EMFILE and ENFILE,
// sharing one phrase. Any other code gives "system error" followed by the C library's strerror
// text in parentheses.
std::string system_words(int err, Language l) {
    switch (err) {
        case ENOSPC:
            return pick({"磁盘空间不足", "no space left on the disk"}, l);
        case EACCES:
        case EPERM:
            return pick({"没有权限", "permission denied"}, l);
        case ENOENT:
            return pick({"文件或文件夹不存在", "no such file or folder"}, l);
        case EEXIST:
            return pick({"已存在", "already exists"}, l);
        case ENOTDIR:
            return pick({"路径中有一项不是文件夹", "a part of the path is not a folder"}, l);
        case EISDIR:
            return pick({"是文件夹", "is a folder"}, l);
        case EROFS:
            return pick({"只读文件系统", "read-only file system"}, l);
        case EMFILE:
        case ENFILE:
            return pick({"打开的文件过多", "too many open files"}, l);
        case ENAMETOOLONG:
            return pick({"名称过长", "name too long"}, l);
        case EIO:
            return pick({"输入输出错误", "input/output error"}, l);
        case ELOOP:
            return pick(
                {"是符号链接,或链接层数过多", "a symbolic link, or too many levels of links"}, l);
        case EFBIG:
            return pick({"文件过大", "file too large"}, l);
        case EDQUOT:
            return pick({"超出磁盘配额", "disk quota exceeded"}, l);
        case ENOTEMPTY:
            return pick({"文件夹不为空", "folder not empty"}, l);
        case EXDEV:
            return pick({"不能跨文件系统", "not on the same file system"}, l);
        case EBUSY:
            return pick({"设备或资源忙", "device or resource busy"}, l);

        case ENOMEM:
            return pick({"内存不足", "out of memory"}, l);
        default:
            break;
    }
    std::string out = pick({"系统错误", "system error"}, l);
    return out + " (" + std::strerror(err) + ")";
}

}  // namespace

// A function-local static, so the environment is read on the first call only and later changes to
// it are ignored; C++ makes that first initialization thread-safe.
Language ui_language() {
    static const Language language = language_from_env();
    return language;
}

// Each case sets text and breaks, so that a non-empty e.detail is appended in parentheses at the
// end. The cases that return early (SystemError, CreateFolderFailed, Unspecified,
// ShorterThanHeader) never get that suffix.
std::string error_text(const Error& e, Language l) {
    std::string text;
    switch (e.code) {
        case ErrorCode::Cancelled:
            text = pick({"已取消", "Cancelled"}, l);
            break;
        case ErrorCode::NeedsPassword:
        case ErrorCode::WrongPassword:
            text = pick({"该压缩包已加密,需要正确密码",
                         "The archive is encrypted: the right password is needed"},
                        l);
            break;
        case ErrorCode::MissingVolume:
            text = naming(pick({"缺少分卷", "A volume is missing"}, l), e.volume, l);
            break;
        case ErrorCode::Truncated:
            text = naming(pick({"数据不完整 (压缩包被截断)",
                                "The data ends early (the archive is cut short)"},
                               l),
                          e.entry, l);
            break;
        case ErrorCode::ChecksumMismatch:
            text = naming(
                pick({"数据已损坏 (校验值不符)", "The data is damaged (checksum mismatch)"}, l),
                e.entry, l);
            break;
        case ErrorCode::CorruptData:
            text = naming(pick({"数据已损坏", "The data is damaged"}, l), e.entry, l);
            // The method comes after the named entry and before any detail, as in "The data is
            // damaged: a.txt (LZMA)".
            if (!e.method.empty()) text += " (" + e.method + ")";
            break;
        case ErrorCode::BadHeader:
            text = pick({"文件头已损坏", "The archive's headers are damaged"}, l);
            break;
        case ErrorCode::UnsupportedMethod:
            text =
                std::string(pick({"不支持的压缩方法: ", "Unsupported compression method: "}, l)) +
                e.method;
            // Unlike naming, this puts the entry in parentheses after the method instead of after
            // a colon.
            if (!e.entry.empty()) text += " (" + e.entry + ")";
            break;
        case ErrorCode::UnsupportedFeature:
            text = pick({"不支持的功能", "Unsupported feature"}, l);
            break;
        case ErrorCode::UnknownFormat:
            text = naming(pick({"无法识别的压缩格式", "Not an archive format Sorvik reads"}, l),
                          e.path, l);
            break;
        case ErrorCode::TooSmall:
            text =
                naming(pick({"文件过小或无法读取", "The file is too small or cannot be read"}, l),
                       e.path, l);
            break;
        case ErrorCode::EmptyArchive:
            text = pick({"压缩包为空", "The archive is empty"}, l);
            break;
        case ErrorCode::OutOfMemory:
            text = pick({"内存不足", "Out of memory"}, l);
            break;
        case ErrorCode::LimitExceeded:
            text = pick({"超出允许的大小或数量", "Beyond the allowed size or count"}, l);
            break;
        case ErrorCode::SystemError:
            // With a path, the sentence starts with the path, so the system words stay lower-case.
            // Neither branch appends the detail.
            if (!e.path.empty()) return e.path + ": " + system_words(e.sys_errno, l);
            // On its own the system's words are the sentence.
            text = system_words(e.sys_errno, l);
            // Capitalizes an English phrase such as "permission denied" or "system error (...)".
            // Chinese text starts with a non-ASCII byte and is left as it is.
            if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
                text[0] = static_cast<char>(text[0] - 'a' + 'A');
            return text;
        case ErrorCode::UnsafePath:
            text = naming(pick({"包内含非法路径(已拦截,防路径穿越)",
                                "Unsafe path inside the archive (refused)"},
                               l),
                          e.entry, l);
            break;
        case ErrorCode::EmptyEntryPath:
            text = pick({"包内条目路径为空", "An entry has an empty path"}, l);
            break;
        case ErrorCode::OverwritesArchive:
            text = naming(pick({"解压出的文件会覆盖正在读取的压缩包",
                                "An extracted file would overwrite the archive being read"},
                               l),
                          e.entry, l);
            break;
        case ErrorCode::NotFound:
            text = naming(pick({"路径不存在", "No such file or folder"}, l), e.path, l);
            break;
        case ErrorCode::OverlappingData:
            text = naming(pick({"条目数据相互重叠,已拒绝 (可能是 ZIP 炸弹)",
                                "Entries share their data (a possible zip bomb): refused"},
                               l),
                          e.entry, l);
            break;
        case ErrorCode::UnsupportedWriteFormat:
            text = pick({"不支持的压缩格式", "Unsupported archive format to write"}, l);
            break;
        case ErrorCode::InvalidSource:
            text = naming(pick({"无效的源路径", "Not a file or folder that can be packed"}, l),
                          e.path, l);
            break;
        case ErrorCode::PasswordNotSupported:
            // The method name leads the sentence in both languages, so the sentence is built by
            // hand rather than through pick.
            text = l == Language::English
                       ? e.method + " cannot be encrypted: choose a format that can"
                       : e.method + " 格式不支持密码,请选择可加密的格式";
            break;
        case ErrorCode::ArchiveWriteFailed:
            text = naming(pick({"写入压缩包失败", "Cannot write the archive"}, l), e.entry, l);
            break;
        case ErrorCode::NothingSelected:
            text = pick({"未选择任何条目", "No entry is selected"}, l);
            break;
        case ErrorCode::EntryNotFound:
            text =
                naming(pick({"压缩包中没有该条目", "No such entry in the archive"}, l), e.entry, l);
            break;
        case ErrorCode::PathNotAbsolute:
            text = pick({"路径必须是绝对路径", "The path must be absolute"}, l);
            break;
        case ErrorCode::UrlNotAllowed:
            text = pick({"仅允许 http(s) 链接", "Only http(s) links are opened"}, l);
            break;
        case ErrorCode::BadUrl:
            text = pick({"链接格式无效", "The link is not valid"}, l);
            break;
        case ErrorCode::CreateFolderFailed:
            text = std::string(pick({"无法创建文件夹", "Cannot create the folder"}, l));
            // The path follows after a space and the system's words after a colon; the early
            // return keeps e.detail out.
            if (!e.path.empty()) text += " " + e.path;
            text += ": " + system_words(e.sys_errno, l);
            return text;
        case ErrorCode::NotWaitingForAnswer:
            text = pick({"该任务没有在等待文件冲突的处理",
                         "The task is not waiting for an answer about a file conflict"},
                        l);
            break;
        case ErrorCode::CannotOpenFile:
            text = naming(pick({"无法打开", "Cannot open"}, l), e.path, l);
            break;
        case ErrorCode::ProgramPathUnknown:
            text = pick({"无法定位程序路径", "Cannot find the program's own path"}, l);
            break;
        case ErrorCode::DragBusy:
            text = pick({"已有拖动正在进行", "A drag is already under way"}, l);
            break;
        case ErrorCode::DragEnded:
            text = pick({"拖动已结束", "The drag has ended"}, l);
            break;
        case ErrorCode::DragFailed:
            text = pick({"无法开始拖动", "Cannot start the drag"}, l);
            break;
        case ErrorCode::MemoryLimit:
            text = pick({"解压所需内存超出限制", "Unpacking needs more memory than allowed"}, l);
            if (!e.method.empty()) text += " (" + e.method + ")";
            break;
        case ErrorCode::UnsupportedVersion:
            text = pick({"不支持的压缩包版本", "Unsupported archive version"}, l);
            if (!e.method.empty()) text += " (" + e.method + ")";
            break;
        case ErrorCode::UnsupportedHeader:
            text = pick({"不支持的文件头结构", "Unsupported header layout"}, l);
            break;
        case ErrorCode::LinkTargetTooLong:
            text = naming(pick({"链接目标过长", "The link target is too long"}, l), e.entry, l);
            break;
        case ErrorCode::EarlierDataDamaged:
            text = naming(pick({"前面的数据已损坏,无法继续读取",
                                "Earlier data is damaged, so this cannot be read"},
                               l),
                          e.entry, l);
            break;
        case ErrorCode::DecryptInitFailed:
            text = pick({"无法初始化解密", "Cannot set up the decryption"}, l);
            break;
        case ErrorCode::HeaderTooLarge:
            text = pick({"文件头过大", "The archive's headers are too large"}, l);
            break;
        case ErrorCode::KeyDerivationLimit:
            text = pick({"密钥派生超出上限 (加密参数中的盐值或迭代次数过多,可能是恶意构造的压缩包)",
                         "The key derivation exceeds the limit (the encryption parameters ask "
                         "for too many rounds; the archive may be crafted to stall)"},
                        l);
            // The path goes in front rather than behind, as naming would put it; the detail is
            // still appended below.
            if (!e.path.empty()) text = e.path + ": " + text;
            break;
        case ErrorCode::FileManagerFailed:
            text = pick({"无法在文件管理器中显示", "The file manager cannot show it"}, l);
            break;
        case ErrorCode::StartupFailed:
            text = pick({"Sorvik 启动失败", "Sorvik could not start"}, l);
            break;
        case ErrorCode::NoDisplay:
            text = pick({"Sorvik 启动失败: 无法打开显示", "Sorvik could not start: no display"}, l);
            break;
        case ErrorCode::NoApplication:
            text = naming(
                pick({"没有可打开此类文件的应用程序", "No application opens this kind of file"}, l),
                e.path, l);
            break;
        case ErrorCode::EntryExists:
            text = naming(
                pick({"压缩包中已有同名条目", "The archive already holds an entry of that name"},
                     l),
                e.entry, l);
            break;
        case ErrorCode::CannotUpdate:
            text = std::string(pick(
                       {"无法修改此格式的压缩包: ", "Archives of this format cannot be changed: "},
                       l)) +
                   e.method;
            break;
        case ErrorCode::Unspecified:
            // Not yet given a code: the words the failure carries.
            text = e.message.empty() ? pick({"未知错误", "Unknown error"}, l) : e.message;
            return text;
        case ErrorCode::LinkOutside:
            text = pick({"链接指向解压目录之外,未创建",
                         "The link leads out of the destination: not created"},
                        l);
            break;
        case ErrorCode::SpecialFileSkipped:
            text = pick({"设备或管道文件,未创建", "A device or pipe: not created"}, l);
            break;
        case ErrorCode::SkippedExisting:
            text = pick({"已存在,已跳过", "Already there: skipped"}, l);
            break;
        case ErrorCode::WrittenAs:
            text = std::string(pick({"已另存为 ", "Written as "}, l)) + e.path;
            break;
        case ErrorCode::FolderInTheWay:
            text = naming(pick({"已有同名文件夹,不能用文件替换",
                                "A folder of that name is there; a file cannot replace it"},
                               l),
                          e.path, l);
            break;
        case ErrorCode::ShorterThanHeader:
            // The sentence ends with e.detail as the byte count, so the case returns before the
            // common suffix would add it a second time.
            text = std::string(pick({"数据不完整,比文件头所记的大小短 (字节): ",
                                     "The data ends before the size its header gives (bytes): "},
                                    l)) +
                   e.detail;
            return text;
        case ErrorCode::LinkTargetMissing:
            text =
                naming(pick({"硬链接的目标未解压", "The hard link's target was not extracted"}, l),
                       e.path, l);
            break;
        case ErrorCode::EmptyLinkTarget:
            text = pick({"链接目标为空", "The link's target is empty"}, l);
            break;
        case ErrorCode::TooDeep:
            text = naming(pick({"文件夹层级过深(超过 1024 层),未解压",
                                "Folders nested more than 1024 deep: not extracted"},
                               l),
                          e.entry, l);
            break;
        case ErrorCode::DestinationIsLink:
            text = naming(pick({"目标文件夹是一个符号链接,已拒绝(不会写入链接所指之处)",
                                "The destination folder is a symbolic link: refused (nothing is "
                                "written where it points)"},
                               l),
                          e.path, l);
            break;
    }
    // Words from a library or the system, carried in detail, go last and in parentheses.
    if (!e.detail.empty()) text += " (" + e.detail + ")";
    return text;
}

namespace {

// How many names after the first failed entry task_error_text lists before it adds "and more".
constexpr std::size_t kFailedNamesShown = 3;

// The sentence of one failed entry, the entry's name first.
std::string failed_entry_text(const EntryNote& n, Language l) {
    // A note with no code and no message is described only by its reason, so that reason is kept.
    // Any other note gets error_text of its cause.
    std::string why = n.cause.code == ErrorCode::Unspecified && n.cause.message.empty()
                          ? n.reason
                          : error_text(n.cause, l);
    return n.entry.empty() ? why : n.entry + ": " + why;
}

}  // namespace

// Same rule as failed_entry_text but without the entry's name in front. put_words stores the
// result as each note's reason.
std::string note_text(const EntryNote& note, Language l) {
    if (note.cause.code == ErrorCode::Unspecified && note.cause.message.empty())
        return note.reason;  // made before notes carried codes
    return error_text(note.cause, l);
}

std::string task_error_text(const Error& e, Language l) {
    // Without stats, or with no failed entries, this is just error_text.
    if (!e.stats || e.stats->failed.empty()) return error_text(e, l);
    const auto& f = e.stats->failed;
    const Error& first = f.front().cause;
    // A task stopped by something else (cancelled, a password) after some
    // entries failed says what stopped it.
    if (first.code != e.code || first.kind != e.kind || first.entry != e.entry ||
        first.message != e.message)
        return error_text(e, l);
    if (f.size() == 1) return failed_entry_text(f.front(), l);
    // Example: five failures named a to e give "5 entries failed: a: <why>; also b, c, d and
    // more".
    std::string text = std::to_string(f.size()) + pick({" 个条目失败: ", " entries failed: "}, l) +
                       failed_entry_text(f.front(), l);
    std::string more;
    // Starts at 1 because the first failure is already spelled out. Unnamed entries are passed
    // over, but each still uses up one of the kFailedNamesShown places.
    for (std::size_t i = 1; i < f.size() && i <= kFailedNamesShown; ++i) {
        if (f[i].entry.empty()) continue;
        more += more.empty() ? pick({"; 另有 ", "; also "}, l) : pick({"、", ", "}, l);
        more += f[i].entry;
    }
    // "and more" is added only when more than four entries failed and at least one later name was
    // listed; with exactly four, b, c and d end the sentence.
    if (!more.empty() && f.size() > kFailedNamesShown + 1) more += pick({" 等", " and more"}, l);
    return text + more;
}

void put_words(Result<TaskStats>& outcome, Language l) {
    // Rewrites the reason of every note in all three lists from its code.
    auto fill = [l](TaskStats& s) {
        for (auto* list : {&s.skipped, &s.renamed, &s.failed})
            for (EntryNote& n : *list) n.reason = note_text(n, l);
    };
    // A success only needs its notes filled, in place.
    if (outcome.ok()) return fill(*outcome);
    Error e = std::move(outcome).error();
    // The summary is taken before fill runs and before message is replaced, because
    // task_error_text reads the original message and the notes' original reasons.
    std::string text = task_error_text(e, l);
    if (e.stats) {
        // The stats are copied before filling, so any other holder of the shared stats keeps the
        // old reasons.
        auto stats = std::make_shared<TaskStats>(*e.stats);
        fill(*stats);
        e.stats = std::move(stats);
    }
    // The error now carries the sentence as its message and the filled copy of the stats, and it
    // replaces the failed outcome.
    e.message = std::move(text);
    outcome = Result<TaskStats>(std::move(e));
}

}  // namespace sorvik
