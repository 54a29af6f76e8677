// The --help listing: line wrapping, the two-column layout for a console width,
// and the hints and help texts of the rows.
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/help.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/test/conf/TestSchema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace conf = quarn::conf;
using quarn::string::Str;

namespace {

std::vector<std::string> linesOf(const Str& text) {
    std::vector<std::string> lines;
    std::istringstream in(text.std());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HelpWrap, BreaksAtBlanksAndPunctuationAndCutsLongWords) {
    const struct {
        const char* text;
        std::size_t width;
        std::size_t indent;
        std::vector<std::string> lines;
    } cases[] = {
        {"short text", 20, 0, {"short text"}},
        {"alpha beta gamma", 10, 0, {"alpha beta", "gamma"}},
        {"alpha beta gamma", 10, 2, {"  alpha", "  beta", "  gamma"}},
        {"--log.file_path", 10, 0, {"--log.", "file_path"}},            // after "."
        {"see (the) end", 8, 0, {"see", "(the)", "end"}},                  // before "("
        {"abcdefghijkl", 5, 0, {"abcd-", "efgh-", "ijkl"}},                // a word longer than the line
        {"one\n\ntwo", 20, 2, {"  one", "", "  two"}},                     // line ends kept, no blanks alone
        {"ends with blanks   ", 40, 0, {"ends with blanks"}},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 4, 0, {"\xC3\xA9-", "\xC3\xA9\xC3\xA9"}}, // never inside a character
        {"x", 1, 1, {" x"}},                                                // no room still moves on
        {"", 10, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        for (const auto& l : conf::internal::wrapText(c.text, c.width, c.indent)) got.push_back(l.std());
        EXPECT_EQ(got, c.lines);
    }
}

TEST(HelpListing, OneRowPerFieldInTwoColumns) {
    ftest::App app({"probe"});
    const Str header = "usage:\n  <executable>  options\n\nwhere options are:\n";
    EXPECT_EQ(conf::helpListing("ftest.level", 80),
              header + "  --ftest.level <log::Level (Info)>    [ZOZ] Level\n");
    // At 40 columns the left column is 20 wide, the right one 13.
    EXPECT_EQ(conf::helpListing("ftest.level", 40), header +
                                                         "  --ftest.level         [ZOZ] Level\n"
                                                         "  <log::Level (Info)\n"
                                                         "  >\n");
    // Without fields there are no options.
    EXPECT_EQ(conf::helpListing("no.such.prefix", 80), "usage:\n  <executable> \n\nwhere options are:\n");
}

TEST(HelpListing, RowsShowHintsHelpAndTheMarkerOfTheirFlags) {
    ftest::App app({"probe"});
    const Str listing = conf::helpListing("ftest.", 200);
    const auto lines = linesOf(listing);
    // A wide console keeps every row on one line: type and value hint; a secret
    // shows its type only; the declared text of a macro default.
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(R"(  --ftest\.host <String \(cloud\.example\)> +Cloud host)")));
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(R"(  --ftest\.auth\.token <String> +Device token)")));
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(R"(  --ftest\.folder <String \(cloud\.example/data\)> +Folder)")));
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(R"(  --ftest\.size <util::Size \(1536\)> +Limit)")));
    EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(R"(  --ftest\.computed <Number> +Computed)")));

    // The rows come in byte order of their key paths.
    std::vector<std::string> options;
    for (const auto& l : lines)
        if (l.rfind("  --", 0) == 0) options.push_back(l.substr(4, l.find(' ', 4) - 4));
    EXPECT_EQ(options.size(), conf::fields(conf::Hidden, "ftest.").size());
    EXPECT_TRUE(std::is_sorted(options.begin(), options.end()));

    // The value stands in the parentheses as it is, also when it has some itself.
    const conf::Field<"paren", Str, ftest::Sec> paren{"Parenthesised", Str("(x)")};
    EXPECT_EQ(paren.initialHint(), "String ((x))");
}

TEST(HelpListing, EveryLineFitsItsColumns) {
    ftest::App app({"probe"});
    for (const std::uint32_t columns : {80u, 40u, 57u, 1u}) {
        SCOPED_TRACE(columns);
        const std::size_t width = std::max(columns, conf::minimumHelpWidth);
        const auto lines = linesOf(conf::helpListing({}, columns));
        ASSERT_GT(lines.size(), 4u);
        // The longest rows are wider than half the console: the left column takes half.
        const std::size_t leftWidth = width / 2;
        for (std::size_t i = 4; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            SCOPED_TRACE(l);
            EXPECT_LE(l.size(), width - 3);
            EXPECT_EQ(l.find_last_not_of(' ') + 1, l.size()); // no trailing blanks
            // Left cells stay inside the left column; right cells follow 4 blanks.
            if (l.size() > leftWidth) {
                EXPECT_EQ(l.substr(leftWidth, 4), std::string(4, ' '));
            }
        }
        if (columns == 40u) {
            // The right column of a 40-column console is 13 wide.
            for (std::size_t i = 4; i < lines.size(); ++i) {
                if (lines[i].size() > 24) {
                    EXPECT_LE(lines[i].size() - 24, 13u) << lines[i];
                }
            }
        }
    }
}

TEST(HelpListing, MarkerExactlyOnFieldsFlaggedForIt) {
    for (const auto& ref : conf::fields()) {
        const conf::FieldBase& f = ref.get();
        SCOPED_TRACE(f.path());
        EXPECT_EQ(quarn::string::startsWith(f.help(), "[ZOZ] "), (f.flags() & conf::Zoz) != 0);
    }
}

} // namespace
