// Zstandard streams made by the zstd program and by GNU tar opened like the
// other compressed streams: a single file (several frames too), a tar
// inside, a damaged stream.
#include <gtest/gtest.h>

#include "engine/detect/detect.h"
#include "engine/tar/stream_decoder.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Runs the script in dir through sh, with dir single-quoted so a path with spaces still works. A
// non-zero exit fails the test and prints the script and its output; the assertion only returns
// from this helper, so the calling test keeps running.
void sh(const std::string& dir, const std::string& script) {
    auto r = test::run({"sh", "-c", "cd '" + dir + "' && " + script});
    ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.out;
}

// Reads a whole file as a Zstandard stream by pulling chunks from next() until an empty chunk
// marks the end. The first error, whether from opening the stream or from any chunk, is returned
// in place of the text decoded so far, so a damaged stream never yields partial output.
Result<std::string> decoded(const std::string& path) {
    auto stream = open_decoded_stream(path, ArchiveFormat::Zstd);
    if (!stream) return std::move(stream).error();
    std::string out;
    for (;;) {
        auto chunk = (*stream)->next();
        if (!chunk) return std::move(chunk).error();
        if (chunk->empty()) return out;
        out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
}

TEST(ZstdRead, SingleFilesAndTars) {
    TempDir dir;
    std::string text;
    unsigned x = 1;
    // Pseudo-random letters carry about 4.7 bits each, so the 200000 letters compress to roughly
    // 117 KB. That makes the 2000-byte head taken later a true cut in the middle of the frame, not
    // the whole stream.
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        text += static_cast<char>('a' + (x >> 16) % 26);
    }
    test::write_file(dir / "notes.txt", text);
    test::write_file(dir / "tree/sub/b.txt", "bee");
    sh(dir.path(),
       "zstd -q notes.txt -o notes.txt.zst && echo more > m && zstd -q m && "
       "cat notes.txt.zst m.zst > two.zst && tar --zstd -cf t.tar.zst tree && "
       "cp t.tar.zst t.tzst && head -c 2000 notes.txt.zst > cut.zst");

    EXPECT_EQ(*decoded(dir / "notes.txt.zst"), text);
    // two.zst is two complete frames joined end to end, so decoding must carry on past the end of
    // the first frame.
    EXPECT_EQ(*decoded(dir / "two.zst"), text + "more\n") << "every frame is decoded";
    // The cut stream must fail with this exact message rather than return the letters it managed
    // to decode.
    auto cut = decoded(dir / "cut.zst");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.message(), "unexpected end of file");

    // A single compressed file lists under its name without the .zst suffix. The names are
    // compared in order, so the listing order matters too.
    struct Case {
        const char* file;
        std::vector<std::string> names;
    } cases[] = {
        {"notes.txt.zst", {"notes.txt"}},
        {"t.tar.zst", {"tree/", "tree/sub/", "tree/sub/b.txt"}},
        {"t.tzst", {"tree/", "tree/sub/", "tree/sub/b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(is_archive(dir / c.file));
        auto reader = open_reader(dir / c.file);
        ASSERT_TRUE(reader.ok()) << reader.message();
        EXPECT_EQ((*reader)->format(), ArchiveFormat::Zstd);
        auto list = (*reader)->list();
        ASSERT_TRUE(list.ok()) << list.message();
        std::vector<std::string> names;
        for (const auto& e : *list) names.push_back(e.name);
        EXPECT_EQ(names, c.names);
    }
}

// Extraction end to end through the app's command interface.
TEST(ZstdRead, ExtractsThroughRpc) {
    // This test is skipped, not failed, when the command-line binary is absent.
    std::string cli = test::binary_dir() + "/sorvik-cli";
    if (!test::exists(cli)) GTEST_SKIP() << "sorvik-cli is not built";
    TempDir dir;
    test::write_file(dir / "tree/sub/b.txt", "bee");
    test::write_file(dir / "notes.txt", "notes");
    sh(dir.path(), "tar --zstd -cf t.tar.zst tree && zstd -q notes.txt -o n.txt.zst");
    std::string in;
    int id = 1;
    // Builds one JSON request per line, with ids 1 and 2, both extracting into the same out
    // folder.
    for (const char* f : {"t.tar.zst", "n.txt.zst"})
        in += R"({"id":)" + std::to_string(id++) + R"(,"cmd":"extract_archive","args":{"path":")" +
              dir / f + R"(","dest":")" + dir / "out" + "\"}}\n";
    // The requests go to the rpc command on its standard input. Its output is printed only if a
    // check fails; the single compressed file comes out as n.txt.
    auto r = test::run({cli, "rpc"}, in);
    EXPECT_EQ(test::read_file(dir / "out/tree/sub/b.txt"), "bee") << r.out;
    EXPECT_EQ(test::read_file(dir / "out/n.txt"), "notes") << r.out;
}

}  // namespace
}  // namespace sorvik
