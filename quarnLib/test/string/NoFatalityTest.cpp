// Concatenation that can neither fail nor stop the program.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace nofatality_test {

using quarn::error::Code;
using quarn::string::Str;

// Converting this type always fails with an Error, which lets the tests check that concatenation
// carries on past a failed piece.
struct Refused {
    Str __toString() const { throw quarn::makeError(Code::ToString, "refused"); }
};

namespace {

using quarn::toStringNoFatality;

TEST(NoFatality, PiecesKeptAsTheyAre) {
    // Nothing is trimmed or added, so the blank ending the first piece and the one starting the
    // second both stay.
    EXPECT_EQ(toStringNoFatality(" a ", " b "), " a  b ");
    EXPECT_EQ(toStringNoFatality("a", Str(), "b"), "ab");
    EXPECT_EQ(toStringNoFatality(), "");
    EXPECT_EQ(toStringNoFatality(nlohmann::json::parse(R"([1])")), "[\n    1\n]") << "display form";
}

TEST(NoFatality, FailedPiecesAreMarkedWithoutSeparators) {
    const std::string marked = "[render error] " + quarn::internal::convertToString(Refused{}).error().__toString();
    // The mark takes the place of the failed piece only; "y" is still appended after it.
    EXPECT_EQ(toStringNoFatality("x", Refused{}, "y"), "x" + marked + "y");
    EXPECT_EQ(toStringNoFatality(Refused{}, Refused{}), marked + marked);
}

TEST(NoFatality, ErrorsAndExceptionsGiveTheirText) {
    const quarn::Error e(Code::NotFound, "missing");
    // An Error passed as an argument is a value to show, not a failed piece, so its text carries
    // no "[render error]" mark.
    EXPECT_EQ(toStringNoFatality(e), e.__toString());

    const std::runtime_error ex("boom");
    EXPECT_EQ(toStringNoFatality(ex), quarn::internal::convertToString<std::exception>(ex).value());
}

} // namespace
} // namespace nofatality_test
