// The command line's own words, in one table: each text in Chinese (the
// product's language) and English, chosen once by ui_language() so that help,
// prompts and results never mix languages. Failures of the core get their
// words from the catalogue in core/texts instead.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/texts/error_texts.h"

namespace sorvik::cli {

struct Text {
    const char* zh;
    const char* en;
};

// The text in the user's language.
const char* tr(const Text& text, Language language = ui_language());

// The same with each "{}" replaced by the next argument, in order.
std::string tr(const Text& text, std::initializer_list<std::string_view> args,
               Language language = ui_language());

namespace texts {

// ---- sorvik-cli itself ----
inline constexpr Text kUsageHead{
    "用法: sorvik-cli <命令> [选项]\n"
    "\n"
    "命令:\n",
    "usage: sorvik-cli <command> [options]\n"
    "\n"
    "commands:\n"};
inline constexpr Text kSubcommandSummary{
    "  list ARCHIVE [--json]                     列出压缩包的内容\n"
    "  extract ARCHIVE... [--to DIR | --here]    解压 (默认智能解压)\n"
    "  compress [--format FORMAT] [--output DEST] SOURCE...\n"
    "                                            把文件和文件夹打包\n"
    "                                            (格式见 'sorvik-cli help compress')\n"
    "  test ARCHIVE...                           检查每个条目,不写入任何文件\n"
    "  add ARCHIVE PATH...                       把文件和文件夹添加到压缩包\n"
    "  delete ARCHIVE NAME...                    从压缩包中删除条目\n"
    "  rename ARCHIVE OLD NEW                    重命名压缩包中的一个条目\n",
    "  list ARCHIVE [--json]                     show what an archive holds\n"
    "  extract ARCHIVE... [--to DIR | --here]    extract (smart by default)\n"
    "  compress [--format FORMAT] [--output DEST] SOURCE...\n"
    "                                            pack files and folders (formats:\n"
    "                                            'sorvik-cli help compress')\n"
    "  test ARCHIVE...                           check every entry, write nothing\n"
    "  add ARCHIVE PATH...                       add files and folders to an archive\n"
    "  delete ARCHIVE NAME...                    remove entries from an archive\n"
    "  rename ARCHIVE OLD NEW                    rename an entry of an archive\n"};
inline constexpr Text kUsageTail{
    "  rpc [-- ARG...]                           以 JSON 行的形式在标准输入和输出上\n"
    "                                            提供应用的命令\n"
    "\n"
    "选项:\n"
    "  -h, --help                                显示本帮助 ('sorvik-cli help <命令>'\n"
    "                                            显示某个命令的帮助)\n"
    "  --version                                 显示版本\n",
    "  rpc [-- ARG...]                           the app's commands as JSON lines on\n"
    "                                            standard input and output\n"
    "\n"
    "options:\n"
    "  -h, --help                                show this help ('sorvik-cli help\n"
    "                                            <command>' for one command)\n"
    "  --version                                 show the version\n"};
inline constexpr Text kRpcUnexpectedArgument{"sorvik-cli rpc: 多余的参数 '{}'\n",
                                             "sorvik-cli rpc: unexpected argument '{}'\n"};
inline constexpr Text kUnknownCommand{"sorvik-cli: 未知命令 '{}'\n",
                                      "sorvik-cli: unknown command '{}'\n"};

// ---- usage errors and option parsing ----
inline constexpr Text kTryHelp{"sorvik-cli {}: {}\n请运行 'sorvik-cli {} --help' 查看用法。\n",
                               "sorvik-cli {}: {}\nTry 'sorvik-cli {} --help'.\n"};
inline constexpr Text kUnknownOption{"未知选项 '{}'", "unknown option '{}'"};
inline constexpr Text kOptionTakesNoValue{"选项 '{}' 不接受值", "option '{}' takes no value"};
inline constexpr Text kOptionNeedsValue{"选项 '{}' 需要一个值", "option '{}' needs a value"};
inline constexpr Text kOptionNeedsValues{"选项 '{}' 至少需要一个值",
                                         "option '{}' needs at least one value"};
inline constexpr Text kMissingArchive{"缺少 ARCHIVE (压缩包)", "missing ARCHIVE"};

// ---- passwords ----
inline constexpr Text kPasswordPrompt{"{} 的密码: ", "Password for {}: "};
inline constexpr Text kNoPasswordStdin{"标准输入中没有密码", "no password on standard input"};
inline constexpr Text kNoTerminalForPassword{
    "sorvik-cli: 没有可用于询问密码的终端;请用 --password-stdin 提供密码\n",
    "sorvik-cli: no terminal to ask for the password; give it with --password-stdin\n"};

// ---- progress bar ----
inline constexpr Text kTimeLeft{"剩余 {}", "{} left"};
inline constexpr Text kFiles{"{} 个文件", "{} files"};
inline constexpr Text kOneFile{"1 个文件", "1 file"};
inline constexpr Text kFolders{"{} 个文件夹", "{} folders"};
inline constexpr Text kOneFolder{"1 个文件夹", "1 folder"};

// ---- list ----
inline constexpr Text kListHelp{
    "用法: sorvik-cli list ARCHIVE [--json] [--password-stdin]\n"
    "\n"
    "列出压缩包的内容:格式记录了的话,显示每个条目的大小、压缩后大小和日期,\n"
    "最后是一行汇总。文件夹以 \"/\" 结尾。\n"
    "格式: {formats}。\n"
    "\n"
    "选项:\n"
    "  --json       以一个 JSON 对象输出列表 (path、format、entries、\n"
    "               fileCount、totalUnpacked、suggestedDir、singleTopDir)\n"
    "  --password-stdin  文件名已加密的压缩包:从标准输入的第一行读取密码;\n"
    "               否则在需要时在终端上询问\n"
    "  -h, --help   显示本帮助\n",
    "usage: sorvik-cli list ARCHIVE [--json] [--password-stdin]\n"
    "\n"
    "Shows what the archive holds: each entry's size, packed size and date where\n"
    "the format records them, and a summary line. Folders end with \"/\".\n"
    "Formats: {formats}.\n"
    "\n"
    "options:\n"
    "  --json       print the listing as one JSON object (path, format, entries,\n"
    "               fileCount, totalUnpacked, suggestedDir, singleTopDir)\n"
    "  --password-stdin  read the password of an archive whose names are\n"
    "               encrypted from the first line of standard input; otherwise it\n"
    "               is asked for on the terminal when needed\n"
    "  -h, --help   show this help\n"};
inline constexpr Text kOneArchiveAtATime{"一次只能列出一个 ARCHIVE (给了 {} 个)",
                                         "one ARCHIVE at a time (got {})"};
inline constexpr Text kColumnSize{"大小", "Size"};
inline constexpr Text kColumnPacked{"压缩后", "Packed"};
inline constexpr Text kColumnModified{"修改时间", "Modified"};
inline constexpr Text kColumnName{"名称", "Name"};

// ---- extract ----
inline constexpr Text kExtractHelp{
    "用法: sorvik-cli extract ARCHIVE... [--to DIR | --here] [--only NAME...]\n"
    "                          [--overwrite | --skip-existing | --keep-both]\n"
    "                          [--keep-broken] [--password-stdin] [--quiet]\n"
    "\n"
    "依次解压每个压缩包。默认是智能解压:所有条目都在同一个顶层文件夹下的\n"
    "压缩包解压到压缩包旁边,其他的解压到以压缩包命名的新文件夹\n"
    "(\"notes.zip\" -> \"notes/\"),所以不会出现文件夹套同名文件夹。\n"
    "每个压缩包的结果输出到标准输出。\n"
    "\n"
    "当条目会替换已存在的文件时,会在终端上询问: [r] 替换、[s] 跳过、\n"
    "[k] 两者都保留 (新的命名为 \"name (2).ext\")、[A] 全部替换、[N] 全部跳过、\n"
    "[K] 全部保留。没有可询问的终端时,保留已存在的文件,并在标准错误上列出\n"
    "跳过的条目,除非用 --overwrite、--skip-existing 或 --keep-both 指定做法。\n"
    "\n"
    "损坏的条目不会中止其他条目:能读出的条目都会解压,每个失败的条目在标准\n"
    "错误上占一行,它的残缺文件会被删除 (--keep-broken 保留),退出状态为 1。\n"
    "\n"
    "选项:\n"
    "  --to DIR          解压到 DIR (不存在时创建)\n"
    "  --here            解压到压缩包所在的文件夹\n"
    "  --only NAME...    只解压这些条目,名称与 `list` 显示的一致;文件夹包括\n"
    "                    其中的全部内容 (放在压缩包之后;以 \"-\" 开头的名称\n"
    "                    请写成 --only=NAME)\n"
    "  --overwrite       直接替换已存在的文件,不询问\n"
    "  --skip-existing   保留已存在的文件,跳过这些条目\n"
    "  --keep-both       保留已存在的文件,条目另存为 \"name (2).ext\"\n"
    "  --keep-broken     保留失败条目的残缺文件\n"
    "  --password-stdin  从标准输入的第一行读取密码;否则在需要时在终端上询问\n"
    "  -q, --quiet       不显示进度条和结果行\n"
    "  -h, --help        显示本帮助\n"
    "\n"
    "退出状态: 0 完成,1 有压缩包失败,2 用法错误,130 被中断。\n",
    "usage: sorvik-cli extract ARCHIVE... [--to DIR | --here] [--only NAME...]\n"
    "                          [--overwrite | --skip-existing | --keep-both]\n"
    "                          [--keep-broken] [--password-stdin] [--quiet]\n"
    "\n"
    "Extracts each archive in turn. By default this is a smart extract: an archive\n"
    "whose entries all sit under one top folder is extracted beside the archive,\n"
    "any other into a new folder named after it (\"notes.zip\" -> \"notes/\"), so a\n"
    "folder never ends up inside a folder of the same name. Each archive's result\n"
    "is printed on standard output.\n"
    "\n"
    "When an entry would replace a file that already exists, you are asked on the\n"
    "terminal: [r]eplace, [s]kip, [k]eep both (the new one as \"name (2).ext\"),\n"
    "[A]ll replace, [N]one (skip all), [K]eep all. Without a terminal to ask on,\n"
    "existing files are kept and each skipped entry is named on standard error,\n"
    "unless one of --overwrite, --skip-existing or --keep-both says what to do.\n"
    "\n"
    "A damaged entry does not stop the others: every entry that can be read is\n"
    "extracted, each failed entry is named on standard error (one per line), its\n"
    "partial file is removed (kept with --keep-broken) and the exit status is 1.\n"
    "\n"
    "options:\n"
    "  --to DIR          extract into DIR (created when missing)\n"
    "  --here            extract into the folder that holds the archive\n"
    "  --only NAME...    extract only these entries, named as `list` shows them;\n"
    "                    a folder takes everything inside it (put it after the\n"
    "                    archives; --only=NAME for a name starting with \"-\")\n"
    "  --overwrite       replace existing files without asking\n"
    "  --skip-existing   keep existing files, skip those entries\n"
    "  --keep-both       keep existing files, write the entries as \"name (2).ext\"\n"
    "  --keep-broken     keep the partial file of an entry that failed\n"
    "  --password-stdin  read the password from the first line of standard input;\n"
    "                    otherwise it is asked for on the terminal when needed\n"
    "  -q, --quiet       no progress bar and no result lines\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 done, 1 an archive failed, 2 usage error, 130 interrupted.\n"};
inline constexpr Text kToAndHere{"--to 和 --here 不能同时使用",
                                 "--to and --here cannot be used together"};
inline constexpr Text kToTwice{"--to 给了不止一次", "--to given more than once"};
inline constexpr Text kToNeedsFolder{"--to 需要一个文件夹", "--to needs a folder"};
inline constexpr Text kPoliciesExclusive{"--overwrite、--skip-existing 和 --keep-both 只能选一个",
                                         "--overwrite, --skip-existing and --keep-both exclude "
                                         "each other"};
inline constexpr Text kNoEntryNamed{"没有名为 '{}' 的条目", "no entry named '{}'"};
inline constexpr Text kNoTerminalKept{
    "sorvik-cli: 没有可询问的终端:已保留已存在的文件 (--overwrite 替换它们,"
    "--keep-both 两者都保留)\n",
    "sorvik-cli: no terminal to ask on: existing files were kept (--overwrite replaces them, "
    "--keep-both keeps both)\n"};
// "ARCHIVE: N files, M folders, SIZE -> FOLDER"
inline constexpr Text kExtracted{"{}: {}, {}, {} -> {}\n", "{}: {}, {}, {} -> {}\n"};
inline constexpr Text kConflictQuestion{
    "{} 已存在 ({};压缩包中的 {})。\n替换 {}? [r] 替换, [s] 跳过, [k] 两者都保留, "
    "[A] 全部替换, [N] 全部跳过, [K] 全部保留: ",
    "{} already exists ({}; in the archive {}).\nreplace {}? [r]eplace, [s]kip, [k]eep both, "
    "[A]ll replace, [N]one, [K]eep all: "};
inline constexpr Text kConflictInvalid{
    "错误: 无效的回答 [{}]\n[r] 替换, [s] 跳过, [k] 两者都保留, [A] 全部替换, [N] 全部跳过, "
    "[K] 全部保留: ",
    "error: invalid response [{}]\n[r]eplace, [s]kip, [k]eep both, [A]ll replace, [N]one, "
    "[K]eep all: "};
// One line for a choice that answers every later conflict too.
inline constexpr Text kSkippedExistingCount{"sorvik-cli: {}: 已跳过 {} 个已存在的文件\n",
                                            "sorvik-cli: {}: {} existing files skipped\n"};
inline constexpr Text kReplacedAll{"sorvik-cli: {}: 已替换 {} 个已存在的文件\n",
                                   "sorvik-cli: {}: {} existing files replaced\n"};
inline constexpr Text kRenamedCount{"sorvik-cli: {}: {} 个条目另存为新名称\n",
                                    "sorvik-cli: {}: {} entries written under new names\n"};

}  // namespace texts
}  // namespace sorvik::cli
