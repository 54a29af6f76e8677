/*
 * Checks that random bytes fill exactly the requested view and that random tokens have a fixed
 * shape. The filling logic runs against a predictable source, so the bytes, their order and the
 * number of draws can be compared exactly. The real device is only tested for properties that hold
 * with overwhelming likelihood, such as not leaving 64 zero bytes.
 */
#include "quarnLib/util/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace {

using quarn::memory::View;

/// Hands out 0x44332211, 0x88776655, 0xccbbaa99, ... and counts the draws.
struct CountingSource {
    int draws = 0;
    std::uint32_t operator()() {
        // The counter moves on by one draw, the base by four bytes: draw one covers bytes 1 to 4,
        // draw two bytes 5 to 8.
        const auto base = static_cast<std::uint32_t>(4 * draws++);
        std::uint32_t v = 0;
        // Byte number n has the value n * 0x11, lowest byte first. In the second draw base is 4,
        // so i = 0 gives 5 * 0x11 = 0x55 in the lowest byte.
        for (std::uint32_t i = 0; i < 4; ++i) v |= ((base + i + 1) * 0x11u & 0xffu) << (8 * i);
        return v;
    }
};

TEST(Random, FillDrawsOncePerWordAndOnceForTheRest) {
    // The expected bytes are the words' bytes from the lowest up, which matches memory order only
    // on a little-endian machine.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "expects little-endian words";
    struct Case {
        std::size_t offset; // start of the view inside the buffer; 1 is not word-aligned
        std::size_t size;
        int draws;
        std::vector<unsigned char> bytes;
    };
    // Five bytes need two draws: one full word, then a second of which only the lowest byte, 0x55,
    // is used. The cases with offset 1 show that the view need not start on a word border.
    const Case cases[] = {
        {0, 0, 0, {}},
        {0, 3, 1, {0x11, 0x22, 0x33}},
        {0, 4, 1, {0x11, 0x22, 0x33, 0x44}},
        {0, 5, 2, {0x11, 0x22, 0x33, 0x44, 0x55}},
        {1, 7, 2, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
        {1, 9, 3, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        std::array<unsigned char, 16> mem;
        // The filler 0xee differs from all expected bytes, so a stray write of one of them shows
        // up.
        mem.fill(0xee);
        CountingSource source;
        quarn::util::internal::fillRandomFrom(View<unsigned char>(mem.data() + c.offset, c.size), source);
        EXPECT_EQ(source.draws, c.draws);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), mem.begin() + static_cast<long>(c.offset)));
        // Nothing outside the view is touched.
        EXPECT_TRUE(std::all_of(mem.begin(), mem.begin() + static_cast<long>(c.offset),
                                [](unsigned char b) { return b == 0xee; }));
        EXPECT_TRUE(std::all_of(mem.begin() + static_cast<long>(c.offset + c.size), mem.end(),
                                [](unsigned char b) { return b == 0xee; }));
    }
}

TEST(Random, FillOverwritesFromTheDevice) {
    std::array<unsigned char, 64> mem{};
    quarn::util::fillRandom(View<unsigned char>(mem.data(), mem.size()));
    EXPECT_TRUE(std::any_of(mem.begin(), mem.end(), [](unsigned char b) { return b != 0; }));
    quarn::util::fillRandom(View<unsigned char>()); // nothing to fill, nothing drawn
}

TEST(Random, TokensAreThirtyTwoLowerCaseHexDigits) {
    // About a third of all tokens have no byte below 16; across many tokens every
    // byte's two digits, leading 0 included, must still be there.
    std::vector<quarn::string::Str> tokens;
    for (int i = 0; i < 200; ++i) {
        const quarn::string::Str token = quarn::util::randomToken();
        // 32 digits are 16 bytes at two digits each.
        ASSERT_EQ(token.size(), 32u) << token;
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.push_back(token);
    }
    // Sorting puts equal tokens side by side, where adjacent_find would see them; reaching the end
    // means that all 200 differ.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
}

} // namespace
