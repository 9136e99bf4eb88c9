// The tar writer on arbitrary entry names and link targets, read back by
// libarchive's reader. Long names and targets become pax records, odd bytes
// stay as they are; every entry the writer accepted must come back with the
// same name, type, link target, hard-link target, mode, owner, time and data,
// in order. A refused entry must be refused with a message, and the archive
// given up must leave no file behind.
//
// Input: the first byte picks the compression; the rest is split at NUL
// bytes into tokens. A token's first byte is the entry's kind and options,
// the rest its name; a symbolic link takes the next token as its target.
// Names the walker never gives (empty, with an empty component, with a
// leading or trailing "/") are skipped.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/libarchive_util/libarchive_util.h"
#include "engine/tarwrite/tar_writer.h"
#include "fuzz_support.h"

namespace {

// Prints the reason and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void check_failed(const std::string& why) {
    std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
    std::abort();
}
void check(bool ok, const std::string& why) {
    if (!ok) check_failed(why);
}

// The enumerator order is the encoding: a token's option byte & 3 is cast straight to Kind.
enum class Kind { Directory, File, Symlink, HardLinked };

// One entry as handed to the writer; read_back compares each field with what libarchive reads.
// target stays empty for plain files and for the first hard-linked file, which carries the data.
struct Expected {
    Kind kind;
    std::string name;
    std::string target;  // symbolic link target or hard-link target
    std::string data;    // a file's content
    mode_t perm = 0;
    uid_t uid = 0;
    struct timespec mtime {};
};

// Bytes outside printable ASCII as \xNN, for the failure messages.
std::string shown(const char* s) {
    if (s == nullptr) return "(none)";
    std::string out;
    for (const char* p = s; *p != 0; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // The backslash is escaped as well, so a literal backslash cannot be mistaken for an
        // escape; a newline becomes \x0a.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Rejects exactly four shapes: the empty name, one with a leading or a trailing "/", and one
// containing "//". Names such as "." or ".." still pass.
bool walker_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    return name.find("//") == std::string::npos;
}

// Example for option 2 and name "ab": "ab\n" is appended 500 times, giving exactly 1500 bytes,
// which spans three 512-byte records.
std::string content_for(const std::string& name, unsigned option) {
    // Empty, the name itself, or several records' worth of it.
    switch (option % 3) {
        case 0:
            return {};
        case 1:
            return name;
        default: {
            std::string s;
            while (s.size() < 1500) s += name + '\n';
            return s;
        }
    }
}

// Every NUL ends a token, so n NULs give n+1 tokens, empty ones included: "a\0\0b" gives "a", "",
// "b", and empty input gives one empty token.
std::vector<std::string> split(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> tokens;
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            tokens.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    tokens.push_back(cur);
    return tokens;
}

// Reads the archive back and compares it with what was written.
void read_back(const std::string& path, const std::vector<Expected>& expected) {
    sorvik::la::Utf8LocaleScope utf8;
    archive* a = archive_read_new();
    check(a != nullptr, "archive_read_new");
    // Any compression filter is accepted, but only the tar format, so whatever compression byte
    // was chosen is undone.
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
        const char* why = archive_error_string(a);
        check_failed(std::string("cannot open the written tar: ") + (why ? why : ""));
    }
    std::size_t i = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are accepted; only results worse than ARCHIVE_WARN abort.
        if (rc < ARCHIVE_WARN) {
            const char* why = archive_error_string(a);
            check_failed("header " + std::to_string(i) + " unreadable: " + (why ? why : ""));
        }
        // Checked before indexing expected, so an extra entry aborts instead of reading past the
        // vector.
        check(i < expected.size(), "more entries than written");
        const Expected& e = expected[i];
        const char* raw = archive_entry_pathname(entry);
        check(raw != nullptr, "entry without a name");
        std::string name = raw;
        // A directory may be read back with one trailing "/". walker_name guarantees the written
        // name has none, so one is dropped before comparing.
        if (e.kind == Kind::Directory && !name.empty() && name.back() == '/') name.pop_back();
        check(name == e.name, "name differs: wrote \"" + shown(e.name.c_str()) + "\", read \"" +
                                  shown(name.c_str()) + "\"");
        const mode_t type = archive_entry_filetype(entry);
        const char* hard = archive_entry_hardlink(entry);
        switch (e.kind) {
            case Kind::Directory:
                check(type == AE_IFDIR, "not a folder: " + e.name);
                break;
            case Kind::Symlink: {
                check(type == AE_IFLNK, "not a link: " + e.name);
                const char* target = archive_entry_symlink(entry);
                check(target != nullptr && e.target == target,
                      "link target differs: wrote \"" + shown(e.target.c_str()) + "\", read \"" +
                          shown(target) + "\"");
                break;
            }
            case Kind::HardLinked:
                // Later hard-linked files must come back as links to first_hard. The first one,
                // with an empty target, falls through to the file checks with its data.
                if (!e.target.empty()) {
                    check(hard != nullptr && e.target == hard,
                          "hard link differs: wrote \"" + shown(e.target.c_str()) + "\", read \"" +
                              shown(hard) + "\"");
                    break;
                }
                [[fallthrough]];
            case Kind::File: {
                check(type == AE_IFREG && hard == nullptr, "not a file: " + e.name);
                check(archive_entry_size(entry) == static_cast<la_int64_t>(e.data.size()),
                      "size differs: " + e.name);
                // The buffer is one byte longer than expected, so surplus data shows up as got >
                // size instead of stopping silently at the expected length.
                std::string data(e.data.size() + 1, '\0');
                std::size_t got = 0;
                for (;;) {
                    const la_ssize_t n = archive_read_data(a, data.data() + got, data.size() - got);
                    check(n >= 0, "data unreadable: " + e.name);
                    if (n == 0) break;
                    got += static_cast<std::size_t>(n);
                    check(got <= e.data.size(), "data longer: " + e.name);
                }
                data.resize(got);
                check(data == e.data, "data differs: " + e.name);
                break;
            }
        }
        // Masked with 07777 because kPerms includes setuid, setgid and sticky bits that must
        // survive.
        check((archive_entry_perm(entry) & 07777) == e.perm, "mode differs: " + e.name);
        check(archive_entry_uid(entry) == static_cast<la_int64_t>(e.uid),
              "owner differs: " + e.name);
        check(archive_entry_mtime(entry) == e.mtime.tv_sec &&
                  archive_entry_mtime_nsec(entry) == e.mtime.tv_nsec,
              "time differs: " + e.name);
        ++i;
    }
    // Both counts are checked: extra entries were caught inside the loop, and missing ones are
    // caught here.
    check(i == expected.size(), "fewer entries than written");
    archive_read_free(a);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using sorvik::TarCompression;
    // Four of the eight slots are None, so half of all first bytes write an uncompressed tar.
    static constexpr TarCompression kCompressions[] = {
        TarCompression::None, TarCompression::None, TarCompression::None, TarCompression::None,
        TarCompression::Gzip, TarCompression::Xz,   TarCompression::Zstd, TarCompression::Bzip2};
    sorvik::TarWriteSettings settings;
    settings.compression = kCompressions[data[0] % 8];
    // The lowest level keeps compression cheap per run.
    settings.level = 1;
    const std::string path = sorvik::fuzz::sandbox() + "/out.tar";
    auto writer = sorvik::TarWriter::create(path, settings);
    check(static_cast<bool>(writer), "cannot create the tar");

    std::vector<std::string> tokens = split(data + 1, size - 1);
    std::vector<Expected> expected;
    // A hard-linked entry shares inode 1, so every later hard-linked entry is expected to point at
    // the first one's name.
    std::string first_hard;  // the name stored with the data of the hard-linked file
    bool refused = false;
    // At most 64 accepted entries, and the loop stops at the first refusal.
    for (std::size_t t = 0; t < tokens.size() && expected.size() < 64 && !refused; ++t) {
        // Empty tokens, from two NULs in a row, carry no option byte and are skipped.
        if (tokens[t].empty()) continue;
        // Bits 0-1 give the kind, bits 2-4 the permission index, bit 5 the owner, bit 6 the
        // nanoseconds, and bits 4-7 the content choice. Example 0x61: File, index 0 so 0644, uid
        // 3000000, tv_nsec 97 × 1000003 = 97000291, content 6 % 3 = 0, which is empty.
        const auto opt = static_cast<unsigned char>(tokens[t][0]);
        Expected e;
        e.kind = static_cast<Kind>(opt & 3);
        e.name = tokens[t].substr(1);
        static constexpr mode_t kPerms[] = {0644, 0755, 0600, 04755, 01777, 0000, 0444, 07777};
        e.perm = kPerms[(opt >> 2) & 7];
        e.uid = (opt & 0x20) ? 3000000 : 1000;  // beyond ustar's octal field: a pax record
        // The time grows by one day per name byte: a 3-byte name gets 1700000000 + 259200 =
        // 1700259200.
        e.mtime.tv_sec = 1700000000 + static_cast<time_t>(e.name.size()) * 86400;
        e.mtime.tv_nsec = (opt & 0x40) ? static_cast<long>(opt) * 1000003L : 0;
        std::string target;
        if (e.kind == Kind::Symlink) {
            // A symbolic link in the last token has no target, which ends the loop.
            if (t + 1 >= tokens.size()) break;
            target = tokens[++t];
            // The target token is consumed even when the entry is then skipped, so it is never
            // reread as an entry of its own.
            if (target.empty()) continue;
        }
        if (!walker_name(e.name)) continue;

        // Each plain entry gets its own inode (10 + count) on device 1, so no two look alike.
        // Hard-linked ones share inode 1 with st_nlink 2, which is what marks them as links.
        struct stat st {};
        st.st_mode = e.perm;
        st.st_uid = e.uid;
        st.st_gid = e.uid;
        st.st_mtim = e.mtime;
        st.st_nlink = 1;
        st.st_dev = 1;
        st.st_ino = 10 + expected.size();
        sorvik::Status status;
        switch (e.kind) {
            case Kind::Directory:
                st.st_mode |= S_IFDIR;
                status = (*writer)->add_directory(e.name, st);
                break;
            case Kind::Symlink:
                st.st_mode |= S_IFLNK;
                e.target = target;
                status = (*writer)->add_symlink(e.name, target, st);
                break;
            case Kind::File:
            case Kind::HardLinked: {
                st.st_mode |= S_IFREG;
                if (e.kind == Kind::HardLinked) {
                    st.st_nlink = 2;
                    st.st_ino = 1;
                    if (first_hard.empty()) {
                        first_hard = e.name;
                    } else {
                        e.target = first_hard;
                    }
                }
                // Only an entry without a link target carries data; a later hard-linked entry
                // writes size 0.
                if (e.target.empty()) e.data = content_for(e.name, opt >> 4);
                st.st_size = static_cast<off_t>(e.data.size());
                std::size_t pos = 0;
                const std::string& content = e.data;
                // The callback hands out at most 700 bytes per call, so a 1500-byte content takes
                // at least three calls; pos is captured by reference across them.
                status = (*writer)->add_file(
                    e.name, st,
                    [&](unsigned char* buf, std::size_t n) -> sorvik::Result<std::size_t> {
                        // Small pieces: the writer must keep asking.
                        const std::size_t k = std::min({n, content.size() - pos, std::size_t{700}});
                        std::memcpy(buf, content.data() + pos, k);
                        pos += k;
                        return k;
                    });
                break;
            }
        }
        // A refusal must come with a message, and it ends the archive: nothing after it is
        // written.
        if (!status) {
            check(!status.message().empty(), "refused without a message: " + e.name);
            refused = true;
            break;
        }
        expected.push_back(std::move(e));
    }
    // abandon must remove the partly written file, so access on the path has to fail.
    if (refused) {
        (*writer)->abandon();
        check(::access(path.c_str(), F_OK) != 0, "abandoned archive left behind");
        return 0;
    }
    // finish must succeed, and reset drops the writer before read_back opens the same file.
    const auto done = (*writer)->finish();
    check(static_cast<bool>(done), "finish failed: " + done.message());
    writer->reset();
    // After a successful comparison the file is unlinked, so the next input starts without an
    // out.tar.
    read_back(path, expected);
    ::unlink(path.c_str());
    return 0;
}
