// The RAR reader through open_reader and the extraction driver: real RAR
// 1.5-5 archives (tests/rar/fixtures, checked against their manifest and
// dumps), small archives written here (stored RAR 4 for the name rules,
// stored and encrypted RAR 5 for the password paths), damage, hostile
// input, volumes opened from any part, and one extraction through
// sorvik-cli rpc.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/texts/error_texts.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/rar/rar_crypto.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Runs the extraction driver on an already opened reader, filling in only the destination,
// password and selection, and hands back the driver's result after put_words has seen it. The
// password, selection, reporter and cancel flag default to empty, so a bare call extracts every
// entry with no password.
Result<TaskStats> extract_with(ArchiveReader& reader, const std::string& dest,
                               const Password& password = std::nullopt,
                               const Selection& selection = std::nullopt,
                               const ProgressReporter& reporter = {},
                               const CancelFlag& cancel = {}) {
    ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    // The reporter and the cancel flag pass straight through, so a test can cancel from inside a
    // progress callback (see the solid-archive test).
    auto outcome = extract_entries(reader, options, reporter, cancel);
    put_words(outcome);  // the words the core hands on
    return outcome;
}

// The libarchive fixture set. MANIFEST.tsv, hostile/ and the multi-volume sets are read from this
// folder.
std::string fixtures() {
    return test::source_dir() + "/tests/rar/fixtures/libarchive";
}
// The rarfile fixture set. Each archive has a matching .exp dump that read_dump parses.
std::string more() {
    return test::source_dir() + "/tests/rar/fixtures/rarfile";
}

// Opens any archive path and records a test failure if it does not open. It still returns nullptr
// on failure, so callers either assert on the pointer or dereference it directly when the archive
// is one they built.
ReaderPtr open(const std::string& path, const Password& password = std::nullopt) {
    auto r = open_reader(path, password);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(*r) : nullptr;
}

// Hashes with the sha256sum tool and keeps its first 64 characters, which is the hex digest before
// the file name. This matches the hash column of MANIFEST.tsv.
std::string sha256(const std::string& path) {
    auto r = test::run({"sha256sum", path});
    return r.out.substr(0, 64);
}

// Computes a plain zlib CRC-32 from a zero start. Three things rely on it: the RAR 4 header
// checksums, the RAR 5 block checksums, and the expected data CRCs.
std::uint32_t crc_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Appends the low n bytes of v in little-endian order. For example, le(s, 0x1234, 2) appends 0x34
// and then 0x12; any bytes of v beyond n are dropped.
void le(std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A stored (method 0x30) RAR 4 archive with Windows-style headers.
struct Rar4Entry {
    std::string name;
    std::string data;
    bool dir = false;
};

// Builds the archive as the 7-byte signature, a 13-byte main header, then for each entry a header
// followed by its raw data, and finally a 7-byte end block. Nothing is compressed, so an entry's
// data starts right after its header.
std::string rar4(const std::vector<Rar4Entry>& entries) {
    // Each block gets a 2-byte checksum in front: the low 16 bits of the CRC-32 of the body,
    // counted from the type byte.
    auto block = [&](std::string body) {  // body starts at HEAD_TYPE
        std::string out;
        le(out, crc_of(body) & 0xFFFF, 2);
        return out + body;
    };
    std::string out("Rar!\x1A\x07\x00", 7);
    std::string main;
    // The main header is 1 type byte, 2 flag bytes, the 2-byte size 13, and 6 zero bytes. That is
    // 11 bytes, plus the 2-byte checksum makes the 13 it claims.
    le(main, 0x73, 1), le(main, 0, 2), le(main, 13, 2), le(main, 0, 6);
    out += block(main);
    for (const auto& e : entries) {
        std::string h;
        le(h, 0x74, 1);
        // 0x8000 is set on every entry header, and 0xE0 is added for directories.
        le(h, 0x8000 | (e.dir ? 0xE0 : 0), 2);
        // The declared size is 32 plus the name length. The fixed fields after the checksum add up
        // to 30 bytes, so with the 2-byte checksum a 5-byte name such as "a.txt" gives 37.
        le(h, 32 + e.name.size(), 2);
        // The packed and unpacked sizes are equal because the data is stored unchanged.
        le(h, e.data.size(), 4);
        le(h, e.data.size(), 4);
        le(h, 2, 1);  // Win32
        le(h, crc_of(e.data), 4);
        le(h, 0x5A210000, 4);  // a DOS date in 2025
        le(h, 20, 1);
        // Storage method 0x30, so the reader copies the data instead of decoding it.
        le(h, 0x30, 1);
        le(h, e.name.size(), 2);
        // The attribute word is 0x10 for a directory entry and 0x20 for a file.
        le(h, e.dir ? 0x10 : 0x20, 4);
        h += e.name;
        out += block(h) + e.data;
    }
    std::string end;
    // The end block: type, flags 0x4000, and size 7, which is its 5 bytes plus the checksum.
    le(end, 0x7B, 1), le(end, 0x4000, 2), le(end, 7, 2);
    return out + block(end);
}

// A RAR 5 archive of stored entries, optionally encrypted (data only).
struct Rar5Entry {
    std::string name;
    std::string data;
    std::optional<std::string> password = {};  // encrypt with this one
    // kdf_log2 above 24 is written into the header as given, but rar5() derives the key with 4 in
    // that case, so the test never pays that cost.
    unsigned kdf_log2 = 4;                     // cheap for tests; RAR writes 15
    // check_value adds the 8-byte password check and 4 bytes of its SHA-256 to the encryption
    // record. keyed_crc replaces the data CRC with rar5_keyed_crc of it.
    bool check_value = true;
    bool keyed_crc = true;
    std::optional<std::uint64_t> claimed_packed = {};  // a data size that lies
    std::optional<std::string> payload = {};           // the data as written, encrypted
};

// Writes a RAR 5 variable-length integer: 7 bits per byte, lowest group first, with the top bit
// set on every byte except the last. For example, 300 becomes 0xAC then 0x02, and 0 becomes the
// single byte 0x00.
std::string vint(std::uint64_t v) {
    std::string s;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        s += static_cast<char>(b);
    } while (v);
    return s;
}

// Builds a RAR 5 block as the 4-byte CRC-32 over the size field and the content, then the vint
// size of the content, then the content. The size covers only the content, not the CRC or the size
// field itself.
std::string rar5_block(const std::string& content) {
    std::string size = vint(content.size());
    std::string out;
    le(out, crc_of(size + content), 4);
    return out + size + content;
}

// Encrypts with AES-256-CBC after zero-padding the input to a multiple of 16. The 54-byte test
// sentence becomes 64 bytes, and an empty input stays empty. OpenSSL's own padding is switched
// off, so the output length is always the padded length.
std::string aes256(const std::string& plain, const unsigned char* key, const unsigned char* iv) {
    std::string padded = plain;
    padded.resize((plain.size() + 15) / 16 * 16, '\0');
    std::string out(padded.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    // Without this call OpenSSL would add PKCS#7 padding, and the ciphertext would no longer be
    // the padded length the data size field declares.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(padded.data()),
                      static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// `part` makes the archive one volume of a set: its entry goes on in the
// next volume (split_after) or continues the previous one's (split_before).
struct Part {
    // volume goes into the main header's archive flags. It also makes the unpacked size field
    // claim twice the part's data.
    bool volume = false;
    bool split_before = false;
    bool split_after = false;
    // Written in place of the part's own CRC when split_before is set. Only the last part of the
    // entry carries the whole entry's CRC.
    std::uint32_t whole_crc = 0;  // for a last part: the whole entry's CRC
};

// Writes the 8-byte RAR 5 signature, a main header, one file header plus data per entry, and an
// end block. Each header is wrapped by rar5_block, so all block CRCs are correct unless an entry
// deliberately lies about a size.
std::string rar5(const std::vector<Rar5Entry>& entries, const Part& part = {}) {
    std::string out("Rar!\x1A\x07\x01\x00", 8);
    // Main header: type 1, no header flags, and archive flags 1 when the archive is a volume.
    out += rar5_block(vint(1) + vint(0) + vint(part.volume ? 1 : 0));  // main header
    for (const auto& e : entries) {
        std::string data = e.data;
        // A continuing part stores the CRC of the whole entry, given by the caller. Every other
        // entry stores the CRC of its own data.
        std::uint32_t crc = part.split_before ? part.whole_crc : crc_of(e.data);
        std::string extra;
        if (e.password) {
            unsigned char salt[16], iv[16];
            // The salt and IV are fixed formulas, not random. This lets
            // EncryptedEntriesSpanVolumesAsOneCipherStream derive the same key and IV outside this
            // function and write ciphertext that the header here describes.
            for (int i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
            for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 13 + 5);
            // A cost beyond what the reader accepts is stored, never paid here.
            rar::Rar5Keys keys =
                rar::rar5_keys(*e.password, salt, e.kdf_log2 > 24 ? 4 : e.kdf_log2);
            // The encryption record is two vints, a flags vint (1 for a check value, 2 for a keyed
            // CRC), one byte holding kdf_log2, then the 16-byte salt and the 16-byte IV.
            std::string rec =
                vint(1) + vint(0) + vint((e.check_value ? 1 : 0) | (e.keyed_crc ? 2 : 0)) +
                static_cast<char>(e.kdf_log2) + std::string(reinterpret_cast<char*>(salt), 16) +
                std::string(reinterpret_cast<char*>(iv), 16);
            if (e.check_value) {
                unsigned char digest[32];
                unsigned int n = 0;
                EVP_Digest(keys.check.data(), 8, digest, &n, EVP_sha256(), nullptr);
                rec += std::string(reinterpret_cast<const char*>(keys.check.data()), 8) +
                       std::string(reinterpret_cast<char*>(digest), 4);
            }
            // The record is prefixed by its own vint length, so the extra area is a single sized
            // record.
            extra = vint(rec.size()) + rec;
            // A given payload is written unchanged in place of encrypting the data. This is how
            // one cipher stream is split across two volumes.
            data = e.payload ? *e.payload : aes256(e.data, keys.key.data(), iv);
            // The CRC that gets keyed is the one chosen above, so a continuing part keys the whole
            // entry's CRC.
            if (e.keyed_crc) crc = rar::rar5_keyed_crc(keys, crc);
        }
        // Header type 2. The flag bits are set from whether an extra area exists, from
        // split_before and from split_after. 0x02 is always present.
        std::string h =
            vint(2) + vint(0x02 | (extra.empty() ? 0 : 0x01) | (part.split_before ? 0x08 : 0) |
                           (part.split_after ? 0x10 : 0));
        // The extra area's size is written only when there is one, matching the 0x01 flag above.
        if (!extra.empty()) h += vint(extra.size());
        // claimed_packed overrides the packed size while the real bytes stay as written, so a
        // reader that trusts it would try to read far past the end of the file.
        h += vint(e.claimed_packed.value_or(data.size()));
        // For a volume the unpacked size is twice this part's plaintext. In the spanning test each
        // part holds 3000 of the 6000 bytes, so both parts claim 6000.
        h += vint(0x04) + vint(part.volume ? 2 * e.data.size() : e.data.size()) + vint(0644);
        le(h, crc, 4);
        // Then a zero vint, a 1, the name length, the name itself, and finally the extra area last
        // in the header.
        h += vint(0) + vint(1) + vint(e.name.size()) + e.name + extra;
        out += rar5_block(h) + data;
    }
    // End block type 5. Its last field is 1 when the entry goes on in a following volume.
    return out + rar5_block(vint(5) + vint(0) + vint(part.split_after ? 1 : 0));
}

// Every file under `dir` with its bytes (relative names).
std::map<std::string, std::string> files_under(const std::string& dir) {
    // Errors from the directory walk end the loop quietly, so a missing directory gives an empty
    // map. Keys are paths relative to dir, and because std::map is ordered, two trees compare
    // equal regardless of walk order.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out[it->path().lexically_relative(dir).string()] = test::read_file(it->path().string());
    return out;
}

// Collects every progress report in the order the extractor sends them.
struct Recorder {
    std::vector<TaskProgress> reports;
    // The lambda captures this, so the Recorder must outlive every use of the reporter it returns.
    ProgressReporter reporter() {
        return [this](const TaskProgress& p) { reports.push_back(p); };
    }
};

// True when the entry failed only because the RAR 2.x/2.9 decoders are not
// part of this build.
bool needs_old_decoder(const Result<TaskStats>& stats) {
    // Both tests: a failure with UnsupportedMethod whose method name starts with "RAR". Any other
    // failure still counts against the test.
    return !stats.ok() && stats.error().code == ErrorCode::UnsupportedMethod &&
           stats.error().method.starts_with("RAR");
}

// Each test gets its own TempDir. Its / operator builds paths inside it.
class Rar : public ::testing::Test {
protected:
    TempDir tmp;
};

// Each manifest row is an archive, an entry path, a kind, an unused column and an expectation (a
// SHA-256, or "-> target" for a symlink). Rows are grouped by archive, every archive is extracted,
// and each listed entry is checked on disk.
TEST_F(Rar, LibarchiveFixturesExtractAsTheManifestSays) {
    std::ifstream manifest(fixtures() + "/MANIFEST.tsv");
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    std::string line;
    std::getline(manifest, line);  // header
    while (std::getline(manifest, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
        // Only rows with exactly five columns are kept. A kind of "-", or one starting with
        // "encrypted", drops the row.
        if (cols.size() == 5 && cols[2] != "-" && cols[2].rfind("encrypted", 0) != 0)
            rows[cols[0]].push_back(cols);
    }
    // If the manifest failed to open, rows stays empty. This bound stops the loop below from
    // passing vacuously.
    ASSERT_GT(rows.size(), 20u);
    std::vector<std::string> old_format;
    for (const auto& [archive, entries] : rows) {
        SCOPED_TRACE(archive);
        auto reader = open(fixtures() + "/" + archive);
        ASSERT_TRUE(reader);
        const std::string out = tmp / archive;
        auto stats = extract_with(*reader, out);
        // Archives that need a RAR 2.x/2.9 decoder are counted and skipped rather than failed.
        if (needs_old_decoder(stats)) {
            old_format.push_back(archive);
            continue;
        }
        ASSERT_TRUE(stats.ok()) << stats.message();
        // Counts files and links but not directories, to match the driver's files figure.
        std::uint32_t files = 0;
        for (const auto& e : entries) {
            SCOPED_TRACE(e[1]);
            const std::string path = out + "/" + e[1];
            if (e[2] == "dir") {
                EXPECT_TRUE(test::exists(path));
            } else if (e[2] == "link") {
                ++files;
                struct stat st {};
                ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                // A link row may come out as a symbolic link, which must point where the manifest
                // says, or as a hard link, which only needs a link count above 1.
                if (S_ISLNK(st.st_mode)) {
                    std::error_code ec;
                    EXPECT_EQ("-> " + std::filesystem::read_symlink(path, ec).string(), e[4]);
                } else {
                    EXPECT_GT(st.st_nlink, 1u) << "a hard link";
                }
            } else {
                ++files;
                EXPECT_EQ(sha256(path), e[4]);
            }
        }
        EXPECT_EQ(stats->files, files);
    }
    if (!old_format.empty())
        std::cout << old_format.size()
                  << " RAR 2.x/2.9 archives skipped: no decoder in this build\n";
}

// The rarfile dumps: one block per header ("FILE:" or "R5_FILE:") with the
// name, its kind ("is=F--" file, "is=--L" link) and its CRC-32.
struct Expected {
    std::string name;
    char kind = 'F';
    std::uint32_t crc = 0;
    bool split = false;
    bool link_record = false;
    bool keyed = false;  // the stored CRC is keyed by the password
};

// Each header line starting with "FILE:" or "R5_FILE:" opens a new record. The indented lines that
// follow fill in its name, its CRC and the split, redirection and keyed markers.
std::vector<Expected> read_dump(const std::string& path) {
    std::vector<Expected> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("FILE:", 0) == 0 || line.rfind("R5_FILE:", 0) == 0) {
            out.emplace_back();
            // The kind is 'L' if an 'L' appears anywhere after "is=", otherwise 'D' if the first
            // character after it is 'D', otherwise 'F'.
            auto is = line.find("is=");
            if (is != std::string::npos)
                out.back().kind = line.find('L', is) != std::string::npos ? 'L'
                                  : line[is + 3] == 'D'                   ? 'D'
                                                                          : 'F';
            continue;
        }
        // Lines before the first header belong to no record and are ignored.
        if (out.empty()) continue;
        const auto at = line.find_first_not_of(' ');
        if (at == std::string::npos) continue;
        const std::string field = line.substr(at);
        if (field.rfind("name=", 0) == 0) out.back().name = field.substr(5);
        // Reads eight hex digits after "crc=0x", so "crc=0xc5b7e6a2" gives 0xc5b7e6a2.
        if (field.rfind("crc=0x", 0) == 0)
            out.back().crc =
                static_cast<std::uint32_t>(std::stoul(field.substr(6, 8), nullptr, 16));
        if (field.find("SPLIT_") != std::string::npos) out.back().split = true;
        if (field.rfind("redir:", 0) == 0) out.back().link_record = true;
        if (field.find("TWEAKED") != std::string::npos) out.back().keyed = true;
    }
    return out;
}

// Each archive is opened and extracted with the same password, "password", whether or not it is
// encrypted. Every entry in its dump must exist on disk.
TEST_F(Rar, RarfileFixturesMatchTheirDumps) {
    const std::vector<std::string> archives = {
        "rar15-comment.rar",     "rar3-comment-psw.rar",  "rar3-old.rar",        "rar3-solid.rar",
        "rar3-subdirs.rar",      "rar3-symlink-unix.rar", "rar3-vols.part1.rar", "rar5-hlink.rar",
        "rar5-hpsw.rar",         "rar5-psw.rar",          "rar5-solid.rar",      "rar5-subdirs.rar",
        "rar5-symlink-unix.rar", "rar5-times.rar",        "unicode.rar"};
    std::vector<std::string> old_format;
    for (const auto& archive : archives) {
        SCOPED_TRACE(archive);
        auto reader = open(more() + "/" + archive, std::string("password"));
        ASSERT_TRUE(reader);
        const std::string out = tmp / archive;
        auto stats = extract_with(*reader, out, std::string("password"));
        if (needs_old_decoder(stats)) {
            old_format.push_back(archive);
            continue;
        }
        ASSERT_TRUE(stats.ok()) << stats.message();
        auto dump = read_dump(more() + "/" + archive + ".exp");
        ASSERT_FALSE(dump.empty());
        for (const auto& e : dump) {
            SCOPED_TRACE(e.name);
            const std::string path = out + "/" + e.name;
            struct stat st {};
            if (e.kind == 'L') {
                // Made as a link, or refused by the link rules (a target
                // outside the destination) and reported.
                bool skipped = false;
                // A symbolic link that the link rules refused must appear in the skipped notes
                // under the same name. Only a link that was not skipped has to exist as a link.
                for (const auto& note : stats->skipped) skipped |= note.entry == e.name;
                if (!skipped) {
                    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                    EXPECT_TRUE(S_ISLNK(st.st_mode));
                }
                continue;
            }
            // Every non-link entry must exist. The CRC is compared only for plain files whose dump
            // CRC describes their own bytes: not split parts, redirections or password-keyed CRCs.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            if (false) {
            } else if (e.kind == 'F' && !e.split && !e.link_record && !e.keyed) {
                EXPECT_EQ(crc_of(test::read_file(path)), e.crc);
            }
        }
    }
    if (!old_format.empty())
        std::cout << old_format.size()
                  << " RAR 2.x/2.9 archives skipped: no decoder in this build\n";
}

// Covers only listing, without extraction. It checks the modification time as seconds since the
// epoch, a Unicode directory and the file under it, and symbolic links that carry a non-empty
// target.
TEST_F(Rar, TimesNamesAndLinksAreListed) {
    auto list = open(more() + "/rar5-times.rar")->list();
    ASSERT_TRUE(list.ok()) << list.message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().name, "stest1.txt");
    EXPECT_EQ(list->front().modified, 1307872413u);  // 2011-06-12T09:53:33 UTC

    // The Unicode archive uses '/' in listed names, and its directory entry is flagged is_dir.
    auto uni = open(fixtures() + "/test_read_format_rar_unicode.rar")->list();
    ASSERT_TRUE(uni.ok()) << uni.message();
    std::map<std::string, ArchiveEntry> by_name;
    for (const auto& e : *uni) by_name[e.name] = e;
    ASSERT_TRUE(by_name.count("表だよ"));
    EXPECT_TRUE(by_name["表だよ"].is_dir);
    ASSERT_TRUE(by_name.count("表だよ/漢字長いファイル名long-filename-in-漢字.txt"));
    EXPECT_EQ(by_name["表だよ/漢字長いファイル名long-filename-in-漢字.txt"].size, 5u);

    auto links = open(more() + "/rar5-symlink-unix.rar")->list();
    ASSERT_TRUE(links.ok());
    bool saw_link = false;
    for (const auto& e : *links)
        if (e.kind == EntryKind::Symlink) {
            saw_link = true;
            EXPECT_FALSE(e.target.empty()) << e.name;
        }
    EXPECT_TRUE(saw_link);
}

// On success, each Case's file must exist and have the given CRC. On failure, the error kind must
// match. Archive paths are relative to the rarfile folder, so "../libarchive/" reaches the
// libarchive fixtures.
TEST_F(Rar, PasswordsMissingWrongAndRight) {
    struct Case {
        std::string archive;
        Password password;
        ErrorKind kind;  // Other: succeeds
        std::string file = "stest1.txt";  // written when it succeeds
        std::uint32_t crc = 0xc5b7e6a2u;
    };
    // libarchive's RAR 3 archives: data only, partly, and headers too (-hp).
    const std::string lib = "../libarchive/test_read_format_rar_encryption_";
    const std::uint32_t foo = crc_of("data of foo.txt\n");
    const std::vector<Case> cases = {
        {lib + "data.rar", std::string("12345678"), ErrorKind::Other, "foo.txt", foo},
        {lib + "partially.rar", std::string("12345678"), ErrorKind::Other, "foo.txt", foo},
        {lib + "header.rar", std::string("12345678"), ErrorKind::Other, "foo.txt", foo},
        {"rar5-psw.rar", std::nullopt, ErrorKind::NeedsPassword},
        {"rar5-psw.rar", std::string("wrong"), ErrorKind::WrongPassword},
        {"rar5-psw.rar", std::string("password"), ErrorKind::Other},
        {"rar3-comment-psw.rar", std::nullopt, ErrorKind::NeedsPassword},
        // RAR 3 stores no check value: a wrong password shows in the data.
        {"../libarchive/test_read_format_rar_encryption_data.rar", std::string("wrong"),
         ErrorKind::WrongPassword},
        {"../libarchive/test_read_format_rar_encryption_header.rar", std::nullopt,
         ErrorKind::NeedsPassword},
        {"../libarchive/test_read_format_rar_encryption_header.rar", std::string("wrong"),
         ErrorKind::WrongPassword},
        {"rar5-hpsw.rar", std::nullopt, ErrorKind::NeedsPassword},
        {"rar5-hpsw.rar", std::string("wrong"), ErrorKind::WrongPassword},
        {"rar5-hpsw.rar", std::string("password"), ErrorKind::Other},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive + " " + c.password.value_or("(none)"));
        // Each case opens without a password, so the password reaches the reader only through
        // extraction.
        auto reader = open(more() + "/" + c.archive);
        ASSERT_TRUE(reader);
        // n numbers the destinations 1, 2, and so on, so tmp/1 holds the first case's output.
        auto stats = extract_with(*reader, tmp / std::to_string(++n), c.password);
        // Cases on archives that need an unbuilt decoder are skipped without checking their
        // expectation.
        if (needs_old_decoder(stats)) continue;
        if (c.kind == ErrorKind::Other) {
            EXPECT_TRUE(stats.ok()) << stats.message();
            EXPECT_EQ(crc_of(test::read_file(tmp / std::to_string(n) + "/" + c.file)), c.crc);
        } else {
            ASSERT_FALSE(stats.ok());
            EXPECT_EQ(stats.kind(), c.kind) << stats.message();
        }
    }
    // Encrypted names: listed only with the password.
    auto none = open(more() + "/rar5-hpsw.rar")->list();
    // With encrypted headers, listing fails without the password, reports a wrong password for a
    // wrong one, and succeeds with the right one.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.kind(), ErrorKind::NeedsPassword);
    auto wrong = open(more() + "/rar5-hpsw.rar", std::string("nope"))->list();
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.kind(), ErrorKind::WrongPassword);
    auto right = open(more() + "/rar5-hpsw.rar", std::string("password"))->list();
    ASSERT_TRUE(right.ok()) << right.message();
    std::set<std::string> names;
    for (const auto& e : *right) names.insert(e.name);
    EXPECT_TRUE(names.count("stest1.txt"));
    // No ciphertext is ever written as if it were the file.
    EXPECT_FALSE(test::exists(tmp / "1/stest2.txt"));
}

// Each case writes a one-entry RAR 5 archive with rar5() and extracts it. A success must reproduce
// the plaintext exactly. A failure must have the expected kind and leave no a.txt behind.
TEST_F(Rar, WrittenEncryptedEntries) {
    const std::string text = "The quick brown fox jumps over the lazy dog, 17 times.";
    struct Case {
        const char* what;
        Rar5Entry entry;
        Password password;
        ErrorKind kind;  // Other: succeeds
    };
    // The positional fields after the data are password, kdf_log2, check_value and keyed_crc. For
    // example, {"a.txt", text, "pw", 4, false, true} has no check value, so a wrong password can
    // only show up later, when the data is checked.
    const std::vector<Case> cases = {
        {"keyed CRC", {"a.txt", text, "pässwörd"}, std::string("pässwörd"), ErrorKind::Other},
        {"plain CRC", {"a.txt", text, "pw", 4, true, false}, std::string("pw"), ErrorKind::Other},
        {"empty", {"a.txt", "", "pw"}, std::string("pw"), ErrorKind::Other},
        {"check value", {"a.txt", text, "pw"}, std::string("px"), ErrorKind::WrongPassword},
        {"no check value",
         {"a.txt", text, "pw", 4, false, true},
         std::string("px"),
         ErrorKind::WrongPassword},
        {"cost beyond RAR's", {"a.txt", text, "pw", 30}, std::string("pw"), ErrorKind::Unsupported},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / std::to_string(++n);
        test::write_file(dir + ".rar", rar5({c.entry}));
        auto stats = extract_with(*open(dir + ".rar"), dir, c.password);
        if (c.kind == ErrorKind::Other) {
            ASSERT_TRUE(stats.ok()) << stats.message();
            EXPECT_EQ(test::read_file(dir + "/a.txt"), c.entry.data);
        } else {
            ASSERT_FALSE(stats.ok());
            EXPECT_EQ(stats.kind(), c.kind) << stats.message();
            // A wrong password or an unsupported cost must not leave a partial or ciphertext file
            // behind.
            EXPECT_FALSE(test::exists(dir + "/a.txt"));
        }
    }
}

TEST_F(Rar, EncryptedEntriesSpanVolumesAsOneCipherStream) {
    // One stored entry split across two volumes at a byte that is not on an
    // AES block boundary, as RAR splits where a volume is full.
    const std::string whole = std::string(3000, 'a') + std::string(2999, 'b') + "!";
    // Same salt and IV formulas as in rar5(), so this ciphertext matches the encryption record
    // rar5() writes for "pw".
    unsigned char salt[16], iv[16];
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 13 + 5);
    // whole is 6000 bytes, exactly 375 AES blocks, so the ciphertext is 6000 bytes with no
    // padding.
    const std::string cipher = aes256(whole, rar::rar5_keys("pw", salt, 4).key.data(), iv);
    Rar5Entry first{"big.txt", whole.substr(0, 3000), "pw"};
    first.keyed_crc = false;
    // The split falls at 3003, which is 187 blocks plus 11 bytes. The first volume holds 3003
    // bytes of ciphertext and the second the remaining 2997, so a reader that restarted CBC per
    // volume would corrupt the second part.
    first.payload = cipher.substr(0, 3003);
    // The copy keeps the password and the unkeyed CRC, and changes only the plaintext half and the
    // payload.
    Rar5Entry second = first;
    second.data = whole.substr(3000);
    second.payload = cipher.substr(3003);
    // Part fields in order are volume, split_before, split_after and whole_crc. The first volume
    // continues into the next; the second continues the first and stores the CRC of all 6000
    // bytes.
    test::write_file(tmp / "v.part1.rar", rar5({first}, Part{true, false, true}));
    test::write_file(tmp / "v.part2.rar", rar5({second}, Part{true, true, false, crc_of(whole)}));
    // Opening either volume must find the whole set and rebuild the same 6000 bytes.
    for (const char* opened : {"v.part1.rar", "v.part2.rar"}) {
        SCOPED_TRACE(opened);
        const std::string out = tmp / (std::string("out-") + opened);
        auto stats = extract_with(*open(tmp / opened), out, std::string("pw"));
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_TRUE(test::read_file(out + "/big.txt") == whole);
    }
}

// Opening a middle or last volume must list every volume with the first one at the front.
// Extraction from that reader must give the same files as opening the first volume directly.
TEST_F(Rar, VolumesOpenFromAnyPart) {
    struct Case {
        std::string dir, opened, first;
        std::size_t volumes;
    };
    const std::vector<Case> cases = {
        {more(), "rar3-old.r01", "rar3-old.rar", 3},
        {more(), "rar3-old.r00", "rar3-old.rar", 3},
        {more(), "rar3-vols.part3.rar", "rar3-vols.part1.rar", 3},
        {fixtures(), "test_read_format_rar5_multiarchive.part05.rar",
         "test_read_format_rar5_multiarchive.part01.rar", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opened);
        auto reader = open(c.dir + "/" + c.opened);
        ASSERT_TRUE(reader);
        // source_files() gives every volume path of the set. Its first element must be the first
        // volume, named from the same directory.
        auto sources = reader->source_files();
        ASSERT_EQ(sources.size(), c.volumes);
        EXPECT_EQ(sources.front(), c.dir + "/" + c.first);
        // Both extractions run before the decoder check, so a missing RAR 2.x/2.9 decoder skips
        // the comparison for both together.
        auto whole = extract_with(*open(c.dir + "/" + c.first), tmp / (c.opened + ".a"));
        auto part = extract_with(*reader, tmp / (c.opened + ".b"));
        if (needs_old_decoder(whole)) continue;
        ASSERT_TRUE(whole.ok()) << whole.message();
        ASSERT_TRUE(part.ok()) << part.message();
        EXPECT_EQ(files_under(tmp / (c.opened + ".a")), files_under(tmp / (c.opened + ".b")));
        EXPECT_FALSE(files_under(tmp / (c.opened + ".a")).empty());
    }
}

// Each case copies every volume except one into a fresh folder. Both extraction and listing must
// then fail with MissingVolume and name the absent file.
TEST_F(Rar, MissingVolumeNamesIt) {
    struct Case {
        std::string dir, prefix;
        int parts, missing, width;
    };
    for (const Case& c :
         {Case{fixtures(), "test_read_format_rar5_multiarchive.part", 8, 3, 2},
          Case{fixtures(), "test_read_format_rar5_multiarchive_solid.part", 4, 4, 2},
          Case{fixtures(), "test_rar_multivolume_uncompressed_files.part", 10, 5, 2},
          Case{more(), "rar3-vols.part", 3, 2, 1}}) {
        SCOPED_TRACE(c.prefix);
        const std::string dir = tmp / c.prefix;
        // Volume numbers are zero-padded to width. For example, prefix "rar3-vols.part" with width
        // 1 and i = 2 gives "rar3-vols.part2.rar", and width 2 with i = 3 gives "…part03.rar".
        auto part = [&](int i) {
            std::string n = std::to_string(i);
            return c.prefix + std::string(c.width - n.size(), '0') + n + ".rar";
        };
        for (int i = 1; i <= c.parts; ++i)
            if (i != c.missing)
                test::write_file(dir + "/" + part(i), test::read_file(c.dir + "/" + part(i)));
        auto reader = open(dir + "/" + part(1));
        ASSERT_TRUE(reader);
        auto stats = extract_with(*reader, dir + "/out");
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::MissingVolume) << stats.message();
        // The Chinese error text must contain the missing volume's file name.
        EXPECT_NE(error_text(stats.error(), Language::Chinese).find(part(c.missing)),
                  std::string::npos)
            << stats.message();
        auto list = reader->list();
        ASSERT_FALSE(list.ok());
        // The listing error carries the full path of the missing volume inside the copy folder.
        EXPECT_EQ(list.error().volume, dir + "/" + part(c.missing));
    }
}

TEST_F(Rar, SelfExtractingArchives) {
    // The stub is 70002 bytes starting with "MZ". The archive is appended after it, so the reader
    // has to search past the stub for the RAR signature.
    std::string stub = "MZ" + std::string(70000, '\x90');
    for (const char* name : {"rar5-solid.rar", "rar3-subdirs.rar"}) {
        SCOPED_TRACE(name);
        const std::string sfx = tmp / (std::string(name) + ".exe");
        // Both a RAR 5 and a RAR 3 archive are tried behind the same stub. Each must open as
        // ArchiveFormat::Rar and list at least one entry.
        test::write_file(sfx, stub + test::read_file(more() + "/" + name));
        auto reader = open(sfx);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->format(), ArchiveFormat::Rar);
        auto list = reader->list();
        ASSERT_TRUE(list.ok()) << list.message();
        EXPECT_FALSE(list->empty());
    }
    auto stats = extract_with(*open(tmp / "rar5-solid.rar.exe"), tmp / "out");
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_GT(stats->files, 1u);
    // The stub with no archive behind it must not open as any format.
    test::write_file(tmp / "plain.exe", stub);
    EXPECT_FALSE(open_reader(tmp / "plain.exe").ok());
}

// Each damaged copy must fail as Damaged with the message starting "test2.bin: ", and the three
// other files must be written with the same bytes as from the intact archive.
TEST_F(Rar, DamageFailsOnlyThatEntry) {
    // Four compressed files, not solid; a byte of test2.bin's data is
    // changed so that it fails in different ways part-way or at its end.
    const std::string original =
        test::read_file(fixtures() + "/test_read_format_rar5_multiple_files.rar");
    test::write_file(tmp / "good.rar", original);
    auto good = extract_with(*open(tmp / "good.rar"), tmp / "good");
    ASSERT_TRUE(good.ok()) << good.message();
    auto expected = files_under(tmp / "good");
    ASSERT_EQ(expected.size(), 4u);
    // The expected tree is the intact extraction without test2.bin.
    expected.erase("test2.bin");
    for (int at : {500, 560, 600}) {
        SCOPED_TRACE(at);
        std::string bytes = original;
        // XOR with 0x55 always changes the byte, so each copy differs from the original at exactly
        // that offset.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        const std::string dir = tmp / ("bad" + std::to_string(at));
        test::write_file(dir + ".rar", bytes);
        auto stats = extract_with(*open(dir + ".rar"), dir);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Damaged) << stats.message();
        EXPECT_EQ(stats.message().rfind("test2.bin: ", 0), 0u) << stats.message();
        EXPECT_EQ(files_under(dir), expected);
    }
    // Found by fuzzing the old reader: test.bin decodes to more than its
    // header gives; the entries after it must come from sound state.
    test::write_file(
        tmp / "fuzzed.rar",
        test::read_file(test::source_dir() +
                        "/fuzz/corpus/fuzz_rar/rar5-stale-block-after-overlong-entry"));
    // This fuzz-corpus archive must fail as Damaged without leaving a test.bin in the destination.
    auto fuzzed = extract_with(*open(tmp / "fuzzed.rar"), tmp / "fuzzed");
    ASSERT_FALSE(fuzzed.ok());
    EXPECT_EQ(fuzzed.kind(), ErrorKind::Damaged) << fuzzed.message();
    EXPECT_TRUE(files_under(tmp / "fuzzed").count("test.bin") == 0) << "no damaged file is left";

    // Cut short: the entries before the cut are written.
    test::write_file(tmp / "cut.rar", original.substr(0, original.size() * 3 / 4));
    // The archive is cut to its first three quarters. At least two of the four files must be
    // written before the reader reports the cut as Damaged.
    auto cut = extract_with(*open(tmp / "cut.rar"), tmp / "cut");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.kind(), ErrorKind::Damaged) << cut.message();
    EXPECT_GE(files_under(tmp / "cut").size(), 2u);

    // A stored entry's bad CRC.
    std::string damaged = rar4({{"a.txt", std::string(5000, 'a')}, {"b.txt", "bee"}});
    // Offset 7 + 13 + 32 + 5 + 100 = 157. That is the signature, the main header, a.txt's 32-byte
    // fixed header plus its 5-byte name, and then 100 bytes into its stored data. Only the data
    // CRC can catch this, because the header checksums stay valid.
    damaged[7 + 13 + 32 + 5 + 100] = 'X';  // inside a.txt's data
    test::write_file(tmp / "crc.rar", damaged);
    auto crc = extract_with(*open(tmp / "crc.rar"), tmp / "c");
    ASSERT_FALSE(crc.ok());
    EXPECT_EQ(crc.kind(), ErrorKind::Damaged);
    EXPECT_EQ(crc.message().rfind("a.txt: ", 0), 0u) << crc.message();
    // Only b.txt is written. The a.txt whose CRC does not match is not left in the destination.
    EXPECT_EQ(files_under(tmp / "c"), (std::map<std::string, std::string>{{"b.txt", "bee"}}));
}

// Every archive in hostile/, plus one written here with a packed size of 2^62, is listed and
// extracted into the same box/out. Any failure must carry a message, and afterwards box may hold
// at most the out folder.
TEST_F(Rar, HostileArchivesGiveErrors) {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(fixtures() + "/hostile"))
        names.push_back(f.path().filename().string());
    ASSERT_FALSE(names.empty());
    // Headers that claim sizes far beyond the file.
    Rar5Entry liar{"a.txt", std::string(300, 'x')};
    liar.claimed_packed = std::uint64_t{1} << 62;
    test::write_file(tmp / "huge.rar", rar5({{"ok.txt", "fine"}, liar}));
    // The "../huge.rar" name only marks the written archive. The line below reopens it from tmp
    // instead of from hostile/.
    names.push_back("../huge.rar");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto reader = open_reader(fixtures() + "/hostile/" + name);
        if (name == "../huge.rar") reader = open_reader(tmp / "huge.rar");
        // An archive that does not open at all is accepted and skipped.
        if (!reader) continue;
        auto list = (*reader)->list();
        if (!list.ok()) {
            EXPECT_FALSE(list.message().empty());
        }
        // All archives share one destination, so the final ls catches a file written beside it by
        // any of them.
        auto stats = extract_with(**reader, tmp / "box/out");
        if (!stats.ok()) {
            EXPECT_FALSE(stats.message().empty());
        }
    }
    auto outside = test::run({"ls", "-A", tmp / "box"});
    EXPECT_TRUE(outside.out.empty() || outside.out == "out\n") << "nothing beside the destination";
}

TEST_F(Rar, NameRulesOnWrittenArchives) {
    test::write_file(tmp / "names.rar", rar4({{"docs", "", true},
                                              {"docs\\a.txt", "alpha"},
                                              {"__MACOSX\\._a.txt", "junk"},
                                              {"docs\\.DS_Store", "junk"},
                                              {"b.txt", "beta"},
                                              {"\xD6\xD0\xCE\xC4.txt", "gbk"}}));
    auto reader = open(tmp / "names.rar");
    ASSERT_TRUE(reader);
    auto list = reader->list();
    ASSERT_TRUE(list.ok()) << list.message();
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.name + (e.is_dir ? "|dir" : ""));
    // The last entry's raw name bytes must be listed under the name given here.
    EXPECT_EQ(names, (std::vector<std::string>{"docs|dir", "docs/a.txt", "b.txt", "中文.txt"}));

    Recorder rec;
    auto stats = extract_with(*reader, tmp / "out", std::nullopt, std::nullopt, rec.reporter());
    ASSERT_TRUE(stats.ok()) << stats.message();
    // Three files: docs/a.txt, b.txt and the renamed file. The directory and the dropped entries
    // are not counted.
    EXPECT_EQ(stats->files, 3u);
    EXPECT_EQ(test::read_file(tmp / "out/docs/a.txt"), "alpha");
    EXPECT_EQ(test::read_file(tmp / "out/中文.txt"), "gbk");
    EXPECT_FALSE(test::exists(tmp / "out/docs/.DS_Store"));
    EXPECT_FALSE(test::exists(tmp / "out/__MACOSX"));

    // A name that climbs out with "..\\" must fail the extraction as UnsafeName. ok.txt, which
    // comes before it, is still written, and nothing appears in the parent of out.
    test::write_file(tmp / "evil.rar", rar4({{"ok.txt", "ok"}, {"..\\evil.txt", "evil"}}));
    auto evil = extract_with(*open(tmp / "evil.rar"), tmp / "d/out");
    ASSERT_FALSE(evil.ok());
    EXPECT_EQ(evil.kind(), ErrorKind::UnsafeName) << evil.message();
    EXPECT_EQ(test::read_file(tmp / "d/out/ok.txt"), "ok");
    EXPECT_FALSE(test::exists(tmp / "d/evil.txt"));

    // A valid RAR 4 signature followed by bytes that are not a header. It still opens, but listing
    // must report it as Damaged.
    test::write_file(tmp / "junk.rar", std::string("Rar!\x1A\x07\x00 not really", 19));
    auto bad = open(tmp / "junk.rar")->list();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.kind(), ErrorKind::Damaged) << bad.message();
}

TEST_F(Rar, SolidEntriesSkippedByTheSelectionStillDecode) {
    // Only the last entry of a solid archive is wanted: the ones before it
    // are decoded and dropped so that it comes out right.
    auto all = extract_with(*open(fixtures() + "/test_read_format_rar5_solid.rar"), tmp / "all");
    // The full extraction gives the reference tree. Its lexically greatest path is the one entry
    // selected below.
    ASSERT_TRUE(all.ok()) << all.message();
    auto files = files_under(tmp / "all");
    ASSERT_GT(files.size(), 1u);
    const std::string last = files.rbegin()->first;
    // The selection holds only that name. The result must equal that one file from the full
    // extraction, byte for byte.
    auto one = extract_with(*open(fixtures() + "/test_read_format_rar5_solid.rar"), tmp / "one",
                            std::nullopt, std::vector<std::string>{last});
    ASSERT_TRUE(one.ok()) << one.message();
    EXPECT_EQ(files_under(tmp / "one"), (std::map<std::string, std::string>{*files.rbegin()}));

    CancelFlag cancel;
    int calls = 0;
    auto cancelled = extract_with(
        *open(fixtures() + "/test_read_format_rar5_solid.rar"), tmp / "can", std::nullopt,
        std::nullopt,
        [&](const TaskProgress&) {
            // The flag is set inside the first progress report, so the driver must notice
            // cancellation after extraction has started and return Cancelled.
            if (++calls == 1) cancel.set();
        },
        cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.kind(), ErrorKind::Cancelled);
}

// Runs sorvik-cli in rpc mode with one JSON request per line on stdin. The test is skipped when
// the binary is missing.
TEST_F(Rar, ExtractsThroughRpc) {
    std::string cli = test::binary_dir() + "/sorvik-cli";
    if (!test::exists(cli)) GTEST_SKIP() << "sorvik-cli is not built";
    const std::string archive = more() + "/rar5-psw.rar";
    // The request is built by string concatenation, so the paths go into the JSON unescaped.
    std::string in = R"({"id":1,"cmd":"extract_archive","args":{"path":")" + archive +
                     R"(","dest":")" + tmp / "out" + R"(","password":"password"}})" + "\n";
    // A task-done event and "ok":true must appear in the output, and the extracted stest1.txt must
    // have the known CRC.
    auto r = test::run({cli, "rpc"}, in);
    EXPECT_NE(r.out.find(R"("event":"task-done")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("ok":true)"), std::string::npos) << r.out;
    EXPECT_EQ(crc_of(test::read_file(tmp / "out/stest1.txt")), 0xc5b7e6a2u);

    // Names encrypted: listing without the password asks for it.
    std::string ask =
        R"({"id":2,"cmd":"open_archive","args":{"path":")" + more() + R"(/rar5-hpsw.rar"}})" + "\n";
    auto asked = test::run({cli, "rpc"}, ask);
    // The Chinese password-needed text must appear in the reply when the archive is opened without
    // a password.
    EXPECT_NE(asked.out.find("该压缩包已加密,需要正确密码"), std::string::npos) << asked.out;
    // With the password, the reply lists the decrypted names, including stest1.txt.
    std::string open = R"({"id":3,"cmd":"open_archive","args":{"path":")" + more() +
                       R"(/rar5-hpsw.rar","password":"password"}})" + "\n";
    auto opened = test::run({cli, "rpc"}, open);
    EXPECT_NE(opened.out.find("stest1.txt"), std::string::npos) << opened.out;
}

}  // namespace
}  // namespace sorvik
