/*
 * Builds the option listing and prints it. displayHelp puts the banner in front of what
 * helpListing returns, writes both and ends the process. helpListing takes the visible fields from
 * the registry, turns each into a left and a right cell, has wrapText break both cells into lines,
 * and joins the lines pairwise by index. Nothing is kept between calls.
 */
#include "quarnLib/conf/help.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/override/Override.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/plat/systemInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quarn::conf {

namespace internal {

namespace {
bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool breaksBefore(char c) noexcept { return string::StrView("[({<|").find(c) != string::StrView::npos; }
bool breaksAfter(char c) noexcept { return string::StrView("])}>.,:;*+-=&/\\").find(c) != string::StrView::npos; }
// True for the bytes 0x80 to 0xBF, which in UTF-8 never start a character.
bool continuesUtf8(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
} // namespace

// Takes the longest piece that ends at a boundary, then goes on behind it. With width 8 and indent
// 0, "one two three" has no boundary at 8, but one at 7, the blank after "two"; the lines are "one
// two" and "three".
std::vector<string::Str> wrapText(string::StrView text, std::size_t width, std::size_t indent) {
    // At least two characters per line, so that a cut word (one character and
    // "-") still moves on.
    const std::size_t room = std::max<std::size_t>(width > indent ? width - indent : 0, 2);
    // Looks at the character before `at`, so `at` must be greater than 0; the loop below stops at
    // length 0 before asking.
    const auto boundary = [&](std::size_t at) {
        return at == text.size() || (isBlank(text[at]) && !isBlank(text[at - 1])) || breaksBefore(text[at]) ||
               breaksAfter(text[at - 1]);
    };
    std::vector<string::Str> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == string::StrView::npos) end = text.size();
        std::size_t len = end - pos;
        bool cut = false;
        if (len >= room) {
            len = room;
            while (len > 0 && !boundary(pos + len)) --len;
            while (len > 0 && isBlank(text[pos + len - 1])) --len;
            // No boundary fits, so the word is cut and one place is left for the "-": "abcdefgh"
            // at width 5 gives "abcd-" and "efgh". The loop steps back while the next line would
            // begin with a continuation byte.
            if (len == 0) {
                cut = true;
                len = room - 1;
                while (len > 1 && continuesUtf8(text[pos + len])) --len;
            }
        }
        string::StrView part = text.substr(pos, len);
        while (!part.empty() && isBlank(part.back())) part.remove_suffix(1);
        string::Str line;
        if (!part.empty() || cut) {
            line.append(indent, ' ');
            line += part;
            if (cut) line += '-';
        }
        lines.push_back(std::move(line));
        pos += len;
        // Just one line end is consumed, so "a\n\nb" keeps its empty line in the middle.
        if (pos < text.size() && text[pos] == '\n') ++pos;
        else
            while (pos < text.size() && isBlank(text[pos])) ++pos;
    }
    return lines;
}

} // namespace internal

string::Str helpListing(string::StrView filter, std::uint32_t columns) {
    // In byte order of the key paths (the registry folds letters to find keys
    // that differ only in case, which would place "_" after letters).
    auto listed = fields(Hidden, filter);
    std::vector<std::pair<string::Str, const FieldBase*>> byPath;
    for (const auto& ref : listed) byPath.emplace_back(ref.get().path(), &ref.get());
    std::stable_sort(byPath.begin(), byPath.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::pair<string::Str, string::Str>> rows;
    for (const auto& [path, fieldPtr] : byPath) {
        const FieldBase& field = *fieldPtr;
        string::Str left = override::ArgVar::path(field, false);
        if (const string::Str hint = field.initialHint(); !hint.empty()) {
            left += " <";
            left += hint;
            left += ">";
        }
        rows.emplace_back(std::move(left), field.help());
    }

    string::Str out = "usage:\n  <executable> ";
    if (!rows.empty()) out += " options";
    out += "\n\nwhere options are:\n";

    // The lower bound keeps the unsigned subtraction below from wrapping: at width 20 the left
    // column is at most 10, which leaves 3 for the right one. At width 80 with a longest left cell
    // of 30, the columns are 32 and 41.
    const std::size_t width = std::max(columns, minimumHelpWidth);
    std::size_t leftWidth = 0;
    for (const auto& row : rows) leftWidth = std::max(leftWidth, row.first.size() + 2);
    leftWidth = std::min(leftWidth, width / 2);
    const std::size_t rightWidth = width - 7 - leftWidth;

    for (const auto& [left, right] : rows) {
        const auto leftLines = internal::wrapText(left, leftWidth, 2);
        const auto rightLines = internal::wrapText(right, rightWidth, 0);
        for (std::size_t i = 0; i < std::max(leftLines.size(), rightLines.size()); ++i) {
            string::Str line = i < leftLines.size() ? leftLines[i] : string::Str();
            if (i < rightLines.size() && !rightLines[i].empty()) {
                // Pads to the same start for each right line: with a left column of 32, a line of
                // 10 gets 26 blanks and the text starts after 36. Rows without right text get no
                // trailing blanks.
                line.append(leftWidth - std::min(leftWidth, line.size()) + 4, ' ');
                line += rightLines[i];
            }
            out += line;
            out += '\n';
        }
    }
    return out;
}

void displayHelp(string::StrView filter) {
    const auto [columns, rows] = plat::consoleColumnsAndRows();
    string::Str text;
    if (const Quarn::LibApp* app = Quarn::LibApp::running()) text = app->versionBanner();
    text += '\n';
    text += helpListing(filter, columns);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    // exit also flushes stdout, so the buffered listing is written out.
    std::exit(0);
}

} // namespace quarn::conf
