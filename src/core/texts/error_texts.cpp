#include "core/texts/error_texts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sorvik {
namespace {

Language language_from_env() {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string_view s(v);
        return s.substr(0, 2) == "en" ? Language::English : Language::Chinese;
    }
    return Language::Chinese;
}

struct Words {
    const char* zh;
    const char* en;
};

const char* pick(const Words& w, Language l) {
    return l == Language::English ? w.en : w.zh;
}

// "text: name" or just "text".
std::string naming(const char* text, const std::string& name, Language l) {
    if (name.empty()) return text;
    return std::string(text) + (l == Language::English ? ": " : ": ") + name;
}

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
            return pick({"符号链接过多或是链接", "too many symbolic links"}, l);
        case ENOMEM:
            return pick({"内存不足", "out of memory"}, l);
        default:
            break;
    }
    std::string out = pick({"系统错误", "system error"}, l);
    return out + " (" + std::strerror(err) + ")";
}

}  // namespace

Language ui_language() {
    static const Language language = language_from_env();
    return language;
}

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
            break;
        case ErrorCode::BadHeader:
            text = pick({"文件头已损坏", "The archive's headers are damaged"}, l);
            break;
        case ErrorCode::UnsupportedMethod:
            text =
                std::string(pick({"不支持的压缩方法: ", "Unsupported compression method: "}, l)) +
                e.method;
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
            text = e.path.empty() ? system_words(e.sys_errno, l)
                                  : e.path + ": " + system_words(e.sys_errno, l);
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
        case ErrorCode::EntryNotFound:
            text =
                naming(pick({"压缩包中没有此条目", "No such entry in the archive"}, l), e.entry, l);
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
    }
    if (!e.detail.empty()) text += " (" + e.detail + ")";
    return text;
}

}  // namespace sorvik
