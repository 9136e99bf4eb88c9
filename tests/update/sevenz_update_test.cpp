// 7z archives changed in place: blocks whose files all stay are copied byte
// for byte whatever their coders, the others packed again; 7-Zip tests the
// result clean and extracts the expected tree; a password is checked before
// anything is written; a cancel leaves the original as it was.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "engine/sevenz/sevenz_archive.h"
#include "engine/sevenzwrite/sevenz_writer.h"
#include "engine/update/update.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

// Every block's packed bytes (its packed streams joined), by block.
std::vector<std::string> packed_blocks(const std::string& archive, const Password& password = {}) {
    auto file = File::open_read(archive);
    EXPECT_TRUE(file.ok());
    // On failure an empty list is returned after the failed expectation, so the callers' loops
    // count no copied blocks.
    if (!file) return {};
    sevenz::KeyCache keys;
    auto a = sevenz::read_archive(*file, password, keys);
    EXPECT_TRUE(a.ok()) << a.message();
    if (!a) return {};
    // The whole file is held in memory so each packed stream can be cut out by its offset and
    // size.
    const std::string bytes = read_file(archive);
    std::vector<std::string> blocks;
    for (const auto& f : a->folders) {
        std::string b;
        // A folder's packed streams are consecutive from first_pack. For example, first_pack 2
        // with three inputs joins streams 2, 3 and 4, as a BCJ2 block has several.
        for (std::size_t k = 0; k < f.packed_in.size(); ++k)
            b += bytes.substr(a->pack_offsets[f.first_pack + k], a->pack_sizes[f.first_pack + k]);
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// Per path: the "Modified" and "Attributes" lines of 7-Zip's technical listing.
std::map<std::string, std::string> listing(const std::string& archive,
                                           const std::string& password = "") {
    // The technical listing gives a Path line before each item's properties; the password goes in
    // the same argument as -p.
    auto r = run({"7zz", "l", "-slt", "-p" + password, archive});
    std::map<std::string, std::string> out;
    std::string path;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 is a prefix test. Each Path line sets the key for the lines after
        // it, and lines before the first Path go under the empty key.
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line.rfind("Modified = ", 0) == 0 || line.rfind("Attributes = ", 0) == 0)
            out[path] += line + ";";
    }
    return out;
}

// Collects the names in dir containing .sorvik-. The tests require this set to be empty after
// every update, whether it succeeded, failed or was cancelled.
std::set<std::string> private_files(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (auto* e = readdir(d))
            if (std::string(e->d_name).find(".sorvik-") != std::string::npos) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Puts the arguments in update_archive's order. By default there is no cancel and no reporter.
TaskOutcome change(const std::string& archive, const UpdateRequest& r,
                   const CancelFlag& cancel = {}, const ProgressReporter& reporter = {}) {
    return update_archive(archive, r, reporter, cancel);
}

// src/: text files in a few folders, a small x86-64 executable, an empty
// file and an empty folder; new/: what is added.
void make_tree(const TempDir& t) {
    write_file(t / "src/a.txt", std::string(5000, 'a') + "text compresses");
    std::string bin;
    for (int i = 0; i < 3000; ++i) bin.push_back(static_cast<char>((i * 7919) & 0xFF));
    write_file(t / "src/b.bin", bin);
    write_file(t / "src/c.txt", "c file, alone");
    write_file(t / "src/docs/x.txt", "x file");
    write_file(t / "src/docs/y.txt", "y file");
    write_file(t / "src/docs/sub/z.txt", "z file deep");
    write_file(t / "src/empty.txt", "");
    ASSERT_EQ(run({"mkdir", "-p", t / "src/emptydir"}).exit_code, 0);
    // A copy of /bin/true gives real machine code, so the BCJ and BCJ2 makers apply their filter
    // to prog.
    ASSERT_EQ(run({"cp", "/bin/true", t / "src/prog"}).exit_code, 0);
    write_file(t / "new/added.txt", "added now");
    // This has the same name as src/b.bin, so adding it at the root replaces that entry.
    write_file(t / "new/b.bin", "b replaced");
}

// Removes docs/x.txt, renames docs to papers, adds added.txt and replaces
// b.bin; `expected` gets the tree 7-Zip must extract.
UpdateRequest the_change(const TempDir& t, const std::string& expected) {
    // cp -a keeps the times and modes, so the diff against 7-Zip's extraction also covers
    // metadata. The shell then applies the same change by hand.
    EXPECT_EQ(run({"cp", "-a", t / "src", expected}).exit_code, 0);
    EXPECT_EQ(
        run({"sh", "-c",
             "cd '" + expected +
                 "' && rm docs/x.txt && mv docs papers && cp ../new/added.txt ../new/b.bin ."})
            .exit_code,
        0);
    UpdateRequest r;
    // The removal names the old path docs/x.txt, not its path after the rename.
    r.remove = {"docs/x.txt"};
    r.rename = {{"docs", "papers"}};
    for (const char* name : {"added.txt", "b.bin"}) {
        UpdateSource s;
        s.name = name;
        s.path = t / ("new/" + std::string(name));
        // The size is taken from the file's current contents.
        s.size = read_file(s.path).size();
        r.add.push_back(s);
    }
    return r;
}

// A 7z made by the writer itself, with blocks of a few kilobytes.
void sorvik_archive(const TempDir& t, const std::string& archive) {
    SevenZipWriteSettings settings;
    // Small blocks spread the eight files over several blocks, so some hold only files the change
    // leaves alone and can be copied whole.
    settings.solid_block = 4096;
    auto w = SevenZipWriter::create(archive, settings);
    ASSERT_TRUE(w.ok());
    (*w)->add_directory("docs", sevenz_times_of(t / "src/docs"));
    (*w)->add_directory("docs/sub", sevenz_times_of(t / "src/docs/sub"));
    (*w)->add_directory("emptydir", sevenz_times_of(t / "src/emptydir"));
    std::vector<SevenZipSolidFile> files;
    for (const char* name : {"a.txt", "b.bin", "c.txt", "docs/x.txt", "docs/y.txt",
                             "docs/sub/z.txt", "empty.txt", "prog"}) {
        SevenZipSolidFile f;
        f.name = name;
        f.path = t / ("src/" + std::string(name));
        f.size = read_file(f.path).size();
        f.times = sevenz_times_of(f.path);
        // 0x20 is the archive attribute and 0x8000 marks a Unix mode in the high 16 bits. For
        // prog, 0100755 is 0x81ED, giving 0x81ED8020; the other files get 0644.
        f.attributes = 0x8020u | ((name == std::string("prog") ? 0100755u : 0100644u) << 16);
        files.push_back(f);
    }
    ASSERT_TRUE((*w)->add_solid(files, {}).ok());
    ASSERT_TRUE((*w)->finish().ok());
}

TEST(UpdateSevenZip, CopiesUntouchedBlocksAndRepacksTheRest) {
    TempDir t;
    make_tree(t);
    struct Maker {
        const char* what;
        std::vector<std::string> switches;  // 7zz a; none: Sorvik's writer
        std::size_t min_copied;             // blocks at least that must be copied
        std::string password;
    } makers[] = {
        {"solid", {"-ms=on"}, 0, ""},
        {"two files a block", {"-ms=2f"}, 2, ""},
        {"a block per extension", {"-ms=e"}, 2, ""},
        {"BCJ", {"-ms=e", "-mf=BCJ"}, 2, ""},
        {"BCJ2", {"-ms=e", "-mf=BCJ2"}, 2, ""},
        {"PPMd", {"-ms=2f", "-m0=PPMd"}, 2, ""},
        {"Sorvik", {}, 2, ""},
        {"encrypted names", {"-ms=2f", "-psecret", "-mhe=on"}, 2, "secret"},
    };
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        const std::string archive = t / (std::string(m.what) + ".7z");
        // An empty switch list means the archive comes from Sorvik's own writer.
        if (m.switches.empty()) {
            sorvik_archive(t, archive);
        } else {
            // The archive is made from inside src, so its paths are relative, such as a.txt rather
            // than src/a.txt. The switches are appended to the single shell command.
            std::vector<std::string> argv = {"sh", "-c", "cd " + t / "src" + " && 7zz a -bd -bso0"};
            for (const auto& s : m.switches) argv.back() += " " + s;
            argv.back() += " '" + archive + "' .";
            ASSERT_EQ(run(argv).exit_code, 0);
        }
        const Password pw = m.password.empty() ? Password() : Password(m.password);
        const auto blocks_before = packed_blocks(archive, pw);
        const auto listed_before = listing(archive, m.password);
        ASSERT_TRUE(listed_before.count("prog"));
        // switches[1] is -mf=BCJ or -mf=BCJ2, and substr(4) leaves the filter name to find in
        // prog's listing. This proves the filter was really used.
        if (std::string(m.what).rfind("BCJ", 0) == 0) {
            auto method = run({"7zz", "l", "-slt", archive, "prog"}).out;
            EXPECT_NE(method.find(m.switches[1].substr(4)), std::string::npos) << method;
        }

        const std::string expected = t / (std::string("expected ") + m.what);
        UpdateRequest r = the_change(t, expected);
        r.password = pw;
        auto done = change(archive, r);
        ASSERT_TRUE(done.ok()) << done.message() << " " << done.error().detail;
        // The two added files are counted: added.txt and the replacement b.bin.
        EXPECT_EQ(done->files, 2u);

        auto tested = run({"7zz", "t", "-p" + m.password, archive});
        EXPECT_EQ(tested.exit_code, 0) << tested.out;
        const std::string out = t / (std::string("out ") + m.what);
        ASSERT_EQ(run({"7zz", "x", "-bd", "-p" + m.password, "-o" + out, archive}).exit_code, 0);
        auto diff = run({"diff", "-r", expected, out});
        EXPECT_EQ(diff.exit_code, 0) << diff.out;

        // Blocks whose files all stayed are in the new file byte for byte.
        const std::string now = read_file(archive);
        std::size_t copied = 0;
        // An old block counts as copied when its exact bytes occur anywhere in the new file.
        for (const auto& b : blocks_before) copied += now.find(b) != std::string::npos;
        EXPECT_GE(copied, m.min_copied);
        // The new archive must have at least as many blocks as were found copied.
        EXPECT_GE(packed_blocks(archive, pw).size(), copied);

        // Times and attributes follow the entries, renamed or not.
        const auto listed_after = listing(archive, m.password);
        EXPECT_EQ(listed_after.at("a.txt"), listed_before.at("a.txt"));
        EXPECT_EQ(listed_after.at("prog"), listed_before.at("prog"));
        // z.txt is looked up under its new path and compared with its properties under the old
        // one.
        EXPECT_EQ(listed_after.at("papers/sub/z.txt"), listed_before.at("docs/sub/z.txt"));
        EXPECT_EQ(listed_after.at("emptydir"), listed_before.at("emptydir"));
        if (!m.password.empty()) {
            // The names stay hidden.
            EXPECT_NE(run({"7zz", "l", "-pnot-it", archive}).exit_code, 0);
        }
        EXPECT_TRUE(private_files(t.path()).empty());
    }
}

TEST(UpdateSevenZip, PasswordIsCheckedBeforeAnythingIsWritten) {
    TempDir t;
    make_tree(t);
    for (const char* he : {"-mhe=off", "-mhe=on"}) {
        SCOPED_TRACE(he);
        const std::string archive = t / (std::string(he) + ".7z");
        ASSERT_EQ(run({"sh", "-c",
                       "cd " + t / "src" + " && 7zz a -bd -bso0 -ms=2f -psecret " + he + " '" +
                           archive + "' ."})
                      .exit_code,
                  0);
        const std::string original = read_file(archive);
        UpdateRequest add;
        UpdateSource s;
        s.name = "added.txt";
        s.path = t / "new/added.txt";
        add.add = {s};
        // The add request has no block to decode, yet it must still be refused without the right
        // password.
        UpdateRequest remove;  // docs/x.txt shares its block: it must be decoded
        remove.remove = {"docs/x.txt"};
        for (const UpdateRequest* r : std::vector<const UpdateRequest*>{&add, &remove}) {
            for (const Password& pw : std::vector<Password>{Password(), Password("wrong")}) {
                UpdateRequest req = *r;
                req.password = pw;
                auto done = change(archive, req);
                ASSERT_FALSE(done.ok());
                // A non-empty Password tests true: a wrong one must give WrongPassword and a
                // missing one NeedsPassword. In both cases the file must stay byte for byte as
                // before.
                EXPECT_EQ(done.error().code,
                          pw ? ErrorCode::WrongPassword : ErrorCode::NeedsPassword);
                EXPECT_EQ(read_file(archive), original);
            }
        }
        EXPECT_TRUE(private_files(t.path()).empty());
    }
    // Removing a whole block needs no password when the names are in the clear.
    const std::string archive = t / "per-file.7z";
    // With -ms=off each file is its own block and the names are not encrypted.
    ASSERT_EQ(run({"sh", "-c",
                   "cd " + t / "src" + " && 7zz a -bd -bso0 -ms=off -psecret '" + archive + "' ."})
                  .exit_code,
              0);
    UpdateRequest r;
    r.remove = {"a.txt"};
    // No password is given: dropping a.txt's whole block needs no decoding, and the result must
    // still test clean with the real password.
    auto done = change(archive, r);
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(run({"7zz", "t", "-psecret", archive}).exit_code, 0);
}

// A differential archive's anti-item (a file to delete when applied) has no
// meaning this program keeps: refused, naming it.
TEST(UpdateSevenZip, AntiItemsAreRefused) {
    TempDir t;
    write_file(t / "src/a.txt", "a");
    write_file(t / "src/b.txt", "b");
    // diff.7z records the changes since base.7z, so the removed src/b.txt appears in it as an
    // anti-item.
    ASSERT_EQ(run({"sh", "-c",
                   "cd " + t.path() +
                       " && 7zz a -bso0 base.7z src && rm src/b.txt && 7zz u -bso0 base.7z -u- "
                       "'-up0q3r2x2y2z0w2!diff.7z' src"})
                  .exit_code,
              0);
    const std::string diff = t / "diff.7z";
    const std::string original = read_file(diff);
    UpdateRequest r;
    // The rename covers the anti-item's path, and the error must name that entry.
    r.rename = {{"src", "dst"}};
    auto done = change(diff, r);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, ErrorCode::UnsupportedFeature);
    EXPECT_EQ(done.error().entry, "src/b.txt");
    EXPECT_EQ(read_file(diff), original);
}

TEST(UpdateSevenZip, CancelLeavesTheOriginal) {
    TempDir t;
    // Blocks of 4 MiB of poorly compressible data: the copy reports progress.
    std::string data;
    std::uint32_t x = 1;
    // 24 << 20 bytes, each kept to 6 bits, compress poorly. The six 4 MiB files thus stay large in
    // their own blocks, and copying them takes long enough to report progress.
    for (int i = 0; i < (24 << 20); ++i) {
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<char>((x >> 16) & 0x3F));
    }
    for (int k = 0; k < 6; ++k)
        write_file(t / ("src/f" + std::to_string(k)), data.substr(k * (4 << 20), 4 << 20));
    write_file(t / "new.txt", "new");
    const std::string archive = t / "big.7z";
    ASSERT_EQ(
        run({"sh", "-c", "cd " + t / "src" + " && 7zz a -bd -bso0 -mx1 -ms=1f '" + archive + "' ."})
            .exit_code,
        0);
    const std::string original = read_file(archive);
    UpdateRequest r;
    r.remove = {"f0"};
    UpdateSource s;
    s.name = "new.txt";
    s.path = t / "new.txt";
    r.add = {s};
    CancelFlag cancel;
    bool mid_way = false;
    // The cancel is raised at the first report with bytes done. mid_way proves the cancel came
    // during the work, not before it started.
    auto done = change(archive, r, cancel, [&](const TaskProgress& p) {
        if (p.processed_bytes > 0) {
            mid_way = true;
            cancel.set();
        }
    });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(mid_way);
    EXPECT_EQ(read_file(archive), original);
    EXPECT_TRUE(private_files(t.path()).empty());
}

}  // namespace
}  // namespace sorvik
