// The tar-family reader through open_reader: tar archives inside every
// stream format, single compressed files, multi-member streams, links, bad
// input, cancellation, and extraction end to end through sorvik-cli rpc.
#include <gtest/gtest.h>

#include <map>

#include "core/texts/error_texts.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "test_support.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
    // Only the destination, password and selection are set; every other extraction option keeps
    // its default.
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

// Collects each progress report in the order the driver makes it. The reporter lambda captures
// this, so the Recorder must outlive every use of the reporter it hands out.
struct Recorder {
    std::vector<TaskProgress> reports;
    ProgressReporter reporter() {
        return [this](const TaskProgress& p) { reports.push_back(p); };
    }
};

// On failure the test is marked failed and nullptr is returned, so callers ASSERT on the pointer
// before using it.
ReaderPtr open(const std::string& path) {
    auto r = open_reader(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(*r) : nullptr;
}

// Goes through sh -c so that pipes, redirection and && chains work. The ASSERT inside this void
// helper returns only from the helper, not from the calling test.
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

// Each test gets its own temporary folder, removed with its contents when the test ends.
class Tar : public ::testing::Test {
protected:
    TempDir tmp;
};

// Each case writes kLinkTree with tarfile's mode suffix: empty for plain tar, or a compressor. The
// list shows only the four real entries, because the macOS metadata entries are left out of the
// listing.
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
        // dir/a holds alpha written 1000 times: 5 bytes times 1000 gives 5000.
        EXPECT_EQ((*list)[1].size, 5000u);
        // Tar entries have no separate compressed size, so it reads 0 even inside a compressed
        // stream.
        EXPECT_EQ((*list)[1].compressed_size, 0u);
        EXPECT_EQ((*list)[1].modified, std::optional<std::uint64_t>(1700000000));

        const std::string out = tmp / (std::string("out-") + c.file);
        Recorder rec;
        auto stats = extract_with(*reader, out, std::nullopt, std::nullopt, rec.reporter(), {});
        ASSERT_TRUE(stats.ok()) << stats.message();
        // Three files are counted: the regular file, the symbolic link and the hard link. Only
        // dir/a carries data, so bytes is 5000 rather than three times that.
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
        // One report comes per file entry, made before that entry is written, so files_done runs
        // 0, 1, 2. The directory dir/ gets no report, which is why reports[0] names dir/a.
        ASSERT_EQ(rec.reports.size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rec.reports[i].files_done, i);
            EXPECT_EQ(rec.reports[i].files_total, totals ? 3u : 0u);
            EXPECT_EQ(rec.reports[i].total_bytes, totals ? 5000u : 0u);
        }
        EXPECT_EQ(rec.reports[0].current_file, "dir/a");
    }
}

// GNU tar and bsdtar each store the 150-character name in their own long-name form, and the ustar
// archive is recompressed with pbzip2. Each of the first two archives yields 4 files.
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
    // Selecting the folder name top/docs/ takes only the entries under it, so a.txt is written,
    // docs2 is skipped, and only one progress report is made.
    auto stats = extract_with(*reader, tmp / "sel", std::nullopt,
                              std::vector<std::string>{"top/docs/"}, rec.reporter(), {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(test::read_file(tmp / "sel/top/docs/a.txt"), "a");
    EXPECT_FALSE(test::exists(tmp / "sel/top/docs2"));
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].files_total, 0u);  // decoded once: not counted in advance
}

// The entry name is the file name with its last suffix removed: notes.txt.gz gives notes.txt,
// x.tgz gives x, two.gz gives two. The size is 0 because it is unknown before decoding.
// compressed_size is the whole file size.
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
    // Concatenated members or streams are decoded to the end, so two.gz, multi2.bz2 and two.xz
    // each yield the notes text followed by short.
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
        // The selection {"ignored"} matches no name, yet the single entry is still extracted, so a
        // selection does not filter a single compressed file.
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

// The gzip stream has no suffix to strip. Extracting into the folder that holds it must fail and
// leave the archive's bytes in place.
TEST_F(Tar, SingleStreamNeverReplacesTheArchive) {
    test::write_file(tmp / "data.txt", "content");
    sh("cd " + tmp.path() + " && gzip -c data.txt > noext");
    auto reader = open(tmp / "noext");
    ASSERT_TRUE(reader);
    auto stats = extract_with(*reader, tmp.path(), std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(stats.ok());
    EXPECT_NE(test::read_file(tmp / "noext").size(), 0u);
}

// The destination is d/out, so both ../x and a/../../x would resolve to d/x. The checks confirm
// that file never appears. In the first case ok.txt comes first, so the failure belongs to the
// later entry. The listing still shows the unsafe name unchanged, and the message names it.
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
    // The name /etc/abs.txt is written as abs/etc/abs.txt, below the destination.
    auto stats =
        extract_with(*open(tmp / "abs.tar.gz"), tmp / "abs", std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "abs/etc/abs.txt"), "hi");
}

// Each damaged input still opens, but extraction must fail with a message that is not empty. The
// inputs are truncated streams, a tar whose first header is broken, and a valid gzip or xz magic
// followed by filler that cannot decode.
TEST_F(Tar, BadInputGivesMessages) {
    test::python(kLinkTree, {tmp / "x.tar.gz", ":gz"});
    test::python(kLinkTree, {tmp / "x.tar", ""});
    test::python(kLinkTree, {tmp / "x.tar.xz", ":xz"});
    const std::string gz = test::read_file(tmp / "x.tar.gz");
    const std::string tar = test::read_file(tmp / "x.tar");
    const std::string xz = test::read_file(tmp / "x.tar.xz");
    // Changing the first name byte alone would leave a header that only looks renamed; the later
    // change makes the damage certain to be caught.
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
    // A hundred bytes is shorter than one 512-byte tar header, so detection rejects the file with
    // UnknownFormat instead of returning a reader.
    auto text = open_reader(tmp / "text.tar");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().code, ErrorCode::UnknownFormat);
    // The broken header also makes list fail, whereas the cut streams above list fine and fail
    // only on extraction.
    auto list = open(tmp / "bad.tar")->list();
    ASSERT_FALSE(list.ok());
    EXPECT_FALSE(list.message().empty());
}

TEST_F(Tar, Cancellation) {
    // Three million random bytes barely compress, so big.gz gives a single entry large enough to
    // span many chunks.
    sh("head -c 3000000 /dev/urandom > " + tmp / "big && gzip -c " + tmp / "big > " +
       tmp / "big.gz");
    test::python(kLinkTree, {tmp / "x.tar.gz", ":gz"});
    {  // Set before the first entry: nothing is written.
        CancelFlag cancel;
        cancel.set();
        // The flag is already set when extraction starts, so it fails with the cancellation
        // message and dir/a is never created.
        auto stats = extract_with(*open(tmp / "x.tar.gz"), tmp / "o1", std::nullopt, std::nullopt,
                                  {}, cancel);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.message(), "已取消");
        EXPECT_FALSE(test::exists(tmp / "o1/dir/a"));
    }
    {  // During a large single stream: stops within a chunk, the part is removed.
        CancelFlag cancel;
        // The reporter sets the flag at the first report, which comes before big's data, so the
        // cancel is seen while the data is being written. The partial output must then be gone.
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
    // Two JSON-lines requests: open_archive, then extract_archive into out. The checks look for
    // the detected format, a task-done event with 3 files, and progress fields in camelCase.
    std::string in = R"({"id":1,"cmd":"open_archive","args":{"path":")" + tmp / "x.tar.gz" +
                     "\"}}\n" + R"({"id":2,"cmd":"extract_archive","args":{"path":")" +
                     tmp / "x.tar.gz" + R"(","dest":")" + tmp / "out" + "\"}}\n";
    auto r = test::run({cli, "rpc"}, in);
    EXPECT_NE(r.out.find(R"("format":"GZIP")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("event":"task-done")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("files":3)"), std::string::npos) << r.out;
    // Decoded once: progress starts with unknown totals.
    EXPECT_NE(r.out.find(R"("filesTotal":0)"), std::string::npos) << r.out;
    // dir/h existing shows that the hard link survives extraction through the rpc path too.
    EXPECT_TRUE(test::exists(tmp / "out/dir/h"));
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// Reads the entries of the stream to the end or to the first failure:
// the names with their bytes, and the failure.
struct Drained {
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<Error> failure;
};

// entries is called with no selection and empty reporter and cancel. next returns an error, false
// at the end of the archive, or true with e filled. read_block returns blocks until one of size 0
// ends the entry. Each name is pushed before its data, so an entry that fails midway still appears
// with the bytes read so far.
Drained drain(ArchiveReader& reader) {
    Drained d;
    auto stream = reader.entries(std::nullopt, {}, {});
    if (!stream) {
        d.failure = stream.error();
        return d;
    }
    ArchiveEntry e;
    for (;;) {
        auto more = (*stream)->next(e);
        if (!more) {
            d.failure = more.error();
            return d;
        }
        if (!*more) return d;
        d.entries.push_back({e.name, ""});
        for (;;) {
            auto block = (*stream)->read_block();
            if (!block) {
                d.failure = block.error();
                return d;
            }
            if (block->size == 0) break;
            d.entries.back().second.append(reinterpret_cast<const char*>(block->data), block->size);
        }
    }
}

// Tars other writers make that GNU tar and bsdtar read: a GNU-magic header
// with star's time fields where GNU keeps a sparse file's real size, an
// empty uid field and no end blocks (an Eyefi card's, kept in Go's tests),
// and a member cut short after a whole one.
TEST_F(Tar, QuirksOfOtherWriters) {
    // header builds one 512-byte GNU header. It can zero the 8-byte uid field and put octal times
    // into the bytes at 476 and 488. It then recomputes the checksum with its own field counted as
    // spaces. pad rounds data up to a multiple of 512. eyefi.tar has no end blocks. cut.tar
    // declares 3000 bytes for cut.txt but holds only 1000.
    const char* script = R"(
import sys, tarfile
def header(name, size, gnu_star_times=False, empty_uid=False):
    t = tarfile.TarInfo(name); t.size = size; t.mtime = 1365454838; t.mode = 0o664
    h = bytearray(t.tobuf(format=tarfile.GNU_FORMAT)[:512])
    if empty_uid: h[108:116] = bytes(8)
    if gnu_star_times:
        h[476:488] = b'12130404200\0'; h[488:500] = b'12130627766\0'
    h[148:156] = b' ' * 8
    h[148:156] = b'%06o\0 ' % sum(h)
    return bytes(h)
def pad(b): return b + bytes(-len(b) % 512)
data = b'44,44,POWERON\n'
open(sys.argv[1] + '/eyefi.tar', 'wb').write(
    header('P1050238.JPG.log', len(data), True, True) + pad(data))
whole = pad(header('whole.txt', 5) + b'whole')
open(sys.argv[1] + '/cut.tar', 'wb').write(whole + header('cut.txt', 3000) + b'x' * 1000)
)";
    test::python(script, {tmp.path()});
    auto eyefi = open(tmp / "eyefi.tar");
    ASSERT_TRUE(eyefi);
    auto list = eyefi->list();
    ASSERT_TRUE(list.ok()) << list.message();
    ASSERT_EQ(list->size(), 1u);
    // The size comes from the ordinary size field: 14 is the length of the log line, and the extra
    // time fields do not change it.
    EXPECT_EQ((*list)[0].size, 14u);
    auto stats = extract_with(*eyefi, tmp / "o", std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "o/P1050238.JPG.log"), "44,44,POWERON\n");

    Drained cut = drain(*open(tmp / "cut.tar"));
    // Both entries appear: whole.txt with its data, and cut.txt with whatever part was read before
    // the Truncated failure, which names cut.txt.
    ASSERT_EQ(cut.entries.size(), 2u);
    EXPECT_EQ(cut.entries[0].second, "whole");
    ASSERT_TRUE(cut.failure);
    EXPECT_EQ(cut.failure->code, ErrorCode::Truncated);
    EXPECT_EQ(cut.failure->entry, "cut.txt");
    // whole.txt, written before the failure, stays on disk, while the partly written cut.txt is
    // removed.
    stats = extract_with(*open(tmp / "cut.tar"), tmp / "c", std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(test::read_file(tmp / "c/whole.txt"), "whole");
    EXPECT_FALSE(test::exists(tmp / "c/cut.txt"));
}

// A compressed single file cut short still opens and lists its one entry;
// reading it fails naming the entry, as cut short, and the driver keeps
// nothing of it.
TEST_F(Tar, CutSingleFileStreamFailsOnlyWhenRead) {
    // 50000 numbered lines give several hundred kilobytes, so cutting at half leaves a long valid
    // prefix. Cutting at 20 bytes leaves little more than the stream header.
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "line " + std::to_string(i) + "\n";
    test::write_file(tmp / "notes.txt", text);
    sh("cd " + tmp.path() +
       " && gzip -c notes.txt > full.gz && bzip2 -c notes.txt > full.bz2"
       " && xz -c notes.txt > full.xz && zstd -q -c notes.txt > full.zst");
    for (const char* ext : {"gz", "bz2", "xz", "zst"}) {
        SCOPED_TRACE(ext);
        const std::string full = test::read_file(tmp / (std::string("full.") + ext));
        for (std::size_t keep : {std::size_t{20}, full.size() / 2}) {
            const std::string name = std::string("notes.txt.") + ext;
            test::write_file(tmp / name, full.substr(0, keep));
            auto reader = open(tmp / name);
            ASSERT_TRUE(reader);
            auto list = reader->list();
            ASSERT_TRUE(list.ok()) << list.message();
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ((*list)[0].name, "notes.txt");
            Drained d = drain(*reader);
            // Listing succeeded because the single entry's name comes from the file name. The
            // truncation shows only when the data is read, and the error names notes.txt.
            ASSERT_TRUE(d.failure);
            EXPECT_EQ(d.failure->code, ErrorCode::Truncated) << d.failure->message;
            EXPECT_EQ(d.failure->entry, "notes.txt");
            const std::string out = tmp / (std::string("o-") + ext);
            // The same reader is extracted after drain. The output file must not exist once the
            // failure is found.
            auto stats = extract_with(*reader, out, std::nullopt, std::nullopt, {}, {});
            ASSERT_FALSE(stats.ok());
            EXPECT_FALSE(test::exists(out + "/notes.txt"));
        }
    }
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// The formats read through libarchive: each made by a peer (bsdtar, dpkg-deb)
// or kept as a small fixture (gcab's CAB, lha's LZH, rpmbuild's RPM), detected
// by content, listed and extracted through the driver with what went in.
TEST_F(Tar, FormatsThroughLibarchive) {
    test::write_file(tmp / "t/a.txt", [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "alpha\n";
        return s;
    }());
    test::write_file(tmp / "t/dir/b.txt", "bravo");
    const std::string fixtures = test::source_dir() + "/tests/tar/fixtures";
    // In the ar step, b.txt is added from inside dir, so both members have bare names: a.txt and
    // b.txt. The raw-format lines compress a.txt alone, giving single-file lz4 and lzip streams.
    sh("cd " + tmp / "t" +
       " && bsdtar -cf ../x.iso --format iso9660 a.txt dir"
       " && bsdtar -cf ../x.cpio --format newc a.txt dir"
       " && bsdtar -cf ../x.xar --format xar a.txt dir"
       " && bsdtar -cf ../x.tar.Z -Z a.txt dir && bsdtar -cf ../x.tar.lz4 --lz4 a.txt dir"
       " && bsdtar -cf ../x.tar.lz --lzip a.txt dir"
       " && ar rc ../x.a a.txt && cd dir && ar rc ../../x.a b.txt && cd .."
       " && bsdtar -cf - --format raw --lz4 a.txt > ../a.txt.lz4"
       " && bsdtar -cf - --format raw --lzip a.txt > ../a.txt.lz");
    // A Debian package: ar members debian-binary, control.tar.*, data.tar.*.
    sh("mkdir -p " + tmp / "pkg/DEBIAN " + tmp / "pkg/usr/share/x && cp " + tmp / "t/a.txt " +
       tmp /
           "pkg/usr/share/x/ && printf 'Package: x\\nVersion: 1\\nArchitecture: all\\n"
           "Maintainer: m <m@x>\\nDescription: d\\n' > " +
       tmp / "pkg/DEBIAN/control && dpkg-deb -Zxz --root-owner-group -b " + tmp / "pkg " +
       tmp / "x.deb > /dev/null");
    const std::string alpha = test::read_file(tmp / "t/a.txt");
    const std::map<std::string, std::string> tree = {{"a.txt", alpha}, {"dir/b.txt", "bravo"}};
    struct Case {
        std::string file;
        ArchiveFormat format;
        std::map<std::string, std::string> files;  // name -> content ("?" any)
    };
    const std::vector<Case> cases = {
        {tmp / "x.iso", ArchiveFormat::Iso, tree},
        {tmp / "x.cpio", ArchiveFormat::Cpio, tree},
        {tmp / "x.xar", ArchiveFormat::Xar, tree},
        {tmp / "x.tar.Z", ArchiveFormat::Compress, tree},
        {tmp / "x.tar.lz4", ArchiveFormat::Lz4, tree},
        {tmp / "x.tar.lz", ArchiveFormat::Lzip, tree},
        {tmp / "a.txt.lz4", ArchiveFormat::Lz4, {{"a.txt", alpha}}},
        {tmp / "a.txt.lz", ArchiveFormat::Lzip, {{"a.txt", alpha}}},
        {tmp / "x.a", ArchiveFormat::Ar, {{"a.txt", alpha}, {"b.txt", "bravo"}}},
        {tmp / "x.deb",
         ArchiveFormat::Deb,
         {{"debian-binary", "2.0\n"}, {"control.tar.xz", "?"}, {"data.tar.xz", "?"}}},
        {fixtures + "/x.cab", ArchiveFormat::Cab, tree},
        {fixtures + "/x.lzh", ArchiveFormat::Lha, tree},
        {fixtures + "/x.rpm",
         ArchiveFormat::Rpm,
         {{"opt/x/a.txt", alpha}, {"opt/x/dir/b.txt", "bravo"}}},
    };
    // A counter gives each case its own output folder, so one case's files cannot satisfy
    // another's checks.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto reader = open(c.file);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->format(), c.format);
        auto list = reader->list();
        ASSERT_TRUE(list.ok()) << list.message();
        std::size_t listed_files = 0;
        // Only entries of kind File are counted, so directories that some formats list do not
        // change the total.
        for (const auto& e : *list) listed_files += e.kind == EntryKind::File;
        EXPECT_EQ(listed_files, c.files.size());
        const std::string out = tmp / ("out" + std::to_string(n++));
        auto stats = extract_with(*reader, out, std::nullopt, std::nullopt, {}, {});
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_EQ(stats->files, c.files.size());
        for (const auto& [name, content] : c.files) {
            ASSERT_TRUE(test::exists(out + "/" + name)) << name;
            if (content != "?") {
                EXPECT_EQ(test::read_file(out + "/" + name), content) << name;
            }
        }
    }
}

}  // namespace
}  // namespace sorvik
