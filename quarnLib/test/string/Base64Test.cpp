/*
 * Checks Base64 decoding and encoding in two forms, the standard alphabet with padding and the URL
 * alphabet without it. Decoding is tried with the URL form against fixed texts, then against
 * malformed texts and texts cut by a NUL byte. Encoding is compared with stored Python results
 * and, where python3 is present, with its live output for random data. That last test also decodes
 * each URL text, so both directions must agree on the same bytes.
 */
#include "quarnLib/string/base64.h"

#include "quarnLib/test/support/ShellOutput.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using quarn::error::Code;
using quarn::string::Base64Padded;
using quarn::string::Base64UrlUnpadded;
using quarn::string::base64Encode;

namespace {

// Decoding gives unsigned bytes, so expected text is brought into the same type before comparing.
// The view carries a length, so zero bytes inside a std::string survive.
std::vector<unsigned char> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Encoded with `basenc --base64url`, which pads; every padded text must also
// decode without its padding (so "Zm9vYg", six symbols, gives four bytes).
const struct {
    // A std::string with an explicit length is needed for the rows with zero bytes, because a
    // plain literal would end at the first one.
    std::string data;
    // The bytes FB EF BE are the bits 111110 four times, symbol 62, hence four '-'. FF FF FF gives
    // symbol 63 four times, hence four '_'.
    const char* text;
} vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {std::string(1, '\0'), "AA=="},
    {std::string(2, '\0'), "AAA="},
    {std::string(3, '\0'), "AAAA"},
    {"\xFB\xEF\xBE", "----"},
    {"\xFF\xFF\xFF", "____"},
    {"\xFB\xFF", "-_8="},
    {"\x3E\x3F", "Pj8="},
    {"\x3F\xBF\x7E", "P79-"},
    {"\x25\x65\xFB\x24\xC1\x8A\x64", "JWX7JMGKZA=="},
    {"\x9E\x82\x73\x18\x8C\xF2\xAB\x65", "noJzGIzyq2U="},
    {"\x6B\x10\xD0\x3A\x11\x8D\xC6\xE5\x96", "axDQOhGNxuWW"},
    {"\xB1\x9D\xE5\x95\x95\xC3\xE0\x4E\x77\xCC", "sZ3llZXD4E53zA=="},
    {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97\x61\x96\x9B\x71\xD7\x9F"
                 "\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF",
                 48),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
};

TEST(Base64Url, DecodesPaddedAndUnpaddedText) {
    for (const auto& v : vectors) {
        const std::string padded = v.text;
        // Without a '=' find returns npos and substr keeps the whole text, so rows that need no
        // padding are simply decoded twice.
        const std::string unpadded = padded.substr(0, padded.find('='));
        for (const auto& text : {padded, unpadded}) {
            SCOPED_TRACE(text);
            const auto r = quarn::string::base64Decode<Base64UrlUnpadded>(text);
            ASSERT_TRUE(r.hasValue()) << r.error().what();
            EXPECT_EQ(r.value(), bytes(v.data));
        }
    }
}

// Padding may be left out, but when present it must fill the last block to exactly four characters
// and nothing may follow it. A last block of one symbol holds only 6 bits, too few for a byte, so
// it is refused with or without padding.
TEST(Base64Url, BadInputIsADomainError) {
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"a last block of one symbol", "Zm9vY"},
        {"a single symbol", "Z"},
        {"a single symbol with padding", "Z==="},
        {"'+' of the standard alphabet", "Zm+v"},
        {"'/' of the standard alphabet", "Zm/v"},
        {"blank", "Zm9 v"},
        {"line break", "Zm9v\n"},
        {"byte from 0x80 up", "Zm9\xC3"},
        {"padding alone", "===="},
        {"one '=' alone", "="},
        {"padding after a full block", "Zm9v="},
        {"padding that does not complete the block", "Zg="},
        {"too much padding", "Zg==="},
        {"too much padding after three symbols", "Zm8=="},
        {"symbol after padding", "Zg==Zg=="},
        {"symbol inside padding", "Zg=g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = quarn::string::base64Decode<Base64UrlUnpadded>(c.text);
        ASSERT_FALSE(r.hasValue());
        // Every kind of bad input in the table gives the same code, StdDomain, with a message that
        // is not empty.
        EXPECT_TRUE(r.error().is(Code::StdDomain)) << r.error().what();
        EXPECT_FALSE(r.error().message().empty());
    }
}

// Decoding stops at the first zero byte and never judges what comes after it, so characters
// outside the alphabet are accepted there. A zero byte at the very start gives empty data.
TEST(Base64Url, NulByteEndsTheInput) {
    using namespace std::string_literals;
    const struct {
        // The rows use the s suffix because it keeps the bytes after the NUL; converting a plain
        // literal would cut the text there and leave nothing to test.
        std::string text;
        std::string data;
    } ok[] = {
        {"Zm9v\0!!+/"s, "foo"},
        {"Zm8\0AAAA"s, "fo"},
        {"Zg\0="s, "f"},
        {"\0Zm9v"s, ""},
    };
    for (const auto& c : ok) {
        const auto r = quarn::string::base64Decode<Base64UrlUnpadded>(c.text);
        ASSERT_TRUE(r.hasValue()) << r.error().what();
        EXPECT_EQ(r.value(), bytes(c.data));
    }
    // What precedes the NUL follows the usual rules.
    const auto cut = quarn::string::base64Decode<Base64UrlUnpadded>("Zm9vY\0mE="s);
    // "Zm9vYmE=" without the NUL would be valid text for "fooba". Cut after the fifth symbol, it
    // ends in a block of one and must be refused.
    ASSERT_FALSE(cut.hasValue());
    EXPECT_TRUE(cut.error().is(Code::StdDomain));
}

// Turns each pair of hex digits into one byte, so "7E8A" gives 7E and 8A. An odd last digit is
// ignored, empty text gives an empty string, and stoi throws when a pair does not start with a hex
// digit.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Written by Python's base64.b64encode and base64.urlsafe_b64encode (padding
// stripped) from seeded random bytes: every length modulo 3, both alphabets'
// last two symbols.
const struct {
    // Input bytes as hex digits. For 36, the bits 00110110 split into 001101 and 10, filled up to
    // 100000, which are symbols 13 and 32: "Ng".
    const char* hex;
    const char* standard;
    // Differs from the standard text in two ways only: '-' and '_' stand for '+' and '/', and the
    // trailing '=' are gone.
    const char* url;
} pythonVectors[] = {
    {"", "", ""},
    {"36", "Ng==", "Ng"},
    {"7E8A", "foo=", "foo"},
    {"829525", "gpUl", "gpUl"},
    {"E69BEECB", "5pvuyw==", "5pvuyw"},
    {"C93C8672A1", "yTyGcqE=", "yTyGcqE"},
    {"B785B84C528C", "t4W4TFKM", "t4W4TFKM"},
    {"5405233EAC0E2A", "VAUjPqwOKg==", "VAUjPqwOKg"},
    {"8C68C3CEE03039BA", "jGjDzuAwObo=", "jGjDzuAwObo"},
    {"5C30F9638AE76FF890", "XDD5Y4rnb/iQ", "XDD5Y4rnb_iQ"},
    {"82343E2D8E8F3C0E52D2", "gjQ+LY6PPA5S0g==", "gjQ-LY6PPA5S0g"},
    {"3A2FD9F556C5E99EF8EBDFD53083F2C978E6FA2249FA88E109CFD80AB1BCF1",
     "Oi/Z9VbF6Z7469/VMIPyyXjm+iJJ+ojhCc/YCrG88Q==", "Oi_Z9VbF6Z7469_VMIPyyXjm-iJJ-ojhCc_YCrG88Q"},
    {"86B69A6015F08330C63211629F0C0090B7803A114A65007580875D7F6AA995BC",
     "hraaYBXwgzDGMhFinwwAkLeAOhFKZQB1gIddf2qplbw=", "hraaYBXwgzDGMhFinwwAkLeAOhFKZQB1gIddf2qplbw"},
    {"105165BBFBC47DC6A0F9107EDBF0AD2D863442661B486C84F9E540C21A3683BCD9",
     "EFFlu/vEfcag+RB+2/CtLYY0QmYbSGyE+eVAwho2g7zZ", "EFFlu_vEfcag-RB-2_CtLYY0QmYbSGyE-eVAwho2g7zZ"},
};

TEST(Base64Encode, MatchesPythonsEncoders) {
    for (const auto& v : pythonVectors) {
        const std::string data = fromHex(v.hex);
        SCOPED_TRACE(v.hex);
        EXPECT_EQ(base64Encode<Base64Padded>(data), v.standard);
        EXPECT_EQ(base64Encode<Base64UrlUnpadded>(data), v.url);
        const std::vector<unsigned char> b = bytes(data);
        // The same bytes given as a view must encode like the string, including zero bytes and
        // those from 0x80 up.
        EXPECT_EQ(base64Encode<Base64Padded>(quarn::memory::View<const unsigned char>(b.data(), b.size())), v.standard);
        // The size computed in advance must equal the length of the real text. For 7 bytes that is
        // 12 with padding, three blocks of four, and 10 without, as 56 bits need ten symbols of 6.
        EXPECT_EQ(Base64Padded::encodedSize(data.size()), std::string(v.standard).size());
        EXPECT_EQ(Base64UrlUnpadded::encodedSize(data.size()), std::string(v.url).size());
    }
    // The whole alphabets, in order.
    const std::string all = fromHex("00108310518720928B30D38F41149351559761969B71D79F8218A39259A7A29AAB"
                                    "B2DBAFC31CB3D35DB7E39EBBF3DFBF");
    // These 48 bytes are 384 bits, cut into the 64 values from 0 to 63 in rising order, so each
    // symbol appears once and a swapped pair would show.
    EXPECT_EQ(base64Encode<Base64Padded>(all), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_EQ(base64Encode<Base64UrlUnpadded>(all),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

// Random data of every length up to 300 bytes, encoded here and by the Python
// that runs the tests, in one run of it.
TEST(Base64Encode, RandomDataMatchesPythonAndDecodesBack) {
    // Runs an empty program first, so a machine without the interpreter skips the test instead of
    // failing it.
    if (!quarn::test::shellOutput("python3 -c pass >/dev/null 2>&1")) GTEST_SKIP() << "no python3";
    quarn::test::TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    // The fixed seed makes the samples the same in each run, so a failure can be repeated.
    std::mt19937 random(14);
    std::vector<std::string> samples;
    {
        // The enclosing block closes the stream, so the file is complete on disk before Python
        // opens it. Binary mode keeps the random bytes unchanged.
        std::ofstream out(tmp / "samples", std::ios::binary);
        for (std::size_t n = 0; n <= 300; ++n) {
            std::string s(n, '\0');
            for (char& c : s) c = static_cast<char>(random());
            // The length goes on a line of its own before the data, because random bytes may
            // contain line breaks and could not be split by line.
            out << n << '\n' << s;
            samples.push_back(std::move(s));
        }
    }
    // The script reads a length line, then exactly that many bytes, and prints the padded and the
    // stripped text separated by a space. An empty URL text is printed as '-' so that its line
    // still has something in the second place.
    const auto encoded = quarn::test::shellOutput(
        "python3 -c \"import base64, sys\n"
        "f = open(sys.argv[1], 'rb')\n"
        "while line := f.readline():\n"
        "    d = f.read(int(line))\n"
        "    print(base64.b64encode(d).decode(), base64.urlsafe_b64encode(d).decode().rstrip('=') or '-')\n\" " +
        (tmp / "samples").string());
    ASSERT_TRUE(encoded.has_value());
    std::istringstream lines(*encoded);
    for (const std::string& s : samples) {
        SCOPED_TRACE(s.size());
        std::string standard, url;
        // For the empty sample, which comes first, the line is " -". Reading it with >> would take
        // the dash as the standard text and shift every later pair, so the whole line is read
        // instead.
        if (s.empty()) {
            std::getline(lines, url);
            EXPECT_EQ(url, " -");
            EXPECT_EQ(base64Encode<Base64Padded>(s), "");
            continue;
        }
        // Stops at the first missing pair, since the comparisons after it would only repeat the
        // same failure.
        ASSERT_TRUE(lines >> standard >> url);
        EXPECT_EQ(base64Encode<Base64Padded>(s), standard);
        EXPECT_EQ(base64Encode<Base64UrlUnpadded>(s), url);
        const auto back = quarn::string::base64Decode<Base64UrlUnpadded>(url);
        ASSERT_TRUE(back.hasValue());
        EXPECT_EQ(back.value(), bytes(s));
    }
}

} // namespace
