// Reading written archives back with peer tools: 7-Zip's technical listing,
// Python's zipfile (with each entry's raw local header) and the test commands
// of 7-Zip, Info-ZIP and libarchive.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace sorvik::test {

using Fields = std::map<std::string, std::string>;

// `7zz l -slt`: one map of "Key = Value" lines per entry, in archive order.
inline std::vector<Fields> sevenz_list(const std::string& archive) {
    // Times are shown in the local time zone.
    auto r = run({"env", "TZ=UTC", "7zz", "l", "-slt", archive});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<Fields> out;
    auto start = r.out.find("\n----------\n");
    if (start == std::string::npos) return out;
    std::size_t pos = start + 12;
    Fields cur;
    while (pos <= r.out.size()) {
        std::size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(pos, end - pos);
        pos = end + 1;
        auto eq = line.find(" = ");
        if (eq != std::string::npos) {
            cur[line.substr(0, eq)] = line.substr(eq + 3);
        } else if (line.empty() && !cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    // The technical listing of a 7z archive without attributes does not say
    // which entries are folders; the plain listing's attribute column does.
    auto plain = run({"7zz", "l", "-ba", archive});
    std::size_t i = 0, p = 0;
    while (i < out.size() && p < plain.out.size()) {
        std::size_t end = plain.out.find('\n', p);
        if (end == std::string::npos) end = plain.out.size();
        std::string line = plain.out.substr(p, end - p);
        p = end + 1;
        if (line.size() > 20) out[i++]["Kind"] = line[20] == 'D' ? "dir" : "file";
    }
    return out;
}

// Every peer that reads the format must test the archive clean.
inline void expect_peers_accept_7z(const std::string& archive) {
    auto t = run({"7zz", "t", archive});
    EXPECT_EQ(t.exit_code, 0) << t.out;
    EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("WARNING"), std::string::npos) << t.out;
    auto b = run({"env", "LC_ALL=C.UTF-8", "bsdtar", "-tf", archive});
    EXPECT_EQ(b.exit_code, 0) << b.out;
}

inline void expect_peers_accept_zip(const std::string& archive) {
    auto t = run({"7zz", "t", archive});
    EXPECT_EQ(t.exit_code, 0) << t.out;
    EXPECT_EQ(t.out.find("WARNING"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("Headers Error"), std::string::npos) << t.out;
    auto u = run({"unzip", "-t", archive});
    // unzip warns (exit code 1) about any archive without entries.
    bool empty = u.out.find("zipfile is empty") != std::string::npos;
    EXPECT_EQ(u.exit_code, empty ? 1 : 0) << u.out;
    auto b = run({"env", "LC_ALL=C.UTF-8", "bsdtar", "-tf", archive});
    EXPECT_EQ(b.exit_code, 0) << b.out;
}

// Python's zipfile view of every entry, plus the raw local header fields and
// the entry's data read back (hex) so CRCs are checked by zipfile itself.
inline nlohmann::json zip_entries(const std::string& archive) {
    static const char* kScript = R"PY(
import json, struct, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:
    assert z.testzip() is None
    for i in z.infolist():
        raw.seek(i.header_offset)
        h = raw.read(30)
        (sig, need, flags, method, t, d, crc, csz, usz, nlen, xlen) = struct.unpack('<IHHHHHIIIHH', h)
        raw.read(nlen)
        lextra = raw.read(xlen)
        out.append({
            'name': i.filename, 'flags': i.flag_bits, 'method': i.compress_type,
            'mode': i.external_attr >> 16, 'system': i.create_system,
            'date_time': list(i.date_time), 'crc': i.CRC, 'size': i.file_size,
            'csize': i.compress_size, 'cextra': i.extra.hex(), 'comment': i.comment.hex(),
            'need': need, 'lflags': flags, 'lcrc': crc, 'lcsz': csz, 'lusz': usz,
            'lextra': lextra.hex(), 'offset': i.header_offset,
            'data': z.read(i).hex() if i.file_size < 1 << 20 else '',
        })
print(json.dumps({'entries': out, 'comment': z.comment.hex()}))
)PY";
    auto r = python(kScript, {archive});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    if (r.exit_code != 0) return nlohmann::json::object();
    return nlohmann::json::parse(r.out);
}

inline std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace sorvik::test
