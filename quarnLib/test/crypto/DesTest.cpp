/*
 * Checks the DES class against a published vector and the key derivation against the openssl
 * command. The hex helpers turn readable constants into raw bytes and back, and the key helper
 * turns them into the optional key slots of a Des object. The mode number passed to Encrypt and
 * Decrypt selects the slot. The padding rules tested on Des alone are what the derivation test
 * then relies on when it builds its reference input.
 */
#include "quarnLib/conn/derivePSK.h"
#include "quarnLib/crypto/legacy/Des.h"
#include "quarnLib/error/guard.h"

#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/ShellOutput.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

using quarn::crypto::legacy::Des;
using quarn::crypto::legacy::DesKey;
using quarn::crypto::legacy::DesKeys;
using quarn::error::Code;
using quarn::test::HasError;
using testing::HasSubstr;

namespace {

// Takes two digits per byte, so "85e8" gives the bytes 0x85 and 0xe8. An odd last digit is
// dropped, and an empty text gives an empty result.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15: 0x85 becomes
// 8 and 5. A negative char would index outside the table.
std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

DesKey key(std::string_view hex) {
    return DesKey::fromHex(hex).value();
}

constexpr const char* fipsKey = "133457799bbcdff1";
constexpr const char* key1Hex = "0e329232ea6d0d73";

// The worked example of FIPS 46-3: 0123456789abcdef under 133457799bbcdff1.
TEST(Des, FipsVectorUnderKey1ForEveryModeButTwoAndThree) {
    const Des des(DesKeys{key(fipsKey), key(key1Hex), std::nullopt});
    const std::string block = fromHex("0123456789abcdef");
    for (const int mode : {0, 1, 4, -1}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(toHex(des.Encrypt(block, mode)), "85e813540f0ab405");
        EXPECT_EQ(des.Decrypt(fromHex("85e813540f0ab405"), mode, false), block);
    }
    // Mode 2 selects key 2, which gives another block.
    EXPECT_NE(toHex(des.Encrypt(block, 2)), "85e813540f0ab405");
    // The same vector with the slots exchanged: now modes 2 and 3 give the known block and mode 1
    // does not, so each mode is tied to its slot.
    const Des swapped(DesKeys{key(key1Hex), key(fipsKey), key(fipsKey)});
    EXPECT_EQ(toHex(swapped.Encrypt(block, 2)), "85e813540f0ab405");
    EXPECT_EQ(toHex(swapped.Encrypt(block, 3)), "85e813540f0ab405");
    EXPECT_NE(toHex(swapped.Encrypt(block, 1)), "85e813540f0ab405");
}

TEST(Des, KeysTwoAndThreeExistOnlyWhenProvided) {
    const Des des(DesKeys{key(fipsKey), std::nullopt, std::nullopt});
    for (const int mode : {2, 3}) {
        // Encrypt returns a plain string and reports a missing key by throwing; guarded turns that
        // into a result the matcher can examine.
        const auto r = quarn::guarded([&] { return des.Encrypt("12345678", mode); });
        EXPECT_THAT(r, HasError(Code::InvalidParam, HasSubstr("DES key " + std::to_string(mode) + " is not set")));
        const auto d = quarn::guarded([&] { return des.Decrypt("12345678", mode, true); });
        EXPECT_THAT(d, HasError(Code::InvalidParam));
    }
}

TEST(Des, BlankPaddingToWholeBlocksAndTrimmedDecryption) {
    // Lengths round up to a multiple of 8: 9 becomes 16, while 8 stays 8 and 0 stays 0, so whole
    // blocks get no extra padding block.
    const Des des(DesKeys{key(key1Hex), std::nullopt, std::nullopt});
    const struct {
        std::size_t length;
        std::size_t encrypted;
    } cases[] = {{0, 0}, {1, 8}, {4, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The text has no blanks of its own, so trimming can take away nothing but the padding.
        const std::string text(c.length, 'x');
        const std::string out = des.Encrypt(text, 1);
        EXPECT_EQ(out.size(), c.encrypted);
        std::string padded = text;
        padded.resize(c.encrypted, ' ');
        EXPECT_EQ(des.Decrypt(out, 1, false), padded);
        EXPECT_EQ(des.Decrypt(out, 1, true), text);
        // A trailing partial block is ignored.
        EXPECT_EQ(des.Decrypt(out + "abc", 1, false), padded);
    }
    // Trimming takes blanks, tabs and line ends from both ends, nothing inside.
    EXPECT_EQ(des.Decrypt(des.Encrypt("\t\r\n a b \n", 1), 1, true), "a b");
    // The text has 9 characters, so 7 blanks fill it up to 16, and they stay when trimming is off.
    EXPECT_EQ(des.Decrypt(des.Encrypt("\t\r\n a b \n", 1), 1, false), "\t\r\n a b \n       ");
}

TEST(DesKey, OnlySixteenHexDigits) {
    EXPECT_TRUE(DesKey::fromHex("0123456789ABCDEF").hasValue());
    // The last two have the right length of 16 and fail only by a character, a leading blank or an
    // "x", that a lenient number parser would accept.
    for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", " 123456789abcdef",
                            "0x23456789abcdef"}) {
        SCOPED_TRACE(bad);
        const auto r = DesKey::fromHex(bad);
        EXPECT_THAT(r, HasError(Code::InvalidParam, "A DES key must be 16 hexadecimal digits"));
    }
}

// derivePSK against the same steps done by the openssl and coreutils commands:
// DES-ECB of the blank-padded joined text, base64, '+' and '/' replaced.
TEST(DerivePSK, EqualsOpensslEncOfTheBlankPaddedText) {
    quarn::test::TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    // Only key 1 is set, so the derivation must work with that key alone.
    const Des des(DesKeys{key(key1Hex), std::nullopt, std::nullopt});
    const struct {
        const char* token;
        const char* secret;
        std::size_t joined;
    } cases[] = {
        {"abc", "", 4},                // one block of which four blanks; the key ends in one '='
        {"0123456789abcde", "", 16},   // two blocks, no blank block added
        {"0123456789abcdef", "", 17},  // three blocks
        {"T", "secretsecret", 14},     // a '+' to replace
        {"0123456789abcdef0123456789abcdef", "a secret with blanks", 53},
    };
    bool replacedSome = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        std::string joined = std::string(c.token) + "_" + c.secret;
        ASSERT_EQ(joined.size(), c.joined);
        // Rounds up to whole blocks: 4 gives 11 / 8 * 8 = 8, 16 stays 16, and 17 gives 24.
        joined.resize((joined.size() + 7) / 8 * 8, ' ');
        const auto file = tmp / "joined";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the command reads it.
        std::ofstream(file, std::ios::binary) << joined;
        // The text is padded already, so -nopad keeps openssl from adding its own padding, and -w0
        // keeps base64 from breaking the line.
        const auto reference = quarn::test::shellOutput(
            std::string("openssl enc -des-ecb -nopad -K ") + key1Hex + " -provider legacy -provider default -in " +
            file.string() + " | base64 -w0");
        ASSERT_TRUE(reference.has_value()) << "the openssl command is needed (scripts/setup installs it)";
        std::string expected = *reference;
        for (char& ch : expected) {
            if (ch == '+') ch = '-', replacedSome = true;
            if (ch == '/') ch = '_', replacedSome = true;
        }
        const std::string psk = quarn::conn::derivePSK(c.token, c.secret, des);
        EXPECT_EQ(psk, expected);
        // Base64 gives 4 characters for every 3 bytes begun: 8 bytes give 4 * (10 / 3) = 12, and
        // 24 give 32.
        EXPECT_EQ(psk.size(), 4 * ((joined.size() + 2) / 3));
        EXPECT_EQ(psk.find_first_of("+/"), std::string::npos);
    }
    EXPECT_TRUE(replacedSome) << "the cases must show the replacement of '+' and '/'";
    EXPECT_EQ(quarn::conn::derivePSK("abc", "", des).back(), '=');
    EXPECT_EQ(quarn::conn::derivePSK("abc", "", des).size(), 12u);
}

} // namespace
