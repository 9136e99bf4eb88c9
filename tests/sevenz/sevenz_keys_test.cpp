// The 7zAES key cache of one archive: keys are derived once per (salt, cost,
// password), and the distinct (salt, cost) pairs an archive may ask for are
// bounded by a budget of hashing rounds (small budgets here, so that the
// test hashes little).
#include <gtest/gtest.h>

#include "engine/sevenz/sevenz_coders.h"

namespace sorvik::sevenz {
namespace {

class Empty : public InStream {
public:
    Result<std::size_t> read(unsigned char*, std::size_t) override { return std::size_t{0}; }
};

// 7zAES properties: cost, then salt and IV sizes, the salt, a zero IV.
std::vector<unsigned char> aes_props(unsigned power, const std::string& salt) {
    std::string p;
    p += static_cast<char>(power | 0x80 | 0x40);
    p += static_cast<char>(((salt.size() - 1) << 4) | 15);
    p += salt + std::string(16, '\0');
    return {p.begin(), p.end()};
}

TEST(SevenZKeys, DistinctPairsAreBoundedPerArchive) {
    KeyCache keys("evil.7z", 4096);
    struct Step {
        const char* salt;
        unsigned power;
        const char* password;
        bool derived;
    };
    const Step steps[] = {
        {"s1", 10, "pw", true},      // 1024 of 4096
        {"s1", 10, "other", true},   // another password on a paid pair: free
        {"s2", 11, "pw", true},      // 3072
        {"raw", 0x3F, "pw", true},   // no hashing at all
        {"s3", 11, "pw", false},     // would pass the budget
        {"s3", 10, "pw", true},      // exactly the budget
        {"s1", 10, "pw", true},      // cached
        {"s4", 0, "pw", false},      // budget spent: even one round is refused
        {"s2", 11, "another", true}  // paid pairs stay usable
    };
    std::optional<std::array<unsigned char, 32>> first;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.salt) + " " + std::to_string(s.power) + " " + s.password);
        auto key = keys.key(s.password, s.salt, s.power);
        ASSERT_EQ(key.ok(), s.derived) << (key.ok() ? "" : key.message());
        if (!key.ok()) {
            EXPECT_EQ(key.kind(), ErrorKind::Unsupported);
            EXPECT_EQ(key.error().code, ErrorCode::KeyDerivationLimit);
            EXPECT_EQ(key.error().path, "evil.7z");
        } else if (std::string(s.salt) == "s1" && std::string(s.password) == "pw") {
            if (first) {
                EXPECT_EQ(*key, *first) << "the cached key is the derived one";
            }
            first = *key;
        }
    }
}

TEST(SevenZKeys, DecoderRefusesPastTheBudgetAndAboveSevenZipsCost) {
    KeyCache keys("evil.7z", 2048);
    const std::optional<std::string> password = "pw";
    CoderContext context{&password, &keys};
    auto decoder = [&](unsigned power, const std::string& salt) {
        std::vector<InStreamPtr> in;
        in.push_back(std::make_unique<Empty>());
        return make_decoder(CoderSpec{method::kAes, aes_props(power, salt), 0}, std::move(in),
                            context);
    };
    EXPECT_TRUE(decoder(11, "salt-a").ok());
    auto refused = decoder(11, "salt-b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.kind(), ErrorKind::Unsupported);
    EXPECT_EQ(refused.error().code, ErrorCode::KeyDerivationLimit);
    EXPECT_EQ(refused.error().path, "evil.7z");
    EXPECT_TRUE(decoder(11, "salt-a").ok()) << "a folder sharing the paid salt still decodes";

    // 7-Zip accepts costs up to 2^24 (and 0x3F, no hashing): 25 and above are
    // refused before any hashing, whatever the budget.
    KeyCache roomy("big.7z", std::uint64_t{1} << 40);
    context.keys = &roomy;
    for (unsigned power : {25u, 30u, 62u}) {
        auto high = decoder(power, "salt");
        ASSERT_FALSE(high.ok()) << power;
        EXPECT_EQ(high.kind(), ErrorKind::Unsupported);
    }
}

}  // namespace
}  // namespace sorvik::sevenz
