/*
 * Checks the parsing of text into numbers, booleans, strings and JSON. The rules differ by target:
 * a number is read from the start of the text and the rest is ignored, while a boolean or a JSON
 * document must use the whole text. The checked form returns a value or an error, and fromString
 * ends the process on failure. Most tests go through one helper that expects either a value or an
 * error code.
 */
#include "quarnLib/json/fromStringOverloads.h"
#include "quarnLib/string/fromString.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quarn::error::Code;
using quarn::string::Str;

/// Parses `text` into T and expects `expected`, or a failure with `code` when there is none.
template <class T>
void expectParse(std::string_view text, std::optional<T> expected, Code code = Code::StdRuntime) {
    // The helper runs many times from loops, so the trace adds the text and the target type to a
    // failure.
    SCOPED_TRACE(::testing::Message() << "text '" << text << "' into " << quarn::util::typeName<T>());
    const quarn::ErrorOr<T> r = quarn::fromStringChecked<T>(text);
    if (expected) {
        // Leaves only the helper, not the calling test, when there is no value; it must come
        // before the result is dereferenced.
        ASSERT_TRUE(r.hasValue()) << r.error().what();
        EXPECT_EQ(*r, *expected);
    } else {
        // The unary plus widens byte-sized results to int, so an unexpected value is printed as a
        // number and not as a character.
        ASSERT_FALSE(r.hasValue()) << "read " << +*r;
        EXPECT_TRUE(r.error().is(code)) << r.error().what();
    }
}

// Blanks and a plus sign before the number are accepted, and commas may group digits by three.
// Reading stops at the first character that does not fit, so "1.5" into an integer gives 1.
TEST(FromStringNumber, ReadsTheLeadingNumberAndIgnoresTheRest) {
    struct Case {
        std::string_view text;
        std::int64_t value;
    };
    for (const Case& c : {Case{"12abc", 12}, {"+12", 12}, {" 12", 12}, {"12 ", 12}, {"\t\r\n12", 12},
                          {"1.5", 1}, {"-42", -42}, {"1,000", 1000}, {"1,234,567", 1234567}}) {
        expectParse<std::int64_t>(c.text, c.value);
        // All values in the table fit into int, so the cast loses nothing.
        expectParse<int>(c.text, static_cast<int>(c.value));
    }
}

// "1,00" fails although it starts with a digit: once a comma is used, the group after it needs
// three digits, and the text is not cut back to 1.
TEST(FromStringNumber, TextWithoutLeadingNumberFails) {
    for (std::string_view text : {"abc", "", " ", "-", "+", ".", "x12", "1,00"}) {
        expectParse<std::int64_t>(text, std::nullopt);
        expectParse<unsigned int>(text, std::nullopt);
        expectParse<long double>(text, std::nullopt);
    }
}

// Both ends of a type's range are tried with the last value that fits and the first that does not.
// A value outside the range is an error and is never clamped to the limit.
TEST(FromStringNumber, RangeOfTheTargetIsEnforced) {
    expectParse<unsigned short>("65535", 65535);
    expectParse<unsigned short>("70000", std::nullopt);
    expectParse<unsigned short>("-70000", std::nullopt);
    expectParse<std::int64_t>("-9223372036854775808", INT64_MIN);
    expectParse<std::int64_t>("9223372036854775808", std::nullopt);
    expectParse<std::uint64_t>("18446744073709551615", UINT64_MAX);
    expectParse<std::uint64_t>("18446744073709551616", std::nullopt);
    // Byte-sized integers read as numbers, not as characters.
    expectParse<unsigned char>("255", 255);
    expectParse<unsigned char>("256", std::nullopt);
    expectParse<signed char>("-128", -128);
    expectParse<signed char>("-129", std::nullopt);
}

TEST(FromStringNumber, NegativeTextIntoUnsignedTargetIsRefused) {
    // The stream would wrap "-1" to the largest value.
    for (std::string_view text : {"-1", " -1", "-18446744073709551615", "-1abc"}) {
        expectParse<unsigned short>(text, std::nullopt);
        expectParse<unsigned int>(text, std::nullopt);
        // For 64 bits, -18446744073709551615 would wrap to 1, a harmless-looking result, so
        // checking only the size of the outcome could not catch it.
        expectParse<std::uint64_t>(text, std::nullopt);
        expectParse<unsigned char>(text, std::nullopt);
    }
    // Minus zero is not below zero, so the sign alone does not cause a refusal.
    for (std::string_view text : {"-0", " -0", "-0abc"}) {
        expectParse<unsigned short>(text, 0);
        expectParse<unsigned int>(text, 0U);
        expectParse<std::uint64_t>(text, 0U);
    }
}

// For an unsigned short the range is reported ahead of the sign: 70000 is over 65535, so "-70000"
// is out of range, while "-1" is small enough and fails for being negative.
TEST(FromStringNumber, FailuresSayWhatWasWrongAndQuoteTheText) {
    const struct {
        std::string_view text;
        // The whole source text is quoted after the colon. For empty text the message ends at the
        // colon, with no blank after it.
        const char* message;
    } cases[] = {
        {"abc", "Not a number: abc"},
        {"", "Not a number:"},
        {"1,00", "Not a number: 1,00"},
        {"70000", "Number out of range: 70000"},
        {"-70000", "Number out of range: -70000"},
        {"-1", "Negative value for an unsigned number: -1"},
    };
    for (const auto& c : cases) {
        const auto r = quarn::fromStringChecked<unsigned short>(c.text);
        ASSERT_FALSE(r.hasValue()) << c.text;
        EXPECT_TRUE(r.error().is(Code::StdRuntime)) << r.error().what();
        EXPECT_EQ(r.error().message().std(), c.message) << c.text;
    }
    // The range message is the same for a floating target and, below, for a byte-sized one.
    const auto wide = quarn::fromStringChecked<double>("1e999");
    ASSERT_FALSE(wide.hasValue());
    EXPECT_EQ(wide.error().message(), "Number out of range: 1e999");
    const auto byte = quarn::fromStringChecked<unsigned char>("256");
    ASSERT_FALSE(byte.hasValue());
    EXPECT_EQ(byte.error().message(), "Number out of range: 256");
}

// Exponents, digit groups and trailing text work as they do for integers, but here the decimal
// part is read too.
TEST(FromStringNumber, FloatingValues) {
    expectParse<long double>("3.5e2", 350.0L);
    expectParse<long double>("-0.5", -0.5L);
    expectParse<long double>("1,234.5", 1234.5L);
    expectParse<long double>("7 ms", 7.0L);
    expectParse<double>("0.25", 0.25);
    // The largest double is about 1.8e308, so this text is refused and not turned into infinity.
    expectParse<double>("1e400", std::nullopt);
    // The words nan and inf are refused as well, so a successful parse of them cannot bring a
    // special value into a calculation.
    expectParse<double>("nan", std::nullopt);
    expectParse<double>("inf", std::nullopt);
}

TEST(FromStringNumber, EverySourceKindReadsTheSame) {
    const char* cText = "42";
    char buffer[] = "42";
    expectParse<int>(cText, 42);
    EXPECT_EQ(quarn::fromStringChecked<int>(Str("42")).value(), 42);
    EXPECT_EQ(quarn::fromStringChecked<int>(std::string("42")).value(), 42);
    EXPECT_EQ(quarn::fromStringChecked<int>(cText).value(), 42);
    // The cast passes a char pointer, while the literal on the next line passes an array; both
    // must read like the other sources.
    EXPECT_EQ(quarn::fromStringChecked<int>(static_cast<char*>(buffer)).value(), 42);
    EXPECT_EQ(quarn::fromStringChecked<int>("42").value(), 42);
}

TEST(FromStringNumber, NullCStringIsAnErrorNotACrash) {
    const char* none = nullptr;
    const auto r = quarn::fromStringChecked<int>(none);
    ASSERT_FALSE(r.hasValue());
    // A null pointer has the code FromString, unlike text that is no number, which gives
    // StdRuntime.
    EXPECT_TRUE(r.error().is(Code::FromString)) << r.error().what();
}

// The words are accepted in lower and upper case, and a leading capital is fine too, as "Yes" and
// "False" show.
TEST(FromStringBool, AcceptedWords) {
    struct Case {
        std::string_view text;
        bool value;
    };
    for (const Case& c : {Case{"1", true}, {"yes", true}, {"Yes", true}, {"YES", true}, {"true", true},
                          {"TRUE", true}, {"t", true}, {"T", true}, {"0", false}, {"no", false}, {"NO", false},
                          {"false", false}, {"False", false}, {"f", false}, {"F", false}}) {
        expectParse<bool>(c.text, c.value);
    }
}

// The whole text must be one of the accepted words. Unlike with numbers, blanks are not skipped, a
// longer word such as "yess" fails, and "01" is not taken as 1.
TEST(FromStringBool, OtherTextFailsWithItsOwnMessage) {
    for (std::string_view text : {" true", "true ", "on", "2", "", "yess", "tru", "01"}) {
        expectParse<bool>(text, std::nullopt, Code::FromString);
    }
    const auto r = quarn::fromStringChecked<bool>("on");
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error().message(), "Failed to convert value on to boolean");
}

TEST(FromStringText, StrAndStdStringReceiveTheTextByteForByte) {
    // The eight bytes are a blank, a tab, a, a zero byte, b, a blank, a carriage return and a line
    // feed. The length is given because the literal would otherwise end at the zero byte.
    const Str text(std::string_view(" \ta\0b \r\n", 8));
    const auto s = quarn::fromStringChecked<Str>(text);
    ASSERT_TRUE(s.hasValue());
    EXPECT_EQ(*s, text);
    EXPECT_EQ(s->size(), 8U);
    EXPECT_EQ(quarn::fromStringChecked<std::string>(std::string_view(text)).value(), text.std());
    // Empty text is a valid string, although it is an error for numbers and booleans.
    EXPECT_EQ(quarn::fromStringChecked<Str>("").value(), "");
}

TEST(FromStringCheckedAndFatal, SuccessAndFailure) {
    int out = 0;
    // The value is written to the first argument and the returned Error only reports the outcome,
    // so success is an Error that has not failed.
    EXPECT_FALSE(quarn::string::convertFromString(out, "5").failed());
    EXPECT_EQ(out, 5);
    EXPECT_EQ(quarn::fromString<int>("5"), 5);

    const auto r = quarn::fromStringChecked<long double>("x");
    ASSERT_FALSE(r.hasValue());
    EXPECT_TRUE(r.error().is(Code::StdRuntime)) << r.error().what();
}

TEST(FromStringCheckedAndFatalDeathTest, FailureOfFromStringIsFatal) {
    // The fatal message names the target type and the text, so the failed input can be found from
    // the output alone.
    EXPECT_DEATH(quarn::fromString<long double>("x"), "Failed to parse type long double from x");
    // The reason given by the checked conversion follows the general message.
    EXPECT_DEATH(quarn::fromString<bool>(Str("maybe")),
                 "Failed to parse type bool from maybe .*Failed to convert value maybe to boolean");
}

// Blanks around the document are allowed, but nothing else may follow it: "1 2" and "{\"a\":1}x"
// fail although each begins with valid JSON. A string that is not UTF-8 and a comma before the
// closing bracket are refused too.
TEST(FromStringJson, WholeTextIsOneDocument) {
    const auto doc = quarn::fromStringChecked<nlohmann::json>(R"( {"a": [1, "x"], "b": null} )");
    ASSERT_TRUE(doc.hasValue()) << doc.error().what();
    // The inner braces make an array because 1 and "x" are not name and value pairs, while the
    // outer ones make an object.
    EXPECT_EQ(*doc, (nlohmann::json{{"a", {1, "x"}}, {"b", nullptr}}));

    for (std::string_view text : {"", "{", "1 2", "{\"a\":1}x", "\"\xff\"", "[1,]"}) {
        SCOPED_TRACE(text);
        const auto bad = quarn::fromStringChecked<nlohmann::json>(text);
        ASSERT_FALSE(bad.hasValue());
        EXPECT_TRUE(bad.error().is(Code::JsonParse)) << bad.error().what();
    }
}

} // namespace
