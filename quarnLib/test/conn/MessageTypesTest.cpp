/*
 * Pins how replies of the cloud service are decoded, some from parsed JSON through fromJsonChecked
 * and some from delimited text through fromStringChecked. Both give a result that holds either the
 * decoded value or an error, so the tests assert success before they read members, and match a
 * code and mostly a piece of the message on failure. Tables of inputs drive the checks, and
 * SCOPED_TRACE puts the failing input into the report. No connection is opened.
 */
#include "quarnLib/conn/AETitles.h"
#include "quarnLib/conn/rpc/HL7OutboundMessage.h"
#include "quarnLib/conn/rpc/Heartbeat.h"
#include "quarnLib/conn/rpc/RoutedInstance.h"
#include "quarnLib/json/fromJson.h"
#include "quarnLib/string/fromString.h"

#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using quarn::conn::rpc::DownlinkRoutedInstance;
using quarn::conn::rpc::ExternalRoutedInstance;
using quarn::conn::rpc::Heartbeat;
using quarn::conn::rpc::HL7OutboundMessage;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using testing::HasSubstr;

namespace {

// Throws on malformed text before the checked conversion runs, so each input has to be valid JSON,
// and the errors under test concern shape and type, not syntax.
nlohmann::json parsed(const char* text) {
    return nlohmann::json::parse(text);
}

// Both titles are plain text, so a swapped order would compile unnoticed. Calling comes first
// here, although the upload and echo lines of the protocol write the called title first.
TEST(AETitles, CallingFirstCalledSecond) {
    const quarn::conn::AETitles t("MODALITY", "FERROW");
    EXPECT_EQ(t.calling, "MODALITY");
    EXPECT_EQ(t.called, "FERROW");
    EXPECT_TRUE(quarn::conn::AETitles().calling.empty());
}

// An id is kept as text whichever way it arrives, so 42 and "42" both give "42". The row with
// 18446744073709551615, the largest unsigned 64-bit value, would lose digits if the number went
// through a double. Unknown members are ignored. A bar in an id is accepted at this stage and
// refused only when the id is to be written into a request line.
TEST(DownlinkRoutedInstance, IdsAsNumbersAndTexts) {
    const struct {
        const char* json;
        const char* id;
    } ok[] = {
        {R"({"id": 42, "uri": "u", "path": "p"})", "42"},
        {R"({"id": "42", "uri": "u", "path": "p"})", "42"},
        {R"({"id": 0, "uri": "u", "path": "p"})", "0"},
        {R"({"id": 18446744073709551615, "uri": "u", "path": "p"})", "18446744073709551615"},
        {R"({"id": "", "uri": "u", "path": "p", "other": [1]})", ""},
        {R"({"id": "a|b", "uri": "u", "path": "p"})", "a|b"},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.json);
        const auto r = quarn::fromJsonChecked<DownlinkRoutedInstance>(parsed(c.json));
        // A failed ASSERT leaves the whole test, so later rows do not run; going on would read
        // members of a result that has no value.
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->uri, "u");
        EXPECT_EQ(r->path, "p");
    }
    // Built in code, a non-negative number is a signed one; it reads the same.
    const auto built = quarn::fromJsonChecked<DownlinkRoutedInstance>({{"id", 42}, {"uri", "u"}, {"path", "p"}});
    // The parser stores non-negative integers as unsigned, so the rows above reach only that kind
    // of number.
    ASSERT_THAT(built, IsOk());
    EXPECT_EQ(built->id, "42");
}

// A bad id is rejected with a message that names the type and the field, while a bad uri or path
// gives the JSON library's get_ref text, and an absent key its not-found text. The code is
// JsonType for a value of the wrong kind and JsonOutOfRange for a missing member. A null id counts
// as the wrong kind, not as missing.
TEST(DownlinkRoutedInstance, WrongKindsAndMissingMembersFail) {
    const struct {
        const char* json;
        Code code;
        const char* message;
    } bad[] = {
        {R"({"id": -1, "uri": "u", "path": "p"})", Code::JsonType, "unexpected JSON type for DownlinkRoutedInstance id"},
        {R"({"id": 4.2, "uri": "u", "path": "p"})", Code::JsonType, "unexpected JSON type for DownlinkRoutedInstance id"},
        {R"({"id": true, "uri": "u", "path": "p"})", Code::JsonType, "unexpected JSON type for DownlinkRoutedInstance id"},
        {R"({"id": null, "uri": "u", "path": "p"})", Code::JsonType, "unexpected JSON type for DownlinkRoutedInstance id"},
        {R"({"id": {}, "uri": "u", "path": "p"})", Code::JsonType, "unexpected JSON type for DownlinkRoutedInstance id"},
        {R"({"id": [1], "uri": "u", "path": "p"})", Code::JsonType, "unexpected JSON type for DownlinkRoutedInstance id"},
        {R"({"id": 1, "uri": 7, "path": "p"})", Code::JsonType, "incompatible ReferenceType for get_ref, actual type is number"},
        {R"({"id": 1, "uri": "u", "path": null})", Code::JsonType, "incompatible ReferenceType for get_ref, actual type is null"},
        {R"({"uri": "u", "path": "p"})", Code::JsonOutOfRange, "key 'id' not found"},
        {R"({"id": 1, "path": "p"})", Code::JsonOutOfRange, "key 'uri' not found"},
        {R"({"id": 1, "uri": "u"})", Code::JsonOutOfRange, "key 'path' not found"},
        {R"(7)", Code::JsonType, ""},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.json);
        EXPECT_THAT(quarn::fromJsonChecked<DownlinkRoutedInstance>(parsed(c.json)), HasError(c.code, HasSubstr(c.message)));
    }
}

TEST(DownlinkRoutedInstance, VectorsFailWholeOnOneBadElementOrANonArray) {
    using Vector = std::vector<DownlinkRoutedInstance>;
    const auto good = quarn::fromJsonChecked<Vector>(
        parsed(R"([{"id": 1, "uri": "u1", "path": "p1"}, {"id": "2", "uri": "u2", "path": "p2"}])"));
    ASSERT_THAT(good, IsOk());
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].id, "2");
    EXPECT_EQ((*good)[1].uri, "u2");
    EXPECT_THAT(quarn::fromJsonChecked<Vector>(parsed("[]")), IsOk());

    // The second element has a number as its uri, and the good first one is not returned without
    // it. The error keeps the element's own code, which tells it apart from the wrong container
    // below.
    EXPECT_THAT(quarn::fromJsonChecked<Vector>(
                    parsed(R"([{"id": 1, "uri": "u1", "path": "p1"}, {"id": 2, "uri": 5, "path": "p2"}])")),
                HasError(Code::JsonType));
    // Neither null nor an object is read as an empty list. The object with routings fails too, so
    // a caller has to take that member out of its envelope before converting.
    for (const char* notArray : {"{}", "null", R"({"routings": []})", "\"x\"", "3"}) {
        SCOPED_TRACE(notArray);
        EXPECT_THAT(quarn::fromJsonChecked<Vector>(parsed(notArray)),
                    HasError(Code::FromJson, HasSubstr("Attempt to parse vector from a non-array JSON value")));
    }
}

// Only the JSON escapes are undone: the double backslash becomes one and \r a carriage return, so
// the first text has 11 characters, with its bars and its final return kept.
TEST(HL7OutboundMessage, ReadsIdAndText) {
    const auto r = quarn::fromJsonChecked<std::vector<HL7OutboundMessage>>(
        parsed(R"([{"id": 7, "outbound_message": "MSH|^~\\&|A\r"}, {"id": "x", "outbound_message": ""}])"));
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "7");
    EXPECT_EQ((*r)[0].outbound_message, "MSH|^~\\&|A\r");
    EXPECT_EQ((*r)[1].id, "x");

    const struct {
        const char* json;
        Code code;
        const char* message;
    } bad[] = {
        {R"({"id": -3, "outbound_message": "m"})", Code::JsonType, "unexpected JSON type for outbound message id"},
        {R"({"id": 1.5, "outbound_message": "m"})", Code::JsonType, "unexpected JSON type for outbound message id"},
        {R"({"id": 1, "outbound_message": 5})", Code::JsonType, "incompatible ReferenceType"},
        {R"({"id": 1})", Code::JsonOutOfRange, "key 'outbound_message' not found"},
        {R"({"outbound_message": "m"})", Code::JsonOutOfRange, "key 'id' not found"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.json);
        EXPECT_THAT(quarn::fromJsonChecked<HL7OutboundMessage>(parsed(c.json)), HasError(c.code, HasSubstr(c.message)));
    }
    EXPECT_THAT(quarn::fromJsonChecked<std::vector<HL7OutboundMessage>>(
                    parsed(R"([{"id": 1, "outbound_message": "m"}, {"id": 2}])")),
                HasError(Code::JsonOutOfRange));
}

// The text is cut at its bars and the first three fields are taken as they are, so spaces stay and
// empty fields are allowed. "7|AE|u1|extra" gives 7, AE and u1, and the rest is dropped.
// "0|title|NONE" is an ordinary value here; checkExternalRouting is what turns it into "no route".
TEST(ExternalRoutedInstance, BarSeparatedFields) {
    const struct {
        const char* text;
        const char* id;
        const char* ae;
        const char* uri;
    } ok[] = {
        {"12|AE1|uri", "12", "AE1", "uri"},
        {"7||u1", "7", "", "u1"},
        {"7|AE|u1|extra", "7", "AE", "u1"},
        {"7|AE|u1|", "7", "AE", "u1"},
        {"||", "", "", ""},
        {" 7 | AE |u1", " 7 ", " AE ", "u1"},
        {"0|title|NONE", "0", "title", "NONE"},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.text);
        const auto r = quarn::fromStringChecked<ExternalRoutedInstance>(quarn::string::StrView(c.text));
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->ae_title, c.ae);
        EXPECT_EQ(r->uri, c.uri);
    }
    // Three fields need two bars, and these have one at most. The error repeats the payload, so
    // that a bad reply can be recognised from the message alone.
    for (const char* bad : {"7|AE", "", "7", "|", "12|AE1"}) {
        SCOPED_TRACE(bad);
        const auto r = quarn::fromStringChecked<ExternalRoutedInstance>(quarn::string::StrView(bad));
        EXPECT_THAT(r, HasError(Code::NotFound, HasSubstr("invalid external routing payload")));
        // The EXPECT above does not stop the test, so this guards against asking a successful
        // result for its error.
        if (!r.hasValue()) {
            EXPECT_THAT(r.error().message(), HasSubstr(bad));
        }
    }
    // The text hook also takes an owning text.
    EXPECT_THAT(quarn::fromStringChecked<ExternalRoutedInstance>(quarn::string::Str("1|A|u")), IsOk());
}

// Entries are split at "&" and each at its first "=", so "acct=a=b" gives "a=b". The last of two
// equal keys wins, unknown keys and empty entries are skipped, and values stay encoded: neither
// "%20" nor "+" becomes a space. A bare "acct" counts as present.
TEST(Heartbeat, AmpersandSeparatedEntries) {
    const struct {
        const char* text;
        const char* acct;
        const char* name;
    } ok[] = {
        {"acct=a&display_name=Site%201", "a", "Site%201"},
        {"acct=a=b", "a=b", ""},
        {"acct=1&acct=2", "2", ""},
        {"acct", "", ""},
        {"acct=", "", ""},
        {"x=1&&acct=z&display_name=a+b&other", "z", "a+b"},
        {"display_name=n&acct= spaced ", " spaced ", "n"},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.text);
        const auto r = quarn::fromStringChecked<Heartbeat>(quarn::string::StrView(c.text));
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->acct, c.acct);
        EXPECT_EQ(r->display_name, c.name);
    }
    // Only acct is required, and its key is matched exactly, including case; display_name alone is
    // not enough.
    for (const char* bad : {"display_name=x", "", "account=1", "ACCT=1", "&"}) {
        SCOPED_TRACE(bad);
        EXPECT_THAT(quarn::fromStringChecked<Heartbeat>(quarn::string::StrView(bad)),
                    HasError(Code::NotFound, HasSubstr("invalid heartbeat payload")));
    }
}

} // namespace
