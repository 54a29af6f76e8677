/*
 * Pins the text forms of ProcessingMode in both directions: convertFromString fills a variable
 * passed in and reports success or an error, and toString writes a spelling that must parse back
 * to the same value.
 */
#include "libquarncom/ProcessingMode.h"

#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarncom {
namespace {

using quarn::test::HasError;
using quarn::test::IsOk;

TEST(ProcessingModeTest, AcceptsEveryWrittenAndLegacyFormInAnyCase) {
    const std::pair<const char*, ProcessingMode> cases[] = {
        {"retain_original", ProcessingMode::retain_original}, {"Retain Original", ProcessingMode::retain_original},
        {"RETAIN_ORIGINAL", ProcessingMode::retain_original}, {"optimize", ProcessingMode::optimize},
        {"OPTIMIZE", ProcessingMode::optimize},               {"Optimized", ProcessingMode::optimize},
    };
    for (const auto& [text, expected] : cases) {
        // Starts from the other mode, so a parse that reports success without storing its result
        // fails the comparison: for "Optimized" the variable begins as retain_original.
        ProcessingMode mode = expected == ProcessingMode::optimize ? ProcessingMode::retain_original
                                                                   : ProcessingMode::optimize;
        EXPECT_THAT(quarn::string::convertFromString(mode, text), IsOk()) << text;
        EXPECT_EQ(mode, expected) << text;
    }
}

TEST(ProcessingModeTest, RefusesOtherTextsNamingThem) {
    // Near misses: a leading blank is not trimmed, "optimizedd" is not matched by its prefix, and
    // a digit is not taken as a value.
    for (const char* text : {"retain-original", "optimise", "", " optimize", "optimizedd", "1"}) {
        ProcessingMode mode = ProcessingMode::optimize;
        EXPECT_THAT(quarn::string::convertFromString(mode, text),
                    HasError(quarn::error::Code::FromString,
                             testing::StrEq(quarn::toMessage("Failed to parse ProcessingMode", text))))
            << text;
    }
}

TEST(ProcessingModeTest, WrittenTextReadsBack) {
    for (const auto mode : {ProcessingMode::retain_original, ProcessingMode::optimize}) {
        const auto text = quarn::toString(mode);
        ProcessingMode back = mode == ProcessingMode::optimize ? ProcessingMode::retain_original
                                                               : ProcessingMode::optimize;
        EXPECT_THAT(quarn::string::convertFromString(back, text), IsOk());
        EXPECT_EQ(back, mode);
    }
    // The round trip alone would still pass if writer and parser changed together; these literals
    // fix the spelling itself.
    EXPECT_EQ(quarn::toString(ProcessingMode::retain_original), "retain_original");
    EXPECT_EQ(quarn::toString(ProcessingMode::optimize), "optimize");
}

TEST(ProcessingModeDeathTest, CorruptValueIsFatal) {
    // The cast gives a value that is neither mode. EXPECT_DEATH runs the call in a child process
    // and matches the text against its stderr.
    EXPECT_DEATH((void)quarn::toString(static_cast<ProcessingMode>(7)), "Corrupt processing mode 7");
}

} // namespace
} // namespace quarncom
