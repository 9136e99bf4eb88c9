// The 7z coders as pull streams: each decoder reads its packed input from
// other streams (a slice of the archive file or another coder's output) and
// yields decoded bytes up to the size the folder states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"

namespace sorvik::sevenz {

// A byte source: fills up to `cap` bytes, answers the count, 0 at the end.
class InStream {
public:
    virtual ~InStream() = default;
    virtual Result<std::size_t> read(unsigned char* buf, std::size_t cap) = 0;
};

using InStreamPtr = std::unique_ptr<InStream>;

// Method ids as 7z stores them (big-endian bytes read as one number).
namespace method {
inline constexpr std::uint64_t kCopy = 0x00;
inline constexpr std::uint64_t kDelta = 0x03;
inline constexpr std::uint64_t kX86 = 0x04;
inline constexpr std::uint64_t kPpc = 0x05;
inline constexpr std::uint64_t kIa64 = 0x06;
inline constexpr std::uint64_t kArm = 0x07;
inline constexpr std::uint64_t kArmt = 0x08;
inline constexpr std::uint64_t kSparc = 0x09;
inline constexpr std::uint64_t kArm64 = 0x0A;
inline constexpr std::uint64_t kLzma2 = 0x21;
inline constexpr std::uint64_t kLzma = 0x030101;
inline constexpr std::uint64_t kBcjX86 = 0x03030103;
inline constexpr std::uint64_t kBcj2 = 0x0303011B;
inline constexpr std::uint64_t kBcjPpc = 0x03030205;
inline constexpr std::uint64_t kBcjIa64 = 0x03030401;
inline constexpr std::uint64_t kBcjArm = 0x03030501;
inline constexpr std::uint64_t kBcjArmt = 0x03030701;
inline constexpr std::uint64_t kBcjSparc = 0x03030805;
inline constexpr std::uint64_t kPpmd = 0x030401;
inline constexpr std::uint64_t kDeflate = 0x040108;
inline constexpr std::uint64_t kDeflate64 = 0x040109;
inline constexpr std::uint64_t kBzip2 = 0x040202;
inline constexpr std::uint64_t kZstd = 0x04F71101;
inline constexpr std::uint64_t kAes = 0x06F10701;
}  // namespace method

// The largest LZMA dictionary or PPMd model this reader allocates.
inline constexpr std::uint64_t kMaxCoderMemory = 1536ull << 20;

// Derived AES keys, shared by the folders of one archive: 7-Zip's key
// derivation hashes the password up to 2^N times, so each salt and cost is
// done once. An archive may give every folder its own salt, so the distinct
// (salt, cost) pairs one archive may ask for are bounded by a total of
// hashing rounds: past it a new pair fails at once instead of hashing (a
// hostile archive of thousands of folders at the highest cost would hash
// for hours). Keys already derived stay usable.
class KeyCache {
public:
    // About 512 derivations at 7-Zip's usual cost (2^19), 16 at the highest
    // cost 7-Zip accepts (2^24): seconds of hashing, never hours.
    static constexpr std::uint64_t kRoundsBudget = std::uint64_t{1} << 28;

    // `archive_name` names the archive in the message of a refused pair.
    explicit KeyCache(std::string archive_name = {}, std::uint64_t rounds_budget = kRoundsBudget)
        : archive_name_(std::move(archive_name)), rounds_budget_(rounds_budget) {}

    // The 32-byte key for the password (UTF-8), salt and cost; Unsupported
    // once the archive's pairs would pass the budget.
    Result<std::array<unsigned char, 32>> key(const std::string& password, const std::string& salt,
                                              unsigned cycles_power);

private:
    std::string archive_name_;
    std::uint64_t rounds_budget_;
    std::mutex mutex_;
    std::map<std::string, std::array<unsigned char, 32>> keys_;
    std::set<std::string> pairs_;  // (cost, salt) pairs paid from the budget
    std::uint64_t rounds_spent_ = 0;
};

// A slice of the archive file, read with pread (threads may share the file).
InStreamPtr make_file_slice(File& file, std::uint64_t offset, std::uint64_t size);

// Opens `size` bytes of a coder's input from `offset` on.
using RangeOpener = std::function<Result<InStreamPtr>(std::uint64_t offset, std::uint64_t size)>;

struct CoderSpec {
    std::uint64_t method = 0;
    std::vector<unsigned char> props;
    std::uint64_t out_size = 0;
};

// What a coder needs beyond its inputs.
struct CoderContext {
    const std::optional<std::string>* password = nullptr;
    KeyCache* keys = nullptr;
};

// The decoder for one coder over its input streams (one for every method but
// BCJ2, which takes four). Unknown methods, bad properties and a missing
// password fail here.
Result<InStreamPtr> make_decoder(const CoderSpec& spec, std::vector<InStreamPtr> inputs,
                                 const CoderContext& context);

// Ranges of a 7zAES coder's output over the packed bytes at [offset, offset +
// size) of the file, each decrypted on its own: in CBC a range needs only the
// encrypted block before it. Fails as make_decoder does without a password.
Result<RangeOpener> make_aes_ranges(const CoderSpec& spec, File& file, std::uint64_t offset,
                                    std::uint64_t size, const CoderContext& context);

// The method's name for messages ("LZMA", "7zAES", or the id in hex).
std::string method_name(std::uint64_t id);

}  // namespace sorvik::sevenz
