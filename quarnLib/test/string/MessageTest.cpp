// The message builder: pieces trimmed and joined by one blank (or underscore), failed
// pieces marked in place.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"

#include <fmt/compile.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace message_test {

using quarn::error::Code;
using quarn::string::Str;

// The hook throws an Error, so converting a value of this type gives an error result instead of
// text. It serves below as the piece that fails in the middle of a message.
struct Refused {
    Str __toString() const { throw quarn::makeError(Code::ToString, "refused"); }
};

namespace {

// Feeds the pieces to appendPiece one at a time, so that trimming and joining can be checked on
// plain strings, with no rendering of arguments involved.
std::string join(const std::vector<std::string>& pieces, char joiner) {
    Str out;
    // Declared outside the loop because it is handed from call to call along with the text. After
    // "x\n" an empty piece must not clear it, or the following "y" would get a blank.
    bool endsInControl = false;
    for (const auto& p : pieces) quarn::string::internal::appendPiece(out, endsInControl, p, joiner);
    return out;
}

// The joiner is trimmed from both ends of a piece, and a piece left empty adds neither text nor
// joiner. Otherwise one joiner goes in first, unless the text is still empty or ends in a control
// character. With '_', "_svc_" and "__assoc" shrink to "svc" and "assoc" and give "svc_assoc",
// while the blanks of " svc " stay.
TEST(MessageJoin, PiecesToText) {
    using namespace std::string_literals;
    const struct {
        std::vector<std::string> pieces;
        std::string expected;
        char joiner = ' ';
    } cases[] = {
        {{}, ""},
        {{"a", "b"}, "a b"},
        {{"  a  ", " b "}, "a b"},
        {{"a", "", "b"}, "a b"},
        {{"a", "   ", "b"}, "a b"},
        {{"", "a"}, "a"},
        {{"   ", "a"}, "a"},
        {{"  padded  "}, "padded"},
        {{"\ta\t "}, "\ta\t"}, // only blanks are trimmed
        {{"x\n", "y"}, "x\ny"},
        {{"x\n ", "y"}, "x\ny"}, // the trailing blank goes first, then the line feed counts
        {{"x\n", "", "y"}, "x\ny"},
        {{"x\n", "   ", "y"}, "x\ny"},
        {{"a", "\tb"}, "a \tb"}, // a leading control character still gets its blank
        {{"a\t", "b"}, "a\tb"},
        {{"a\r", "b"}, "a\rb"},
        {{"a\x7f", "b"}, "a\x7f"
                         "b"},
        {{"a", "\t", "b"}, "a \tb"},
        {{"\xc3\xbc", "b"}, "\xc3\xbc b"}, // last byte of a UTF-8 sequence is no control
        {{"a\0"s, "b"}, "a\0 b"s},       // nor is NUL
        {{"Value: ", "5"}, "Value: 5"},
        {{"svc", "assoc"}, "svc_assoc", '_'},
        {{"_svc_", "__assoc"}, "svc_assoc", '_'},
        {{"a b", "c"}, "a b_c", '_'},
        {{"", "assoc"}, "assoc", '_'},
        {{"__", "assoc"}, "assoc", '_'},
        {{" svc ", "x"}, " svc _x", '_'},
        {{"svc\n", "x"}, "svc\nx", '_'},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets make empty pieces and outer blanks visible in a failure: "a", "", "b" is shown
        // as [a][][b].
        for (const auto& p : c.pieces) shown += "[" + p + "]";
        SCOPED_TRACE(shown + " joined by '" + c.joiner + "'");
        EXPECT_EQ(join(c.pieces, c.joiner), c.expected);
    }
}

TEST(MessageBuilder, RendersEachArgumentAndJoins) {
    EXPECT_EQ(quarn::toMessage(), "");
    EXPECT_EQ(quarn::toMessage("Failed to open", std::filesystem::path("C:/data/a.dcm")), "Failed to open C:/data/a.dcm");
    EXPECT_EQ(quarn::toMessage("Value: ", 5), "Value: 5");
    EXPECT_EQ(quarn::toMessage("a", Str(), "b"), "a b");
    EXPECT_EQ(quarn::toMessage(Str("  padded  ")), "padded");
    EXPECT_EQ(quarn::toMessage("x\n", "y"), "x\ny");
    // Numbers follow the rules of the exact form: a fraction gets two decimals and true is written
    // as 1.
    EXPECT_EQ(quarn::toMessage("a", 1, 2.5, true), "a 1 2.50 1");
    EXPECT_EQ(quarn::toMessage<'_'>("svc", "assoc"), "svc_assoc");
    EXPECT_EQ(quarn::toMessage<'_'>("_svc_", "__assoc"), "svc_assoc");
    EXPECT_EQ(quarn::toMessage<'_'>(Str(), "assoc"), "assoc");

    // Types with a display form are shown by it.
    const auto j = nlohmann::json::parse(R"({"a":1})");
    EXPECT_EQ(quarn::toMessage("doc", j), "doc {\n    \"a\": 1\n}");
}

TEST(MessageBuilder, FailedPieceIsMarkedInPlace) {
    // The error's text includes the place where it was raised. Each conversion reaches the same
    // throw in the hook, so this text can be compared with the one inside the message.
    const quarn::Error refusal = quarn::internal::convertToString(Refused{}).error();
    const std::string marked = "[render error] " + refusal.__toString();

    EXPECT_EQ(quarn::toMessage("Value", Refused{}, "end"), "Value " + marked + " end");
    EXPECT_EQ(quarn::toMessage(Refused{}, Refused{}), marked + " " + marked);
}

TEST(MessageBuilder, FormatFailureWarningShape) {
    const auto loc = std::source_location::current();
    const std::runtime_error cause("unknown format type");
    // The compiled format string is shown as its own characters, {:q}, and is not applied to the
    // argument after it. The runtime_error is shown as a std::exception, hence the explicit type
    // in the expected text.
    const std::string text =
        quarn::toMessage("Format failure at:", loc, "format specifier:", FMT_COMPILE("{:q}"), cause);
    const std::string expected = "Format failure at: " + quarn::toString(loc) + " format specifier: {:q} " +
                                 quarn::toString<std::exception>(cause);
    EXPECT_EQ(text, expected);
}

TEST(MessageBuilder, RenderErrorText) {
    const quarn::Error e(Code::NotFound, "missing");
    const Str text = quarn::string::renderErrorText(e);
    // The mark "[render error] " is 15 characters long with its closing blank, so the error's own
    // text starts at index 15.
    EXPECT_EQ(text.substr(0, 15), "[render error] ");
    EXPECT_EQ(text.substr(15), e.__toString());
    EXPECT_EQ(text.size(), 15 + e.__toString().size());
}

} // namespace
} // namespace message_test
