// The text forms of the two enumerations that are configuration values, alone and
// as the document holds them.
#include "edgeLib/Config.h"
#include "edgeLib/service/DownlinkMode.h"
#include "edgeLib/test/config/EdgeConfigTest.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace edge::service {
namespace {

namespace conf = quarn::conf;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using Json = nlohmann::json;

// Pins down how the two mode enumerations turn into text and back, first through the string
// conversions alone and then through the configuration document. The plain tests call the
// conversions directly and look at the value or the Error they give. The ModesInDocument tests
// load JSON, read the field, assign to it and look at the raw document, so they also show that a
// bad text is reported by the read and not by the load.
TEST(DownlinkMode, ReadsItsThreeTextsInAnyLetterCase) {
    const std::pair<const char*, DownlinkMode> cases[] = {
        {"DICOM", DownlinkMode::DICOM},
        {"dicom", DownlinkMode::DICOM},
        {"Dicom", DownlinkMode::DICOM},
        {"Consumer Format", DownlinkMode::ConsumerFormat},
        {"consumer format", DownlinkMode::ConsumerFormat},
        {"CONSUMER FORMAT", DownlinkMode::ConsumerFormat},
        {"ConsumerFormat", DownlinkMode::ConsumerFormat},
        {"consumerformat", DownlinkMode::ConsumerFormat},
    };
    for (const auto& [text, expected] : cases) {
        // The target starts as the other mode, so a conversion that reported success without
        // writing would fail the next check.
        DownlinkMode mode =
            expected == DownlinkMode::DICOM ? DownlinkMode::ConsumerFormat : DownlinkMode::DICOM;
        EXPECT_THAT(quarn::string::convertFromString(mode, text), IsOk()) << text;
        EXPECT_EQ(mode, expected) << text;
    }
}

TEST(DownlinkMode, RefusesEveryOtherTextNamingIt) {
    // Nothing but a-z is folded, and nothing is trimmed.
    for (const char* text : {"Consumer_Format", "Consumer  Format", " DICOM", "DICOM ", "", "1", "DICOMS",
                             "Consumer Format\n", "D\xc3\x8d""COM"}) {
        DownlinkMode mode = DownlinkMode::ConsumerFormat;
        // The expected text is built by toMessage from the same input, so the empty text, the line
        // break and the non-ASCII bytes are compared in the form the library gives them.
        EXPECT_THAT(quarn::string::convertFromString(mode, text),
                    HasError(Code::FromString,
                             testing::StrEq(quarn::toMessage("Invalid downlink mode string value", text))))
            << text;
        // A refused text must leave the target as it was, so callers keep their earlier value.
        EXPECT_EQ(mode, DownlinkMode::ConsumerFormat) << text;
    }
}

TEST(DownlinkMode, WritesItsTextsWhichReadBack) {
    EXPECT_EQ(quarn::toString(DownlinkMode::DICOM), "DICOM");
    EXPECT_EQ(quarn::toString(DownlinkMode::ConsumerFormat), "Consumer Format"); // never "ConsumerFormat"
    // Reading back covers "Consumer Format" with its blank, the one written form that differs from
    // the enumerator's name.
    for (const auto mode : {DownlinkMode::DICOM, DownlinkMode::ConsumerFormat})
        EXPECT_EQ(quarn::fromStringChecked<DownlinkMode>(quarn::toString(mode)).value(), mode);
}

TEST(DownlinkMode, CorruptValueIsAnError) {
    EXPECT_THAT(quarn::toStringChecked(static_cast<DownlinkMode>(7)),
                HasError(Code::ToString, "Corrupt downlink mode value 7"));
}

class ModesInDocument : public test::EdgeConfigTest {};

TEST_F(ModesInDocument, DownlinkModeIsReadAndWrittenOnlyAsText) {
    conf::globalDoc().loadJson(Json::parse(R"({"services": {"downlink": {"mode": "consumerformat"}}})"));
    EXPECT_EQ(*config::downlink::mode, DownlinkMode::ConsumerFormat);

    // The number 1 is read through its text "1", which names no mode.
    conf::globalDoc().loadJson(Json::parse(R"({"services": {"downlink": {"mode": 1}}})"));
    // The load above took the number without complaint. The conversion happens when the field is
    // read, so that is where the error appears.
    EXPECT_THAT(thrown([] { (void)*config::downlink::mode; }),
                HasError(Code::FromString, "Invalid downlink mode string value 1"));

    // The assignment replaces the number 1 that could not be read, and the document then holds a
    // JSON string.
    config::downlink::mode = DownlinkMode::DICOM;
    const auto lock = conf::lockGlobal();
    EXPECT_EQ(conf::globalDoc().document()["services"]["downlink"]["mode"], "DICOM");
}

TEST_F(ModesInDocument, ProcessingModeTakesItsOlderTextsAndWritesItsOwn) {
    conf::globalDoc().loadJson(Json::parse(R"({"dicom": {"processing_mode": "Retain Original"}})"));
    EXPECT_EQ(*config::dicom::processingMode, quarncom::ProcessingMode::retain_original);
    conf::globalDoc().loadJson(Json::parse(R"({"dicom": {"processing_mode": "optimized"}})"));
    EXPECT_EQ(*config::dicom::processingMode, quarncom::ProcessingMode::optimize);
    // A number is no way round the texts here either: 0 is refused although it could be an
    // enumerator's value.
    conf::globalDoc().loadJson(Json::parse(R"({"dicom": {"processing_mode": 0}})"));
    EXPECT_THAT(thrown([] { (void)*config::dicom::processingMode; }), HasError(Code::FromString));

    // "Retain Original" was accepted above, but writing gives the enumerator's own spelling with
    // the underscore.
    config::dicom::processingMode = quarncom::ProcessingMode::retain_original;
    const auto lock = conf::lockGlobal();
    EXPECT_EQ(conf::globalDoc().document()["dicom"]["processing_mode"], "retain_original");
}

} // namespace
} // namespace edge::service
