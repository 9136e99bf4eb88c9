// The tar-family reader through open_reader: tar archives inside every
// stream format, single compressed files, multi-member streams, links, bad
// input, cancellation, and extraction end to end through sorvik-cli rpc.
#include <gtest/gtest.h>

#include "engine/detect/detect.h"
#include "core/texts/error_texts.h"
#include "engine/extract/extract_driver.h"
#include "test_support.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
    sorvik::ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    auto outcome = sorvik::extract_entries(reader, options, reporter, cancel);
    sorvik::put_words(outcome);  // the words the core hands on
    return outcome;
}

namespace sorvik {
namespace {

using test::TempDir;

struct Recorder {
    std::vector<TaskProgress> reports;
    ProgressReporter reporter() {
        return [this](const TaskProgress& p) { reports.push_back(p); };
    }
};

ReaderPtr open(const std::string& path) {
    auto r = open_reader(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(*r) : nullptr;
}

void sh(const std::string& script) {
    auto r = test::run({"sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.out;
}

// Writes a tar with Python's tarfile: dir/, dir/a, a symbolic link dir/l, a
// hard link dir/h to dir/a, and macOS metadata.
const char* kLinkTree = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w' + sys.argv[2]) as t:
    def add(name, data=None, **kw):
        info = tarfile.TarInfo(name)
        info.mtime = 1700000000
        for k, v in kw.items(): setattr(info, k, v)
        if data is not None: info.size = len(data)
        t.addfile(info, io.BytesIO(data) if data is not None else None)
    add('dir/', type=tarfile.DIRTYPE)
    add('dir/a', b'alpha' * 1000)
    add('dir/l', type=tarfile.SYMTYPE, linkname='a')
    add('dir/h', type=tarfile.LNKTYPE, linkname='dir/a')
    add('__MACOSX/._a', b'junk')
    add('dir/.DS_Store', b'junk')
)";

class Tar : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(Tar, ListsAndExtractsEveryStreamFormat) {
    struct Case {
        const char* file;
        const char* mode;
        ArchiveFormat format;
    };
    for (const Case& c :
         {Case{"x.tar", "", ArchiveFormat::Tar}, Case{"x.tar.gz", ":gz", ArchiveFormat::Gzip},
          Case{"x.tbz2", ":bz2", ArchiveFormat::Bzip2}, Case{"x.txz", ":xz", ArchiveFormat::Xz}}) {
        SCOPED_TRACE(c.file);
        test::python(kLinkTree, {tmp / c.file, c.mode});
        auto reader = open(tmp / c.file);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->format(), c.format);
        auto list = reader->list();
        ASSERT_TRUE(list.ok()) << list.message();
        std::vector<std::string> names;
        for (const auto& e : *list) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"dir/", "dir/a", "dir/l", "dir/h"}));
        EXPECT_TRUE((*list)[0].is_dir);
        EXPECT_EQ((*list)[1].size, 5000u);
        EXPECT_EQ((*list)[1].compressed_size, 0u);
        EXPECT_EQ((*list)[1].modified, std::optional<std::uint64_t>(1700000000));

        const std::string out = tmp / (std::string("out-") + c.file);
        Recorder rec;
        auto stats = extract_with(*reader, out, std::nullopt, std::nullopt, rec.reporter(), {});
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_EQ(stats->files, 3u);
        EXPECT_EQ(stats->dirs, 1u);
        EXPECT_EQ(stats->bytes, 5000u);
        std::string alpha;
        for (int i = 0; i < 1000; ++i) alpha += "alpha";
        EXPECT_EQ(test::read_file(out + "/dir/a"), alpha);
        EXPECT_EQ(test::read_file(out + "/dir/l"), alpha) << "symbolic links are links";
        EXPECT_EQ(test::read_file(out + "/dir/h"), alpha)
            << "a hard link to a file written earlier is linked to it";
        EXPECT_FALSE(test::exists(out + "/__MACOSX"));
        EXPECT_FALSE(test::exists(out + "/dir/.DS_Store"));
        // Compressed streams are decoded once: their totals are not known.
        const bool totals = c.format == ArchiveFormat::Tar;
        ASSERT_EQ(rec.reports.size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rec.reports[i].files_done, i);
            EXPECT_EQ(rec.reports[i].files_total, totals ? 3u : 0u);
            EXPECT_EQ(rec.reports[i].total_bytes, totals ? 5000u : 0u);
        }
        EXPECT_EQ(rec.reports[0].current_file, "dir/a");
    }
}

TEST_F(Tar, PeerArchiversAndSelection) {
    test::write_file(tmp / "src/top/docs/a.txt", "a");
    test::write_file(tmp / "src/top/docs2/b.txt", "b");
    test::write_file(tmp / "src/top/\xE6\x96\x87\xE4\xBB\xB6.txt", "unicode");
    test::write_file(tmp / "src/top/" + std::string(150, 'n') + ".txt", "long name");
    sh("cd " + tmp / "src" +
       " && tar --format=gnu -cjf ../gnu.tar.bz2 top && bsdtar --format=pax " +
       "-cJf ../pax.tar.xz top && tar --format=ustar -cf - top/docs top/docs2 | pbzip2 -c > " +
       "../ustar.tar.bz2");
    for (const char* file : {"gnu.tar.bz2", "pax.tar.xz"}) {
        SCOPED_TRACE(file);
        auto reader = open(tmp / file);
        ASSERT_TRUE(reader);
        const std::string out = tmp / (std::string("o-") + file);
        auto stats = extract_with(*reader, out, std::nullopt, std::nullopt, {}, {});
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_EQ(stats->files, 4u);
        EXPECT_EQ(test::read_file(out + "/top/\xE6\x96\x87\xE4\xBB\xB6.txt"), "unicode");
        EXPECT_EQ(test::read_file(out + "/top/" + std::string(150, 'n') + ".txt"), "long name");
    }
    auto reader = open(tmp / "ustar.tar.bz2");
    ASSERT_TRUE(reader);
    Recorder rec;
    auto stats = extract_with(*reader, tmp / "sel", std::nullopt,
                              std::vector<std::string>{"top/docs/"}, rec.reporter(), {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(test::read_file(tmp / "sel/top/docs/a.txt"), "a");
    EXPECT_FALSE(test::exists(tmp / "sel/top/docs2"));
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].files_total, 0u);  // decoded once: not counted in advance
}

TEST_F(Tar, SingleCompressedFiles) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    test::write_file(tmp / "notes.txt", text);
    test::write_file(tmp / "tiny", "short");
    sh("cd " + tmp.path() +
       " && gzip -c notes.txt > notes.txt.gz && gzip -c tiny > tiny.gz"
       " && gzip -c notes.txt > x.tgz"
       // Several members / streams, decoded to the end as gzip -d and co. do.
       " && (gzip -c notes.txt; gzip -c tiny) > two.gz"
       " && pbzip2 -c -b1 notes.txt > multi.bz2 && (cat multi.bz2; bzip2 -c tiny) > multi2.bz2"
       " && (xz -c notes.txt; xz -c tiny) > two.xz"
       // Several blocks, decoded on several threads.
       " && xz -T2 --block-size=20000 -c notes.txt > blocks.xz");
    struct Case {
        const char* file;
        const char* name;
        std::string content;
    };
    for (const Case& c :
         {Case{"notes.txt.gz", "notes.txt", text}, Case{"tiny.gz", "tiny", "short"},
          Case{"x.tgz", "x", text}, Case{"two.gz", "two", text + "short"},
          Case{"multi2.bz2", "multi2", text + "short"}, Case{"two.xz", "two", text + "short"},
          Case{"blocks.xz", "blocks", text}}) {
        SCOPED_TRACE(c.file);
        auto reader = open(tmp / c.file);
        ASSERT_TRUE(reader);
        auto list = reader->list();
        ASSERT_TRUE(list.ok()) << list.message();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].name, c.name);
        EXPECT_EQ((*list)[0].size, 0u);
        EXPECT_EQ((*list)[0].compressed_size, test::read_file(tmp / c.file).size());
        Recorder rec;
        const std::string out = tmp / (std::string("o-") + c.file);
        auto stats = extract_with(*reader, out, std::nullopt, std::vector<std::string>{"ignored"},
                                  rec.reporter(), {});
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_EQ(stats->files, 1u);
        EXPECT_EQ(stats->bytes, c.content.size());
        EXPECT_EQ(test::read_file(out + "/" + c.name), c.content);
        ASSERT_EQ(rec.reports.size(), 1u);
        EXPECT_EQ(rec.reports[0].files_total, 0u);
        EXPECT_EQ(rec.reports[0].total_bytes, 0u);
    }
}

TEST_F(Tar, SingleStreamNeverReplacesTheArchive) {
    test::write_file(tmp / "data.txt", "content");
    sh("cd " + tmp.path() + " && gzip -c data.txt > noext");
    auto reader = open(tmp / "noext");
    ASSERT_TRUE(reader);
    auto stats = extract_with(*reader, tmp.path(), std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(stats.ok());
    EXPECT_NE(test::read_file(tmp / "noext").size(), 0u);
}

TEST_F(Tar, UnsafeNamesFailTheirEntry) {
    const char* script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz') as t:
    for name in sys.argv[2:]:
        info = tarfile.TarInfo(name); info.size = 2
        t.addfile(info, io.BytesIO(b'hi'))
)";
    struct Case {
        std::vector<std::string> names;
        std::string message;
    };
    for (const Case& c : {Case{{"ok.txt", "../x"}, "包内含非法路径(已拦截,防路径穿越): ../x"},
                          Case{{"a/../../x"}, "包内含非法路径(已拦截,防路径穿越): a/../../x"}}) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {tmp / "u.tar.gz"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        test::python(script, args);
        auto reader = open(tmp / "u.tar.gz");
        ASSERT_TRUE(reader);
        auto list = reader->list();
        ASSERT_TRUE(list.ok()) << list.message();
        EXPECT_EQ(list->back().name, c.names.back());
        auto stats = extract_with(*reader, tmp / "d/out", std::nullopt, std::nullopt, {}, {});
        ASSERT_FALSE(stats.ok());
        EXPECT_NE(stats.message().find(c.message), std::string::npos) << stats.message();
        EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName);
        EXPECT_FALSE(test::exists(tmp / "d/x"));
    }
    // Absolute names are written inside the destination.
    test::python(script, {tmp / "abs.tar.gz", "/etc/abs.txt"});
    auto stats =
        extract_with(*open(tmp / "abs.tar.gz"), tmp / "abs", std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "abs/etc/abs.txt"), "hi");
}

TEST_F(Tar, BadInputGivesMessages) {
    test::python(kLinkTree, {tmp / "x.tar.gz", ":gz"});
    test::python(kLinkTree, {tmp / "x.tar", ""});
    test::python(kLinkTree, {tmp / "x.tar.xz", ":xz"});
    const std::string gz = test::read_file(tmp / "x.tar.gz");
    const std::string tar = test::read_file(tmp / "x.tar");
    const std::string xz = test::read_file(tmp / "x.tar.xz");
    std::string damaged = tar;
    damaged[0] = '\x01';
    damaged[148] = 'Z';  // breaks the header checksum
    struct Case {
        const char* file;
        std::string bytes;
    };
    for (const Case& c :
         {Case{"cut.tar.gz", gz.substr(0, gz.size() / 2)}, Case{"cut2.tar.gz", gz.substr(0, 30)},
          Case{"cut.tar", tar.substr(0, 1200)}, Case{"cut.tar.xz", xz.substr(0, xz.size() - 30)},
          Case{"bad.tar", damaged}, Case{"garbage.gz", "\x1F\x8B" + std::string(400, '\x42')},
          Case{"garbage.xz", std::string("\xFD"
                                         "7zXZ\0",
                                         6) +
                                 std::string(400, 'q')}}) {
        SCOPED_TRACE(c.file);
        test::write_file(tmp / c.file, c.bytes);
        auto reader = open(tmp / c.file);
        ASSERT_TRUE(reader);
        auto stats = extract_with(*reader, tmp / "out", std::nullopt, std::nullopt, {}, {});
        ASSERT_FALSE(stats.ok());
        EXPECT_FALSE(stats.message().empty());
    }
    // Short text named .tar is not taken for a tar at all.
    test::write_file(tmp / "text.tar", std::string(100, 'A'));
    auto text = open_reader(tmp / "text.tar");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.message(), "无法识别的压缩格式(支持 ZIP/7Z/RAR/TAR/GZ/BZ2/XZ/ZST)");
    auto list = open(tmp / "bad.tar")->list();
    ASSERT_FALSE(list.ok());
    EXPECT_FALSE(list.message().empty());
}

TEST_F(Tar, Cancellation) {
    sh("head -c 3000000 /dev/urandom > " + tmp / "big && gzip -c " + tmp / "big > " +
       tmp / "big.gz");
    test::python(kLinkTree, {tmp / "x.tar.gz", ":gz"});
    {  // Set before the first entry: nothing is written.
        CancelFlag cancel;
        cancel.set();
        auto stats = extract_with(*open(tmp / "x.tar.gz"), tmp / "o1", std::nullopt, std::nullopt,
                                  {}, cancel);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.message(), "已取消");
        EXPECT_FALSE(test::exists(tmp / "o1/dir/a"));
    }
    {  // During a large single stream: stops within a chunk, the part is removed.
        CancelFlag cancel;
        auto stats = extract_with(
            *open(tmp / "big.gz"), tmp / "o2", std::nullopt, std::nullopt,
            [&](const TaskProgress&) { cancel.set(); }, cancel);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.message(), "已取消");
        EXPECT_FALSE(test::exists(tmp / "o2/big"));
    }
}

TEST_F(Tar, ExtractsThroughRpc) {
    std::string cli = test::binary_dir() + "/sorvik-cli";
    if (!test::exists(cli)) GTEST_SKIP() << "sorvik-cli is not built";
    test::python(kLinkTree, {tmp / "x.tar.gz", ":gz"});
    std::string in = R"({"id":1,"cmd":"open_archive","args":{"path":")" + tmp / "x.tar.gz" +
                     "\"}}\n" + R"({"id":2,"cmd":"extract_archive","args":{"path":")" +
                     tmp / "x.tar.gz" + R"(","dest":")" + tmp / "out" + "\"}}\n";
    auto r = test::run({cli, "rpc"}, in);
    EXPECT_NE(r.out.find(R"("format":"GZIP")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("event":"task-done")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("files":3)"), std::string::npos) << r.out;
    // Decoded once: progress starts with unknown totals.
    EXPECT_NE(r.out.find(R"("filesTotal":0)"), std::string::npos) << r.out;
    EXPECT_TRUE(test::exists(tmp / "out/dir/h"));
}

}  // namespace
}  // namespace sorvik
