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

// One message in both languages. Each field points at a string literal, so the pointer returned by
// the plain tr stays valid for the whole run and needs no freeing. A text containing "{}" needs
// the tr overload that takes arguments, or the braces are printed as written.
struct Text {
    // Chosen for every Language value other than English, so it is also the form used by default.
    const char* zh;
    // Should hold the same "{}" placeholders in the same order as zh, since one argument list
    // fills whichever form is chosen.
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
// No placeholders. Descriptions start at one shared column, and wrapped lines are indented to it
// in both languages, so an edited line must keep that column.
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
// Continues the command column of kSubcommandSummary and ends the usage with its options; like the
// head and the summary, it has no "{}".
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
// The one placeholder is the extra argument exactly as given after rpc.
inline constexpr Text kRpcUnexpectedArgument{"sorvik-cli rpc: 多余的参数 '{}'\n",
                                             "sorvik-cli rpc: unexpected argument '{}'\n"};
// Filled with the command word that was not recognised.
inline constexpr Text kUnknownCommand{"sorvik-cli: 未知命令 '{}'\n",
                                      "sorvik-cli: unknown command '{}'\n"};

// ---- usage errors and option parsing ----
inline constexpr Text kTryHelp{"sorvik-cli {}: {}\n请运行 'sorvik-cli {} --help' 查看用法。\n",
                               "sorvik-cli {}: {}\nTry 'sorvik-cli {} --help'.\n"};
// Like the other option messages below, it has no command name and no trailing newline; the one
// placeholder is the option as written on the command line.
inline constexpr Text kUnknownOption{"未知选项 '{}'", "unknown option '{}'"};
inline constexpr Text kOptionTakesNoValue{"选项 '{}' 不接受值", "option '{}' takes no value"};
// Both take the option's name. The plural form is for options that accept a list of values, such
// as --only NAME....
inline constexpr Text kOptionNeedsValue{"选项 '{}' 需要一个值", "option '{}' needs a value"};
inline constexpr Text kOptionNeedsValues{"选项 '{}' 至少需要一个值",
                                         "option '{}' needs at least one value"};
// A bare reason without prefix or newline, shaped like the option messages above.
inline constexpr Text kMissingArchive{"缺少 ARCHIVE (压缩包)", "missing ARCHIVE"};

// ---- passwords ----
inline constexpr Text kPasswordPrompt{"{} 的密码: ", "Password for {}: "};
// A bare reason, in contrast with kNoTerminalForPassword below, which carries its own
// "sorvik-cli:" prefix and newline.
inline constexpr Text kNoPasswordStdin{"标准输入中没有密码", "no password on standard input"};
// Names --password-stdin as the way to give the password when there is no terminal to ask on; it
// is a complete line on its own.
inline constexpr Text kNoTerminalForPassword{
    "sorvik-cli: 没有可用于询问密码的终端;请用 --password-stdin 提供密码\n",
    "sorvik-cli: no terminal to ask for the password; give it with --password-stdin\n"};

// ---- progress bar ----
inline constexpr Text kTimeLeft{"剩余 {}", "{} left"};
// Plural count. The single placeholder takes the number already turned into text, since tr only
// splices strings.
inline constexpr Text kFiles{"{} 个文件", "{} files"};
// Singular form with fixed text and no placeholder, so "1 files" cannot appear where this form is
// chosen.
inline constexpr Text kOneFile{"1 个文件", "1 file"};
// Folder counterparts of kFiles and kOneFile, following the same placeholder rule.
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
// The placeholder is how many archives were given, as text; for example, "3" gives "one ARCHIVE at
// a time (got 3)".
inline constexpr Text kOneArchiveAtATime{"一次只能列出一个 ARCHIVE (给了 {} 个)",
                                         "one ARCHIVE at a time (got {})"};
// Column headings with no placeholders; each word differs in length between the two languages.
inline constexpr Text kColumnSize{"大小", "Size"};
// The stored, compressed size, shown beside the plain size of kColumnSize.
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
// Covers the two destinations that exclude each other, matching the "--to DIR | --here" choice in
// kExtractHelp.
inline constexpr Text kToAndHere{"--to 和 --here 不能同时使用",
                                 "--to and --here cannot be used together"};
// Reason for a second --to. It has no placeholder, unlike the general kGivenTwice below, which
// names the option.
inline constexpr Text kToTwice{"--to 给了不止一次", "--to given more than once"};
// No placeholder; the option name is part of the text itself.
inline constexpr Text kToNeedsFolder{"--to 需要一个文件夹", "--to needs a folder"};
// The three conflict policies of kExtractHelp; at most one of them may be chosen.
inline constexpr Text kPoliciesExclusive{"--overwrite、--skip-existing 和 --keep-both 只能选一个",
                                         "--overwrite, --skip-existing and --keep-both exclude "
                                         "each other"};
// The placeholder is the entry name that matched nothing.
inline constexpr Text kNoEntryNamed{"没有名为 '{}' 的条目", "no entry named '{}'"};
// A whole line with prefix and newline, covering the no-terminal case described in kExtractHelp,
// where existing files are kept.
inline constexpr Text kNoTerminalKept{
    "sorvik-cli: 没有可询问的终端:已保留已存在的文件 (--overwrite 替换它们,"
    "--keep-both 两者都保留)\n",
    "sorvik-cli: no terminal to ask on: existing files were kept (--overwrite replaces them, "
    "--keep-both keeps both)\n"};
// "ARCHIVE: N files, M folders, SIZE -> FOLDER"
inline constexpr Text kExtracted{"{}: {}, {}, {} -> {}\n", "{}: {}, {}, {} -> {}\n"};
// Four placeholders, in order: the existing file's path, two details (the file on disk, then the
// entry in the archive) and the name again for the question. The text ends without a newline, so
// the answer is typed on the same line.
inline constexpr Text kConflictQuestion{
    "{} 已存在 ({};压缩包中的 {})。\n替换 {}? [r] 替换, [s] 跳过, [k] 两者都保留, "
    "[A] 全部替换, [N] 全部跳过, [K] 全部保留: ",
    "{} already exists ({}; in the archive {}).\nreplace {}? [r]eplace, [s]kip, [k]eep both, "
    "[A]ll replace, [N]one, [K]eep all: "};
// The placeholder is the answer that was not understood. The prompt repeats the choices and again
// ends without a newline.
inline constexpr Text kConflictInvalid{
    "错误: 无效的回答 [{}]\n[r] 替换, [s] 跳过, [k] 两者都保留, [A] 全部替换, [N] 全部跳过, "
    "[K] 全部保留: ",
    "error: invalid response [{}]\n[r]eplace, [s]kip, [k]eep both, [A]ll replace, [N]one, "
    "[K]eep all: "};
// One line for a choice that answers every later conflict too.
inline constexpr Text kSkippedExistingCount{"sorvik-cli: {}: 已跳过 {} 个已存在的文件\n",
                                            "sorvik-cli: {}: {} existing files skipped\n"};
// Placeholders are the archive, then the number of files, as in kSkippedExistingCount above.
inline constexpr Text kReplacedAll{"sorvik-cli: {}: 已替换 {} 个已存在的文件\n",
                                   "sorvik-cli: {}: {} existing files replaced\n"};
// Same two placeholders as kReplacedAll; the count is of entries written under names such as "name
// (2).ext".
inline constexpr Text kRenamedCount{"sorvik-cli: {}: {} 个条目另存为新名称\n",
                                    "sorvik-cli: {}: {} entries written under new names\n"};

// ---- compress, add and their password ----
inline constexpr Text kGivenTwice{"{} 给了不止一次", "{} given more than once"};
// The placeholder is the value given. The three words listed are the only ones run_compress
// accepts.
inline constexpr Text kLevelMustBe{"--level 必须是 fast、normal 或 max,不能是 '{}'",
                                   "--level must be fast, normal or max, not '{}'"};
// Prompts with no newline, so the typed password follows on the same line; the second prompt
// confirms the first.
inline constexpr Text kNewPassword{"密码: ", "Password: "};
inline constexpr Text kNewPasswordAgain{"再次输入密码: ", "Password again: "};
// Reasons new_password reports: nothing entered at the first prompt.
inline constexpr Text kNoPasswordGiven{"没有输入密码", "no password given"};
// The second entry at the terminal differed from the first.
inline constexpr Text kPasswordsDiffer{"两次输入的密码不一致", "the passwords do not match"};
// The first line of standard input was empty.
inline constexpr Text kPasswordEmpty{"密码为空", "the password is empty"};

// ---- test ----
inline constexpr Text kTestHelp{
    "用法: sorvik-cli test ARCHIVE... [--password-stdin] [--quiet]\n"
    "\n"
    "把每个压缩包的每个条目读到结尾,检查格式能检查的一切 (CRC 和大小;加密的\n"
    "ZIP 条目还有密码和认证码),并像解压时一样检查条目名称和链接。不向磁盘写入\n"
    "任何文件。\n"
    "完好的压缩包输出 \"ARCHIVE: 正常 ...\"。损坏的条目不会中止检查:每个损坏的\n"
    "条目在标准错误上占一行。\n"
    "\n"
    "选项:\n"
    "  --password-stdin  从标准输入的第一行读取密码;否则在需要时在终端上询问\n"
    "  -q, --quiet       不显示进度条和结果行 (看退出状态即可)\n"
    "  -h, --help        显示本帮助\n"
    "\n"
    "退出状态: 0 全部完好,1 有压缩包存在问题,2 用法错误,130 被中断。\n",
    "usage: sorvik-cli test ARCHIVE... [--password-stdin] [--quiet]\n"
    "\n"
    "Reads every entry of each archive to its end and checks what the format lets\n"
    "it check (CRCs and sizes; for encrypted ZIP entries also the password and\n"
    "the authentication code), and the entry names and links as an extraction\n"
    "would. Writes nothing to disk.\n"
    "Prints \"ARCHIVE: OK ...\" for a good archive. A bad entry does not stop the\n"
    "check: every bad entry is named on standard error, one per line.\n"
    "\n"
    "options:\n"
    "  --password-stdin  read the password from the first line of standard input;\n"
    "                    otherwise it is asked for on the terminal when needed\n"
    "  -q, --quiet       no progress bar and no OK lines (the exit status tells)\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 all good, 1 an archive has a problem, 2 usage error,\n"
    "130 interrupted.\n"};
// "ARCHIVE: OK, N files, SIZE"
inline constexpr Text kTestOk{"{}: 正常, {}, {}\n", "{}: OK, {}, {}\n"};
// Placeholders are the archive, then the name of the last entry that was read.
inline constexpr Text kLastEntryReached{"sorvik-cli: {}: 读到的最后一个条目: {}\n",
                                        "sorvik-cli: {}: last entry reached: {}\n"};

// ---- compress ----
inline constexpr Text kCompressHelp{
    "用法: sorvik-cli compress [--format FORMAT] [--level fast|normal|max]\n"
    "                           [--password-stdin [--encrypt-names]]\n"
    "                           [--output DEST] [--force] [--quiet] SOURCE...\n"
    "\n"
    "把文件和文件夹打包成一个新的压缩包。文件夹以自己的名称保存,包括其中的全部\n"
    "内容 (隐藏文件和空文件夹也在内)。不给 --output 时,压缩包放在第一个源旁边,\n"
    "以它命名 (有多个源时以它们所在的文件夹命名);名称已被占用时加上 \" (2)\"、\n"
    "\" (3)\"……。最后输出压缩包的路径。\n"
    "链接保存为链接,并保留 Unix 权限。\n"
    "\n"
    "选项:\n"
    "  --format FORMAT          {formats}\n"
    "                           (默认: 由 DEST 的名称决定,否则为 zip)\n"
    "  --level fast|normal|max  压缩级别 (默认 normal)\n"
    "  --password-stdin         用密码加密: 密码取自标准输入的第一行;标准输入是\n"
    "                           终端时在终端上询问两次 (ZIP: WinZip AES-256,\n"
    "                           从不使用旧的 ZipCrypto 加密;7z: AES-256)\n"
    "  --encrypt-names          带密码的 7z: 连名称也隐藏\n"
    "  -o, --output DEST        要写入的压缩包\n"
    "  --force                  DEST 已存在时替换它 (在新压缩包完成之后)\n"
    "  -q, --quiet              不显示进度条和结果行\n"
    "  -h, --help               显示本帮助\n"
    "\n"
    "压缩包先以一个私有名称写在 DEST 旁边,完成并检查之后才改用 DEST 的名称:\n"
    "失败或按 Ctrl-C 时不会留下以 DEST 命名的文件,已存在的 DEST 保持原样。\n"
    "\n"
    "退出状态: 0 完成,1 失败,2 用法错误,130 被中断。\n",
    "usage: sorvik-cli compress [--format FORMAT] [--level fast|normal|max]\n"
    "                           [--password-stdin [--encrypt-names]]\n"
    "                           [--output DEST] [--force] [--quiet] SOURCE...\n"
    "\n"
    "Packs the files and folders into a new archive. A folder is stored under its\n"
    "own name, with everything inside it (hidden files and empty folders too).\n"
    "Without --output the archive goes next to the first source, named after it\n"
    "(or after its folder when there are several sources); \" (2)\", \" (3)\", ...\n"
    "is added when that name is taken. The archive's path is printed at the end.\n"
    "Links are stored as links and Unix permissions are kept.\n"
    "\n"
    "options:\n"
    "  --format FORMAT          {formats}\n"
    "                           (default: from DEST's name, zip otherwise)\n"
    "  --level fast|normal|max  compression level (default normal)\n"
    "  --password-stdin         encrypt with a password: the first line of standard\n"
    "                           input, or asked twice on the terminal when standard\n"
    "                           input is one (ZIP: WinZip AES-256, never the old\n"
    "                           ZipCrypto cipher; 7z: AES-256)\n"
    "  --encrypt-names          7z with a password: hide the names too\n"
    "  -o, --output DEST        the archive to write\n"
    "  --force                  replace DEST when it already exists (once the new\n"
    "                           archive is complete)\n"
    "  -q, --quiet              no progress bar and no result line\n"
    "  -h, --help               show this help\n"
    "\n"
    "The archive is written under a private name beside DEST and takes its name\n"
    "only when it is complete and checked: a failure or Ctrl-C leaves no file\n"
    "under DEST's name, and an existing DEST as it was.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 130 interrupted.\n"};
// Reasons for compress's usage errors. The Chinese form explains what SOURCE is; the English one
// only names it.
inline constexpr Text kMissingSource{"缺少 SOURCE (要打包的文件或文件夹)", "missing SOURCE"};
// For a SOURCE given as an empty string, as in compress "".
inline constexpr Text kEmptySource{"SOURCE 为空", "empty SOURCE"};
// Two placeholders: the list of writable formats, then the value given. For example, --format rar
// gives "--format must be <list>, not 'rar'".
inline constexpr Text kFormatMustBe{"--format 必须是 {} 之一,不能是 '{}'",
                                    "--format must be {}, not '{}'"};
inline constexpr Text kOutputNeedsPath{"--output 需要一个路径", "--output needs a path"};
// No placeholder. run_compress raises it when the chosen format's row cannot hide names, or when
// --password-stdin is absent.
inline constexpr Text kEncryptNamesNeeds{
    "--encrypt-names 需要能隐藏名称的格式 (7z) 和 --password-stdin",
    "--encrypt-names needs a format that can hide names (7z) and --password-stdin"};
// The three destination reasons begin in lower case and have no subject, because run_compress
// prints the destination path in front of them.
inline constexpr Text kDestIsFolder{"是一个文件夹;请给出压缩包的文件名",
                                    "is a folder; give the archive's file name"};
// Points to --force, the flag run_compress checks before accepting an existing destination.
inline constexpr Text kDestExists{"已存在 (用 --force 替换它)",
                                  "already exists (use --force to replace it)"};
// For a --force destination that is one of the sources, found by comparing the files themselves
// rather than the path strings.
inline constexpr Text kDestIsSource{"是要打包的源之一", "is one of the sources"};
// "ARCHIVE: N files, SIZE packed into SIZE"
inline constexpr Text kPacked{"{}: {}, {},打包后 {}\n", "{}: {}, {} packed into {}\n"};

// ---- add, delete and rename ----
inline constexpr Text kSafetyNote{
    "压缩包从不就地修改:新的压缩包写在它旁边,读回检查之后才改用它的名称。\n"
    "失败或中断时,压缩包保持原样。\n",
    "The archive is never changed in place: the new one is written beside it,\n"
    "read back, and only then takes its name. A failure or an interruption leaves\n"
    "the archive as it was.\n"};
// Starts with a newline, unlike kSafetyNote, and states that an interrupted update leaves the
// archive unchanged.
inline constexpr Text kUpdateExitNote{
    "\n退出状态: 0 完成,1 失败,2 用法错误,130 被中断 (此时压缩包不变)。\n",
    "\nExit status: 0 done, 1 failed, 2 usage error, 130 interrupted (the archive\n"
    "is then unchanged).\n"};
// Description only: unlike kCompressHelp, it has no options list and no exit status of its own;
// kAddOptions and kUpdateExitNote hold texts of that shape.
inline constexpr Text kAddHelp{
    "用法: sorvik-cli add ARCHIVE PATH... [--to FOLDER] [--level fast|normal|max]\n"
    "                      [--password-stdin] [--quiet]\n"
    "\n"
    "把文件和文件夹添加到 ZIP、7z 或 tar 压缩包 (tar、tar.gz、tar.xz、tar.zst、\n"
    "tar.bz2)。文件夹以自己的名称连同其中的全部内容一起添加;压缩包中同名的条目\n"
    "会被替换。没有变化的条目原样复制 (ZIP、7z),或解码后重新编码 (tar)。在加密\n"
    "的压缩包中,新条目用压缩包的密码加密,这个密码会先用一个已有的条目验证。\n",
    "usage: sorvik-cli add ARCHIVE PATH... [--to FOLDER] [--level fast|normal|max]\n"
    "                      [--password-stdin] [--quiet]\n"
    "\n"
    "Adds files and folders to a ZIP, 7z or tar archive (tar, tar.gz, tar.xz,\n"
    "tar.zst, tar.bz2). A folder is added under its own name with everything in\n"
    "it; an entry of the same name in the archive is replaced. Entries that do\n"
    "not change are copied as they are (ZIP, 7z) or decoded and encoded again\n"
    "(tar). In an encrypted archive the new entries are encrypted with the\n"
    "archive's password, which is first checked against an existing entry.\n"};
// An options block that begins with a blank line. Unlike kUpdateOptions, it lists --to and
// --level, which the usage lines of kDeleteHelp and kRenameHelp do not show.
inline constexpr Text kAddOptions{
    "\n选项:\n"
    "  --to FOLDER              放到压缩包中的这个文件夹里\n"
    "  --level fast|normal|max  所添加内容的压缩级别 (默认 normal)\n"
    "  --password-stdin         密码: 取自标准输入的第一行;否则在需要时\n"
    "                           在终端上询问\n"
    "  -q, --quiet              不显示进度条和结果行\n"
    "  -h, --help               显示本帮助\n",
    "\noptions:\n"
    "  --to FOLDER              put them in this folder of the archive\n"
    "  --level fast|normal|max  compression level of what is added (default normal)\n"
    "  --password-stdin         the password: the first line of standard input;\n"
    "                           otherwise asked for on the terminal when needed\n"
    "  -q, --quiet              no progress bar and no result line\n"
    "  -h, --help               show this help\n"};
// Description only, like kAddHelp. Names are matched as `list` shows them, and a folder takes its
// contents along.
inline constexpr Text kDeleteHelp{
    "用法: sorvik-cli delete ARCHIVE NAME... [--quiet]\n"
    "\n"
    "从 ZIP、7z 或 tar 压缩包中删除指定的条目;文件夹连同其中的全部内容一起删除。\n"
    "名称与 `sorvik-cli list` 显示的一致。\n",
    "usage: sorvik-cli delete ARCHIVE NAME... [--quiet]\n"
    "\n"
    "Removes the named entries from a ZIP, 7z or tar archive; a folder goes with\n"
    "everything in it. Names are as `sorvik-cli list` shows them.\n"};
// Description only. Its example stresses that NEW is the entry's full path inside the archive, not
// just the last part.
inline constexpr Text kRenameHelp{
    "用法: sorvik-cli rename ARCHIVE OLD NEW [--quiet]\n"
    "\n"
    "重命名 ZIP、7z 或 tar 压缩包中的一个条目;文件夹中的全部内容随之一起改名。\n"
    "NEW 是完整的新名称 (\"docs/b.txt\",而不是 \"b.txt\")。\n",
    "usage: sorvik-cli rename ARCHIVE OLD NEW [--quiet]\n"
    "\n"
    "Renames one entry of a ZIP, 7z or tar archive; a folder takes everything\n"
    "in it along. NEW is the whole new name (\"docs/b.txt\", not \"b.txt\").\n"};
// An options block without --to or --level; here --password-stdin serves only archives whose names
// are encrypted.
inline constexpr Text kUpdateOptions{
    "\n选项:\n"
    "  --password-stdin  密码 (文件名已加密的压缩包)\n"
    "  -q, --quiet       不显示进度条和结果行\n"
    "  -h, --help        显示本帮助\n",
    "\noptions:\n"
    "  --password-stdin  the password (archives whose names are encrypted)\n"
    "  -q, --quiet       no progress bar and no result line\n"
    "  -h, --help        show this help\n"};
// Reasons for missing or empty operands; none of them has a placeholder.
inline constexpr Text kMissingPath{"缺少 PATH (要添加的文件或文件夹)", "missing PATH"};
inline constexpr Text kEmptyPath{"PATH 为空", "empty PATH"};
inline constexpr Text kMissingName{"缺少 NAME (要删除的条目)", "missing NAME"};
inline constexpr Text kEmptyName{"NAME 为空", "empty NAME"};
// With kTooManyNames, covers the two wrong operand counts for rename's OLD NEW.
inline constexpr Text kMissingOldOrNew{"缺少 OLD 或 NEW", "missing OLD or NEW"};
inline constexpr Text kTooManyNames{"名称太多", "too many names"};
inline constexpr Text kEmptyEntryName{"名称为空", "empty name"};
// "ARCHIVE: N files added, SIZE"
inline constexpr Text kAdded{"{}: 已添加 {}, {}\n", "{}: {} added, {}\n"};
// "ARCHIVE: N names removed"
inline constexpr Text kRemoved{"{}: 已删除 {}\n", "{}: {} removed\n"};
// Count forms matching "N names" in kRemoved's example: the plural takes the number as text, the
// singular takes none.
inline constexpr Text kNames{"{} 个名称", "{} names"};
inline constexpr Text kOneName{"1 个名称", "1 name"};

}  // namespace texts
}  // namespace sorvik::cli
