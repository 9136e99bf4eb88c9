// Archives changed in place through the rpc command: what was asked happens,
// every other entry stays as it was (ZIP: its stored bytes too), peers test
// the result clean, and a failure leaves the original byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "core/tasks/json.h"
#include "core/texts/error_texts.h"
#include "engine/update/update_plan.h"
#include "host/rpc/rpc_host.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

// Runs the rpc host over the given input text, with no arguments, and returns every line it
// printed, each parsed as JSON, in order. Output goes to an anonymous temporary file, which is
// rewound and read back once the host has returned.
std::vector<Json> rpc(const std::string& input) {
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A nonzero exit is recorded, and whatever was printed is still returned.
    EXPECT_EQ(run_rpc_host({}, in, out), 0);
    // The host's writes leave the position at the end of the file; without rewinding, fgets would
    // read nothing.
    std::rewind(out);
    std::vector<Json> lines;
    char buf[65536];
    std::string text;
    while (std::fgets(buf, sizeof buf, out)) {
        text += buf;
        // A line longer than the 64 KiB buffer arrives over several fgets calls, so the pieces are
        // joined and parsed only once the newline is seen. A last piece with no newline is never
        // parsed.
        if (!text.empty() && text.back() == '\n') {
            lines.push_back(Json::parse(text));
            text.clear();
        }
    }
    std::fclose(out);
    return lines;
}

// Runs one update_archive and answers its "task-done" payload (or the
// command's error answer).
Json update(const Json& args) {
    // Sends one request with id 1 and scans the answer lines in order. The first line carrying
    // both "id" and "error" is returned whole; otherwise the "payload" of the first "task-done"
    // event is returned. Progress events and other lines are skipped.
    Json request{{"id", 1}, {"cmd", "update_archive"}, {"args", args}};
    auto lines = rpc(request.dump() + "\n");
    for (const auto& l : lines) {
        if (l.contains("id") && l.contains("error")) return l;
        if (l.value("event", "") == "task-done") return l["payload"];
    }
    // Neither kind of line came back, so the test is marked failed and a null Json is returned.
    ADD_FAILURE() << "no task-done";
    return Json();
}

// Names of everything directly in dir, including "." and "..", since readdir reports them. A
// folder that cannot be opened gives an empty set.
std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (auto* e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Every ZIP entry as stored: name -> CRC, sizes, method, encrypted flag and a
// hash of its stored (compressed, encrypted) bytes.
std::map<std::string, Json> zip_raw(const std::string& archive) {
    // For each entry the script seeks to its local header and reads the name and extra lengths
    // from bytes 26..29 of its 30-byte fixed part, because the local extra field need not match
    // the central one; the data starts right after them. The list per name is [CRC, compressed
    // size, size, method, encrypted bit, SHA-256 of the stored bytes], so index 3 is the method
    // and index 4 the encrypted flag.
    static const char* kScript = R"(
import sys, zipfile, hashlib, struct, json
out = {}
z = zipfile.ZipFile(sys.argv[1])
with open(sys.argv[1], 'rb') as f:
    for i in z.infolist():
        f.seek(i.header_offset)
        h = f.read(30)
        n, x = struct.unpack('<HH', h[26:30])
        f.seek(i.header_offset + 30 + n + x)
        raw = f.read(i.compress_size)
        out[i.filename] = [i.CRC, i.compress_size, i.file_size, i.compress_type,
                           i.flag_bits & 1, hashlib.sha256(raw).hexdigest()]
print(json.dumps(out))
)";
    auto r = test::python(kScript, {archive});
    std::map<std::string, Json> out;
    // The script prints one JSON object, and each of its members becomes a map item, so tests can
    // compare records entry by entry.
    const Json parsed = Json::parse(r.out);
    for (auto& [k, v] : parsed.items()) out[k] = v;
    return out;
}

std::string zip_member(const std::string& archive, const std::string& name,
                       const std::string& password = "") {
    // unzip -p writes the member's data to standard output; -P is passed only for a nonempty
    // password.
    std::vector<std::string> argv = {"unzip", "-p"};
    if (!password.empty()) {
        argv.push_back("-P");
        argv.push_back(password);
    }
    argv.push_back(archive);
    argv.push_back(name);
    return run(argv).out;
}

// Info-ZIP's unzip has no AES, which entries added to AES archives use: with
// a password 7-Zip tests the whole archive (unzip too, for ZipCrypto).
void expect_peers_accept_zip(const std::string& archive, const std::string& password = "") {
    if (password.empty()) {
        auto u = run({"unzip", "-tq", archive});
        EXPECT_EQ(u.exit_code, 0) << u.out;
    }
    auto s = run({"7zz", "t", "-p" + password, archive});
    EXPECT_EQ(s.exit_code, 0) << s.out;
}

// A folder of sources: a.txt, b.bin, docs/x.txt, docs/y.txt.
void make_tree(const TempDir& t) {
    // Besides the src tree, this writes the two files the tests add: new/added.txt, and new/b.bin,
    // whose name matches src/b.bin so that adding it replaces that entry.
    write_file(t / "src/a.txt", std::string(5000, 'a') + "text compresses");
    std::string bin;
    for (int i = 0; i < 3000; ++i) bin.push_back(static_cast<char>((i * 7919) & 0xFF));
    write_file(t / "src/b.bin", bin);
    write_file(t / "src/docs/x.txt", "x file");
    write_file(t / "src/docs/y.txt", "y file");
    write_file(t / "new/added.txt", "added now");
    write_file(t / "new/b.bin", "b replaced");
}

// Two archives with different layouts get the same update. Their stored records then show that the
// renamed entry was copied rather than encoded again.
TEST(UpdateZip, AddsReplacesRemovesAndRenamesCopyingTheRestAsStored) {
    struct Maker {
        const char* what;
        std::vector<std::string> argv;
    };
    TempDir t;
    make_tree(t);
    const std::string zip_path = t / "a.zip";
    // In the first maker, zip writes to standard output and cat writes the file, so zip's output
    // is a pipe it cannot seek back on.
    const Maker makers[] = {
        // Streamed: every entry has a data descriptor.
        {"zip streamed", {"sh", "-c", "cd " + t / "src" + " && zip -qr - . | cat > " + zip_path}},
        // Python: no descriptors, stored and deflated entries, an archive comment.
        {"python",
         {"python3", "-c",
          "import zipfile,os,sys\n"
          "os.chdir(sys.argv[2])\n"
          "z=zipfile.ZipFile(sys.argv[1],'w')\n"
          "z.write('a.txt',compress_type=zipfile.ZIP_DEFLATED)\n"
          "z.write('b.bin')\n"
          "z.write('docs')\n"
          "z.write('docs/x.txt',compress_type=zipfile.ZIP_DEFLATED)\n"
          "z.write('docs/y.txt')\n"
          "z.comment=b'kept comment'\n"
          "z.close()\n",
          zip_path, t / "src"}},
    };
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        // Each maker starts with no file at the path, so nothing from the previous iteration
        // remains there.
        std::remove(zip_path.c_str());
        ASSERT_EQ(run(m.argv).exit_code, 0);
        const auto before = zip_raw(zip_path);
        ASSERT_TRUE(before.count("a.txt"));

        // The two sources have no "as", so they enter under their base names: added.txt is new,
        // and b.bin takes the place of the existing entry. Removing "docs" takes the folder and
        // everything under it, and a.txt is renamed to a name with non-ASCII characters.
        auto done = update({{"path", zip_path},
                            {"add", Json::array({{{"source", t / "new/added.txt"}},
                                                 {{"source", t / "new/b.bin"}}})},
                            {"remove", Json::array({"docs"})},
                            {"rename", {{"a.txt", "新/a.txt"}}}});
        ASSERT_EQ(done.value("ok", false), true) << done.dump();
        // Only the two added sources count as files here; the renamed, kept and removed entries do
        // not.
        EXPECT_EQ(done["stats"]["files"], 2);

        const auto after = zip_raw(zip_path);
        std::set<std::string> names;
        for (const auto& [k, v] : after) names.insert(k);
        // docs/, docs/x.txt and docs/y.txt are gone, and no other name appears.
        EXPECT_EQ(names, (std::set<std::string>{"新/a.txt", "b.bin", "added.txt"}));
        // The renamed entry's stored bytes are the original's.
        EXPECT_EQ(after.at("新/a.txt"), before.at("a.txt"));
        // b.bin's record differs because its data was replaced; the member check below confirms
        // the new contents.
        EXPECT_NE(after.at("b.bin"), before.at("b.bin"));
        EXPECT_EQ(zip_member(zip_path, "b.bin"), "b replaced");
        EXPECT_EQ(zip_member(zip_path, "added.txt"), "added now");
        EXPECT_EQ(zip_member(zip_path, "新/a.txt"), read_file(t / "src/a.txt"));
        expect_peers_accept_zip(zip_path);
        // Only the Python maker sets an archive comment, so only there is it checked for surviving
        // the rewrite.
        if (std::string(m.what) == "python") {
            auto c = run({"python3", "-c",
                          "import zipfile,sys;print(zipfile.ZipFile(sys.argv[1]).comment.decode())",
                          zip_path});
            EXPECT_EQ(c.out, "kept comment\n");
        }
        // Nothing private is left beside it.
        for (const auto& f : files_in(t.path()))
            EXPECT_EQ(f.find(".sorvik-"), std::string::npos) << f;
    }
}

// Runs once per cipher, each time on a 7-Zip archive holding a.txt and the docs folder, encrypted
// with the password "secret".
TEST(UpdateZip, EncryptedArchivesKeepTheirEncryptionAndCheckThePassword) {
    TempDir t;
    make_tree(t);
    for (const char* method : {"ZipCrypto", "AES256"}) {
        SCOPED_TRACE(method);
        const std::string zip_path = t / (std::string(method) + ".zip");
        ASSERT_EQ(run({"7zz", "a", "-tzip", "-psecret", std::string("-mem=") + method, zip_path,
                       t / "src/a.txt", t / "src/docs"})
                      .exit_code,
                  0);
        const std::string original = read_file(zip_path);
        const auto before = zip_raw(zip_path);

        // No password, a wrong one: nothing changes.
        const Json refusals[] = {nullptr, "wrong"};
        for (const auto& password : refusals) {
            Json args{{"path", zip_path},
                      {"add", Json::array({{{"source", t / "new/added.txt"}}})}};
            if (!password.is_null()) args["password"] = password;
            auto done = update(args);
            EXPECT_EQ(done.value("ok", true), false);
            EXPECT_EQ(done.value("error", ""), error_text(fail(ErrorCode::NeedsPassword)))
                << done.dump();
            EXPECT_EQ(read_file(zip_path), original);
        }

        // The added entry goes into the existing docs folder through "as", with the right
        // password.
        auto done = update(
            {{"path", zip_path},
             {"add", Json::array({{{"source", t / "new/added.txt"}, {"as", "docs/added.txt"}}})},
             {"password", "secret"}});
        ASSERT_EQ(done.value("ok", false), true) << done.dump();
        const auto after = zip_raw(zip_path);
        // Each entry that was already there keeps its CRC, sizes, method, flag and stored-bytes
        // hash. Its encrypted data was therefore copied, not decrypted and encrypted again.
        for (const auto& [name, raw] : before) EXPECT_EQ(after.at(name), raw) << name;
        ASSERT_TRUE(after.count("docs/added.txt"));
        EXPECT_EQ(after.at("docs/added.txt")[4], 1);  // encrypted
        // With the archive's own cipher: ZipCrypto keeps the real method,
        // WinZip AES says 99.
        const bool zipcrypto = std::string(method) == "ZipCrypto";
        EXPECT_EQ(after.at("docs/added.txt")[3], zipcrypto ? 8 : 99);
        // Only ZipCrypto entries can be read by Info-ZIP unzip, so the unzip test and member read
        // run only for that cipher; 7-Zip checks both ciphers below.
        if (zipcrypto) {
            auto u = run({"unzip", "-tq", "-P", "secret", zip_path});
            EXPECT_EQ(u.exit_code, 0) << u.out;
            EXPECT_EQ(zip_member(zip_path, "docs/added.txt", "secret"), "added now");
        }
        EXPECT_EQ(run({"7zz", "e", "-so", "-psecret", zip_path, "docs/added.txt"}).out,
                  "added now");
        expect_peers_accept_zip(zip_path, "secret");

        // Removing needs no password: entries are copied, not opened.
        done = update({{"path", zip_path}, {"remove", Json::array({"a.txt"})}});
        ASSERT_EQ(done.value("ok", false), true) << done.dump();
        expect_peers_accept_zip(zip_path, "secret");
    }
}

// Each refused request must leave the archive byte for byte as it was, and no other file may
// appear in the temporary folder.
TEST(UpdateZip, RefusalsLeaveTheOriginalAndNothingElse) {
    TempDir t;
    make_tree(t);
    const std::string zip_path = t / "a.zip";
    ASSERT_EQ(run({"sh", "-c", "cd " + t / "src" + " && zip -qr " + zip_path + " ."}).exit_code, 0);
    const std::string original = read_file(zip_path);
    // Each case pairs request arguments, without the "path" that the loop adds, with the exact
    // error expected. error_text turns that Error into the text compared against the answer.
    struct Case {
        Json args;
        Error error;
    } cases[] = {
        {{{"remove", Json::array({"nothing.txt"})}},
         fail(ErrorCode::EntryNotFound).with_entry("nothing.txt")},
        {{{"rename", {{"a.txt", "b.bin"}}}}, fail(ErrorCode::EntryExists).with_entry("b.bin")},
        {{{"rename", {{"a.txt", "../up.txt"}}}},
         fail(ErrorCode::UnsafePath).with_entry("../up.txt")},
        {{{"add", Json::array({{{"source", t / "new/added.txt"}, {"as", "docs"}}})}},
         fail(ErrorCode::EntryExists).with_entry("docs")},
        {{{"add", Json::array({{{"source", t / "missing"}}})}},
         fail(ErrorCode::NotFound).with_path(t / "missing")},
    };
    for (auto& c : cases) {
        c.args["path"] = zip_path;
        auto done = update(c.args);
        EXPECT_EQ(done.value("ok", true), false) << c.args.dump();
        EXPECT_EQ(done.value("error", ""), error_text(c.error)) << done.dump();
        EXPECT_EQ(read_file(zip_path), original);
    }
    // The set also holds "." and ".." because files_in reports them; anything else, such as a
    // temporary copy, fails this check.
    EXPECT_EQ(files_in(t.path()), (std::set<std::string>{".", "..", "a.zip", "src", "new"}));

    // The path is a plain text file, not an archive, so the update is refused. Only the refusal is
    // checked, not its text.
    auto rar = update({{"path", t / "src/a.txt"}, {"remove", Json::array({"x"})}});
    EXPECT_EQ(rar.value("ok", true), false);
}

// Each compression builds a tar with a symlink and a hard link, then applies an add, a remove and
// a rename. The test then checks the leading bytes, the listing order, the contents and both
// links.
TEST(UpdateTar, EveryCompressionRewrittenWithTheChanges) {
    TempDir t;
    make_tree(t);
    ASSERT_EQ(run({"ln", "-s", "a.txt", t / "src/link"}).exit_code, 0);
    // b.bin is named before hard.bin on the tar command line, so tar stores b.bin with its data
    // and hard.bin as a hard link to it.
    ASSERT_EQ(run({"ln", t / "src/b.bin", t / "src/hard.bin"}).exit_code, 0);
    struct Case {
        const char* name;
        const char* flag;
        const char* magic;
    } cases[] = {{"a.tar", "", "ustar"},
                 {"a.tar.gz", "-z", "\x1f\x8b"},
                 {"a.tar.xz", "-J",
                  "\xfd"
                  "7zXZ"},
                 {"a.tar.zst", "--zstd", "\x28\xb5\x2f\xfd"},
                 {"a.tar.bz2", "-j", "BZh"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = t / c.name;
        std::vector<std::string> argv = {"tar", "-C", t / "src", "-cf", archive};
        // The compression flag, when there is one, goes right after "tar", before -C and -cf.
        if (*c.flag) argv.insert(argv.begin() + 1, c.flag);
        // This order fixes the listing order checked below.
        argv.insert(argv.end(), {"a.txt", "b.bin", "hard.bin", "link", "docs"});
        ASSERT_EQ(run(argv).exit_code, 0);

        auto done = update(
            {{"path", archive},
             {"add", Json::array({{{"source", t / "new/added.txt"}, {"as", "docs/added.txt"}}})},
             {"remove", Json::array({"docs/x.txt"})},
             {"rename", {{"b.bin", "renamed.bin"}}}});
        ASSERT_EQ(done.value("ok", false), true) << done.dump();

        // The first 300 bytes cover both the compressed formats' leading bytes and offset 257 of a
        // plain tar's first header, where the ustar marker sits.
        const std::string head = read_file(archive).substr(0, 300);
        // A plain tar has no leading signature, so its marker is checked at offset 257. For the
        // others, rfind with start 0 can only match at the very beginning, which makes it a prefix
        // test.
        if (std::string(c.magic) == "ustar")
            EXPECT_EQ(head.substr(257, 5), "ustar");
        else
            EXPECT_EQ(head.rfind(c.magic, 0), 0u);
        const std::string out = t / (std::string("out-") + c.name);
        ASSERT_EQ(run({"mkdir", "-p", out}).exit_code, 0);
        auto x = run({"tar", "-C", out, "-xf", archive});
        ASSERT_EQ(x.exit_code, 0) << x.out;
        auto list = run({"tar", "-tf", archive});
        // Kept entries stay in their order, renamed.bin takes b.bin's place, docs/x.txt is gone,
        // and the added entry comes last.
        EXPECT_EQ(list.out,
                  "a.txt\nrenamed.bin\nhard.bin\nlink\ndocs/\ndocs/y.txt\ndocs/added.txt\n");
        EXPECT_EQ(read_file(out + "/a.txt"), read_file(t / "src/a.txt"));
        EXPECT_EQ(read_file(out + "/renamed.bin"), read_file(t / "src/b.bin"));
        EXPECT_EQ(read_file(out + "/hard.bin"), read_file(t / "src/b.bin"));
        EXPECT_EQ(read_file(out + "/docs/added.txt"), "added now");
        // The symlink must still point to the relative name a.txt.
        EXPECT_EQ(run({"readlink", out + "/link"}).out, "a.txt\n");
        // The hard link follows its renamed target.
        EXPECT_NE(run({"tar", "-tvf", archive}).out.find("hard.bin link to renamed.bin"),
                  std::string::npos);
    }
}

// make_plan is called directly on a fixed list of five entries. For each request, either the
// expected error code comes back, or one fate per entry whose keep flags must match the case's
// kept list, entry by entry.
TEST(UpdatePlan, NamesAndConflicts) {
    using update::ExistingEntry;
    // docsier.txt shares the prefix "docs" without being inside the folder, so it shows whether
    // matching works by path component.
    const std::vector<ExistingEntry> entries = {{"a.txt", false},
                                                {"docs/", true},
                                                {"docs/x.txt", false},
                                                {"docs/sub/y.txt", false},
                                                {"docsier.txt", false}};
    struct Case {
        UpdateRequest request;
        ErrorCode code;  // Unspecified: succeeds
        std::vector<bool> kept;
    };
    auto add = [](std::string name, bool dir = false) {
        UpdateSource s;
        s.name = std::move(name);
        s.is_dir = dir;
        return s;
    };
    auto removing = [](std::string name) {
        UpdateRequest r;
        r.remove = {std::move(name)};
        return r;
    };
    auto renaming = [](std::string from, std::string to) {
        UpdateRequest r;
        r.rename = {{std::move(from), std::move(to)}};
        return r;
    };
    auto adding = [](std::vector<UpdateSource> sources) {
        UpdateRequest r;
        r.add = std::move(sources);
        return r;
    };
    std::vector<Case> cases;
    // Removing the folder, with or without its slash, drops docs/ and both entries under it but
    // keeps a.txt and docsier.txt.
    cases.push_back({removing("docs"), ErrorCode::Unspecified, {1, 0, 0, 0, 1}});
    cases.push_back({removing("docs/"), ErrorCode::Unspecified, {1, 0, 0, 0, 1}});
    // "doc" is only a prefix of a name, not a name or a folder, so it matches nothing.
    cases.push_back({removing("doc"), ErrorCode::EntryNotFound, {}});
    cases.push_back({removing("/a.txt"), ErrorCode::UnsafePath, {}});
    cases.push_back({renaming("docs", "a.txt"), ErrorCode::EntryExists, {}});
    // A folder cannot be renamed into a path inside itself.
    cases.push_back({renaming("docs", "docs/inner"), ErrorCode::UnsafePath, {}});
    // Adding a file under an existing file's name replaces it: a.txt is not kept, and everything
    // else is.
    cases.push_back({adding({add("a.txt")}), ErrorCode::Unspecified, {0, 1, 1, 1, 1}});
    // A file may not replace a folder of the same name, and nothing may be added under a name that
    // is a file, as the next case shows.
    cases.push_back({adding({add("docs")}), ErrorCode::EntryExists, {}});
    cases.push_back({adding({add("a.txt/z")}), ErrorCode::EntryExists, {}});
    // Adding a folder that already exists keeps the existing docs/ entry, while the file
    // docs/x.txt is replaced.
    cases.push_back(
        {adding({add("docs", true), add("docs/x.txt")}), ErrorCode::Unspecified, {1, 1, 0, 1, 1}});
    for (const auto& c : cases) {
        auto plan = update::make_plan(entries, c.request);
        // Unspecified marks a case that must succeed.
        if (c.code != ErrorCode::Unspecified) {
            ASSERT_FALSE(plan.ok());
            EXPECT_EQ(plan.error().code, c.code);
            continue;
        }
        ASSERT_TRUE(plan.ok()) << plan.message();
        std::vector<bool> kept;
        for (const auto& f : plan->fates) kept.push_back(f.keep);
        EXPECT_EQ(kept, c.kept);
    }
    // A folder's rename takes its contents.
    UpdateRequest r;
    r.rename = {{"docs", "papers"}};
    auto plan = update::make_plan(entries, r);
    ASSERT_TRUE(plan.ok());
    // Index 3 is docs/sub/y.txt: renaming "docs" rewrites the prefix of every name under it,
    // however deep.
    EXPECT_EQ(plan->fates[3].new_name, "papers/sub/y.txt");
    // Index 4, docsier.txt, gets no new name even though its name starts with "docs".
    EXPECT_FALSE(plan->fates[4].new_name);
}

}  // namespace
}  // namespace sorvik
