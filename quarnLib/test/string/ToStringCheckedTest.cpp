// Several values to one text: checked, delimited and fatal concatenation.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toString.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace tostringchecked_test {

using quarn::ErrorOr;
using quarn::error::Code;
using quarn::string::Str;

// Shared by all instances of Refused, so a test that checks the count has to set it to 0 first.
int renderCount = 0;

/// Refuses its value with the given code, counting every attempt.
template <Code C>
struct Refused {
    Str __toString() const {
        // Counted before the throw, since nothing after the throw would run.
        ++renderCount;
        throw quarn::makeError(C, "refused");
    }
};

namespace {

TEST(ToStringChecked, ConcatenatesWithoutAddingOrTrimming) {
    // The three texts "a", "1" and "1" simply follow one another.
    EXPECT_EQ(quarn::toStringChecked("a", 1, true).value(), "a11");
    EXPECT_EQ(quarn::toStringChecked(" x ", " y ").value(), " x  y ");
    EXPECT_EQ(quarn::toStringChecked().value(), "");
}

TEST(ToStringChecked, LastFailingPieceWinsAndEveryPieceIsRendered) {
    renderCount = 0;
    const auto one = quarn::toStringChecked("a", Refused<Code::NotFound>{}, "b");
    ASSERT_FALSE(one.hasValue()) << "no partial text";
    EXPECT_TRUE(one.error().is(Code::NotFound));

    // Starts the count afresh, because the conversion above already added one attempt.
    renderCount = 0;
    // The first piece fails with NotFound and the third with Timeout. The later error replaces the
    // earlier one, so Timeout is what comes back.
    const auto two = quarn::toStringChecked(Refused<Code::NotFound>{}, "mid", Refused<Code::Timeout>{}, "end");
    ASSERT_FALSE(two.hasValue());
    EXPECT_TRUE(two.error().is(Code::Timeout));
    // Both refusing pieces were tried, so the first failure does not end the rendering of the
    // rest.
    EXPECT_EQ(renderCount, 2);

    const auto delimited = quarn::toStringDelimiterChecked<' '>(Refused<Code::IO>{}, Refused<Code::Timeout>{});
    ASSERT_FALSE(delimited.hasValue());
    EXPECT_TRUE(delimited.error().is(Code::Timeout));
}

// The delimiter goes in before a piece whenever the text so far is not empty, even if the piece
// itself is. For "a", "", "b" the text grows from "a" to "a " and then to "a  b", with two blanks,
// whereas "" followed by "a" gives just "a". The message builder differs: it skips empty pieces.
TEST(ToStringChecked, DelimiterOnlyBetweenPiecesOnceTextStarted) {
    const struct {
        const char* what;
        ErrorOr<Str> got;
        const char* expected;
    } cases[] = {
        {"two pieces", quarn::toStringDelimiterChecked<' '>("a", "b"), "a b"},
        {"empty first piece", quarn::toStringDelimiterChecked<' '>("", "a"), "a"},
        {"empty middle piece", quarn::toStringDelimiterChecked<' '>("a", "", "b"), "a  b"},
        {"single piece", quarn::toStringDelimiterChecked<' '>("a"), "a"},
        {"empty last piece", quarn::toStringDelimiterChecked<' '>("a", ""), "a "},
        {"pieces keep their blanks", quarn::toStringDelimiterChecked<' '>(" a", "b "), " a b "},
        {"underscore", quarn::toStringDelimiterChecked<'_'>("pool", 3), "pool_3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the whole test at the first row without a value, because value() is read on the
        // next line.
        ASSERT_TRUE(c.got.hasValue());
        EXPECT_EQ(c.got.value(), c.expected);
    }
    // The unchecked forms return the text directly, with no result to test, and follow the same
    // joining rules.
    EXPECT_EQ(quarn::toStringDelimiter<'_'>("svc", "assoc", 2), "svc_assoc_2");
    EXPECT_EQ(quarn::toString("path", "/", 7), "path/7");
}

// Each statement runs in a child process, so the abort does not end the test run. The pattern is
// matched against what the child wrote to standard error. GoogleTest runs suites whose name ends
// in DeathTest before the others.
TEST(ToStringDeathTest, FailingPieceIsFatal) {
    // The fatal message is the error's text; the location names the instance in string/toString.
    EXPECT_EXIT((void)quarn::toString("a", Refused<Code::NotFound>{}), testing::KilledBySignal(SIGABRT),
                "quarn::err:NotFound refused .*string/toString\\.h:[0-9]+-.*toString.*Refused");
    EXPECT_EXIT((void)quarn::toStringDelimiter<' '>("a", Refused<Code::Timeout>{}), testing::KilledBySignal(SIGABRT),
                "quarn::err:Timeout refused .*string/toString\\.h:[0-9]+-.*toStringDelimiter.*Refused");
}

} // namespace
} // namespace tostringchecked_test
