/*
 * Checks how makeFields turns alternating keys and values into a sorted set of JSON fields. A
 * value that converts is stored under its own key, while a failed conversion, or a held error,
 * stores the error's text under "[error-key]" instead. The Corrupt type supplies the failures, and
 * errorText() runs the same conversion separately to obtain the text to expect.
 */
#include "quarnLib/log/fields.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/time/Duration.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fieldstest {

/// A value whose JSON form fails: its text form refuses it.
struct Corrupt {
    int value = 0;
    quarn::string::Str __toString() const {
        // The number goes into the message so that the failures of two values can be told apart.
        throw quarn::makeError(quarn::error::Code::ToString, quarn::toMessage("Corrupt value", value));
    }
};

} // namespace fieldstest

namespace {

using nlohmann::json;
using quarn::log::makeFields;
using quarn::string::Str;
using quarn::string::StrView;

// Keeps the order of iteration, so the result shows how the container sorts its keys.
std::vector<std::string> keysOf(const quarn::log::Fields& fields) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields) keys.push_back(key);
    return keys;
}

/// The text that a failing value leaves in its error field.
std::string errorText(const fieldstest::Corrupt& c) {
    // Converting the same value again yields the full text, location included, without spelling it
    // out in the tests. An empty result means that the conversion did not fail.
    const auto r = quarn::json::convertToJson(c);
    return r.hasValue() ? std::string() : std::string(r.error().what());
}

TEST(MakeFields, ValuesTakeTheirJsonFormsInKeyOrder) {
    const auto fields = makeFields("id", Str("A1"), "attempts", std::uint64_t{3});
    EXPECT_EQ(keysOf(fields), (std::vector<std::string>{"attempts", "id"}));
    EXPECT_EQ(fields.at("attempts"), json(std::uint64_t{3}));
    EXPECT_TRUE(fields.at("attempts").is_number_unsigned());
    EXPECT_EQ(fields.at("id"), json("A1"));
}

TEST(MakeFields, KindsOfTheCallSitesValues) {
    // Left empty on purpose: a missing optional becomes a JSON null, and its key is kept.
    const std::optional<StrView> noModality;
    const quarn::Error err = quarn::makeError(quarn::error::Code::NotFound, "gone");
    const auto fields = makeFields("msg", Str(""), "modality", noModality, "error", err, "failed", false, "attempt",
                                   std::int32_t{-2}, "ts", "1.2.840.10008.1.2", "duration", quarn::time::Duration(std::chrono::microseconds(1500)));
    EXPECT_EQ(fields.at("msg"), json(""));
    EXPECT_TRUE(fields.at("modality").is_null());
    EXPECT_EQ(fields.at("error"), json(err.what())) << "an Error value is text, not an error field";
    EXPECT_EQ(fields.at("failed"), json(false));
    EXPECT_EQ(fields.at("attempt"), json(-2));
    EXPECT_EQ(fields.at("ts"), json("1.2.840.10008.1.2"));
    EXPECT_EQ(fields.at("duration"), json("1500us"));
    EXPECT_EQ(fields.size(), 7u);
}

TEST(MakeFields, FailingValueGoesUnderTheErrorKey) {
    struct Case {
        const char* name;
        quarn::log::Fields fields;
        quarn::log::Fields expected;
    };
    const fieldstest::Corrupt one{1};
    const fieldstest::Corrupt two{2};
    // A later pair replaces an earlier one only under the same final key. Two failures for "x"
    // both go to "[error-x]", so the second stays, while a failure and a value for "x" land on
    // different keys and both stay.
    const Case cases[] = {
        {"failure, then a good pair", makeFields("path", one, "id", Str("A1")),
         {{"[error-path]", errorText(one)}, {"id", "A1"}}},
        {"same key twice", makeFields("id", Str("A1"), "id", Str("B2")), {{"id", "B2"}}},
        {"two failures under one key", makeFields("x", one, "x", two), {{"[error-x]", errorText(two)}}},
        {"failure and value under one key", makeFields("x", one, "x", 5u), {{"[error-x]", errorText(one)}, {"x", 5u}}},
        {"empty key", makeFields("", Str("v"), "", one), {{"", "v"}, {"[error-]", errorText(one)}}},
        {"braces are copied", makeFields("{a}{}", one), {{"[error-{a}{}]", errorText(one)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fields, c.expected);
    }
    // The error's full text: category, code, message and location.
    EXPECT_TRUE(errorText(one).starts_with("quarn::err:ToString Corrupt value 1 ")) << errorText(one);
}

TEST(MakeFields, KeysOrderedByteWise) {
    // Capitals come before "[" (0x5B), and "[" before small letters, so the failed "path" is
    // sorted by its bracket and lands ahead of "duration".
    const auto fields = makeFields("error", Str("e"), "path", fieldstest::Corrupt{}, "SOPInstanceUID", Str("1.2"),
                                   "AE_called", Str("PACS"), "duration", Str("d"));
    EXPECT_EQ(keysOf(fields),
              (std::vector<std::string>{"AE_called", "SOPInstanceUID", "[error-path]", "duration", "error"}));
}

TEST(MakeFields, HeldErrorOfAViewBecomesAnErrorField) {
    // Unlike a plain Error, which is stored as an ordinary text value, an ErrorOr that holds an
    // error counts as a failure.
    const quarn::ErrorOr<StrView> sopClass = quarn::makeError(quarn::error::Code::NotFound, "no SOP class");
    const auto fields = makeFields("SOPClassUID", sopClass, "SOPInstanceUID", "1.2.3");
    EXPECT_FALSE(fields.contains("SOPClassUID"));
    EXPECT_EQ(fields.at("[error-SOPClassUID]"), json(sopClass.error().what()));
    EXPECT_EQ(fields.at("SOPInstanceUID"), json("1.2.3"));
}

} // namespace
