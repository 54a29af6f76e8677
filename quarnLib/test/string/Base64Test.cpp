#include "quarnLib/string/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quarn::error::Code;
using quarn::string::Base64UrlUnpadded;

namespace {

std::vector<unsigned char> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Encoded with `basenc --base64url`, which pads; every padded text must also
// decode without its padding (so "Zm9vYg", six symbols, gives four bytes).
const struct {
    std::string data;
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
        const std::string unpadded = padded.substr(0, padded.find('='));
        for (const auto& text : {padded, unpadded}) {
            SCOPED_TRACE(text);
            const auto r = quarn::string::base64Decode<Base64UrlUnpadded>(text);
            ASSERT_TRUE(r.hasValue()) << r.error().what();
            EXPECT_EQ(r.value(), bytes(v.data));
        }
    }
}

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
        EXPECT_TRUE(r.error().is(Code::StdDomain)) << r.error().what();
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(Base64Url, NulByteEndsTheInput) {
    using namespace std::string_literals;
    const struct {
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
    ASSERT_FALSE(cut.hasValue());
    EXPECT_TRUE(cut.error().is(Code::StdDomain));
}

} // namespace
