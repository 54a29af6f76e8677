// The installer's string stack and user variables as the plug-in reads and
// writes them, and the number parsing over them.
#include "FerrowConfig/api/Slot.h"
#include "FerrowConfig/api/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace api = edge::api;

namespace {

// An installer with a string size, its 25 variables and its stack.
class Installer {
public:
    explicit Installer(int stringSize)
        : size_(stringSize), variables_(static_cast<std::size_t>(stringSize) * INSTALLER_USER_VARIABLES) {
        // The context is process-wide, so the Installer bound last is the one the api functions
        // see.
        bind();
    }
    ~Installer() {
        while (top_ != nullptr) {
            _stack_t* next = top_->next;
            std::free(top_);
            top_ = next;
        }
        // Clears the context because it points into this object's variables and stack, which are
        // about to go away.
        api::setInstallerContext(0, nullptr, nullptr);
    }
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // Passes the address of top_, not its value, so pushes and pops by the api change this
    // object's stack directly.
    void bind() { api::setInstallerContext(size_, variables_.data(), &top_); }
    void push(const std::u16string& text) {
        // Two bytes for each unit plus 8 for the link: 24 bytes at string size 8. The zeroed
        // memory ends the copied text, which is cut to size_ - 1 units.
        auto* node = static_cast<_stack_t*>(std::calloc(1, static_cast<std::size_t>(size_) * 2 + 8));
        text.copy(node->text, std::min<std::size_t>(text.size(), static_cast<std::size_t>(size_) - 1));
        node->next = top_;
        top_ = node;
    }
    // The marker tells a missing entry from an entry that holds an empty text.
    std::u16string top() const { return top_ == nullptr ? u"<empty>" : std::u16string(top_->text); }
    int depth() const {
        int n = 0;
        for (auto* node = top_; node != nullptr; node = node->next) ++n;
        return n;
    }
    char16_t* variables() { return variables_.data(); }
    _stack_t* topNode() const { return top_; }

private:
    int size_;
    std::vector<char16_t> variables_;
    _stack_t* top_ = nullptr;
};

TEST(InstallerStack, PopOnEmptyOrMissingStack) {
    Installer installer(16);
    char16_t destination[16] = u"untouched";
    // A failed pop returns 1 and leaves the destination as it was, while popNumber can only answer
    // 0.
    EXPECT_EQ(api::popText(destination), 1);
    EXPECT_EQ(std::u16string(destination), u"untouched");
    EXPECT_EQ(api::popNumber(), 0);

    api::setInstallerContext(16, installer.variables(), nullptr);
    EXPECT_EQ(api::popText(destination), 1);
    api::pushText(u"nowhere"); // no stack: nothing happens
    installer.bind();
    EXPECT_EQ(installer.depth(), 0);
}

TEST(InstallerStack, PushAndPopCutToTheStringSize) {
    Installer installer(8);
    // The string size counts the terminator, so size 8 keeps 7 units, "0123456". The empty text
    // pushed next still makes an entry of its own, hence depth 2.
    api::pushText(u"0123456789");
    EXPECT_EQ(installer.top(), u"0123456");
    api::pushText(u"");
    EXPECT_EQ(installer.depth(), 2);

    char16_t destination[8];
    EXPECT_EQ(api::popText(destination), 0);
    EXPECT_EQ(std::u16string(destination), u"");
    // The limit counts the terminator too: 4 gives "012". The rest of the entry is dropped with
    // its node, not left for a later pop.
    EXPECT_EQ(api::popTextLimited(destination, 4), 0);
    EXPECT_EQ(std::u16string(destination), u"012");
    EXPECT_EQ(installer.depth(), 0);

    // An entry that fills its node without a terminator is read no further.
    installer.push(u"");
    // All 8 units are filled and the node has no zero left. The pop asks for 64 but gets 7, since
    // the string size bounds the read as well.
    std::fill_n(installer.topNode()->text, 8, u'z');
    char16_t wide[64];
    EXPECT_EQ(api::popTextLimited(wide, 64), 0);
    EXPECT_EQ(std::u16string(wide), u"zzzzzzz");

    installer.push(u"abcdefg");
    EXPECT_EQ(api::popText(nullptr), 0); // popped and freed without a copy
    EXPECT_EQ(installer.depth(), 0);

    // A cut never leaves half a surrogate pair.
    api::pushText(u"012345\U0001F600");
    // Six digits and a pair need 8 units where 7 fit, so the whole pair goes. With five digits the
    // sum is exactly 7 and the pair stays.
    EXPECT_EQ(installer.top(), u"012345");
    api::pushText(u"01234\U0001F600");
    EXPECT_EQ(installer.top(), u"01234\U0001F600");
}

TEST(InstallerStack, Numbers) {
    // Parsing stops at the first character that does not fit, so "12ab" is 12. A leading 0 means
    // octal only before an octal digit: "017" is 15, but "08" is 8. Values wrap at 32 bits, so
    // 4294967297 becomes 1. The plain form stops at a bar, while the other joins the parts:
    // "1|2|4" gives 1 and 7.
    const struct {
        const char16_t* text;
        std::int32_t plain;
        std::int32_t ored;
    } cases[] = {
        {u"-15", -15, -15},         {u"017", 15, 15},          {u"0x1F", 31, 31},     {u"0X1f", 31, 31},
        {u"12ab", 12, 12},          {u"", 0, 0},               {u"08", 8, 8},         {u"09", 9, 9},
        {u"0", 0, 0},               {u"1|2|4", 1, 7},          {u"0x10|1", 16, 17},   {u"-", 0, 0},
        {u"4294967297", 1, 1},      {u"-2147483648", INT_MIN, INT_MIN},                {u"0x", 0, 0},
        {u"1|", 1, 1},              {u"abc", 0, 0},            {u"0x100000001", 1, 1}, {u"+5", 0, 0},
    };
    for (const auto& c : cases) {
        const std::u16string text(c.text);
        EXPECT_EQ(api::parseNumber(c.text), c.plain) << std::string(text.begin(), text.end());
        EXPECT_EQ(api::parseNumberOr(c.text), c.ored) << std::string(text.begin(), text.end());
    }
    // The decimal form is unsigned: the largest 32-bit value passes whole, and a minus sign ends
    // the parse at 0.
    EXPECT_EQ(api::parseDecimal(u"4294967295x"), 4294967295u);
    EXPECT_EQ(api::parseDecimal(u"-1"), 0u);
    EXPECT_EQ(api::parseNumber(nullptr), 0);

    Installer installer(64);
    // INT_MIN is the edge case, as its magnitude 2147483648 does not fit an int.
    api::pushNumber(INT_MIN);
    EXPECT_EQ(installer.top(), u"-2147483648");
    EXPECT_EQ(api::popNumber(), INT_MIN);
    installer.push(u"0x10|0x20");
    EXPECT_EQ(api::popNumberOr(), 0x30);
    // Only the first 127 characters of an entry are read.
    Installer wide(512);
    // Reading all 128 characters would give 7, so the 0 shows that the last one was left out. The
    // larger string size keeps push from cutting the text first.
    wide.push(std::u16string(127, u'0') + u"7");
    EXPECT_EQ(api::popNumber(), 0);
}

TEST(InstallerStack, UserVariables) {
    Installer installer(8);
    EXPECT_EQ(api::userVariable(0), installer.variables());
    // The variables lie back to back, each one string size long, so index 24 starts at unit 192.
    // Valid indexes are 0 to 24.
    EXPECT_EQ(api::userVariable(24), installer.variables() + 24 * 8);
    EXPECT_EQ(api::userVariable(25), nullptr);
    EXPECT_EQ(api::userVariable(-1), nullptr);

    api::setUserVariable(24, u"0123456789");
    EXPECT_EQ(std::u16string(api::userVariable(24)), u"0123456");
    // A null text and indexes outside the range have to be tolerated; variable 24, read back
    // below, keeps its value.
    api::setUserVariable(3, nullptr);
    api::setUserVariable(25, u"x");
    api::setUserVariable(-1, u"x");

    char16_t copy[8] = u"keep";
    api::copyUserVariable(25, copy);
    EXPECT_EQ(std::u16string(copy), u"keep");
    api::copyUserVariable(24, copy);
    EXPECT_EQ(std::u16string(copy), u"0123456");
    // The block before and after the last variable is untouched.
    EXPECT_EQ(installer.variables()[23 * 8], 0);
}

TEST(InstallerStack, NarrowFormsAreUtf8AndCut) {
    Installer installer(6);
    api::pushTextAnsi("h\xc3\xa9llo world");
    EXPECT_EQ(installer.top(), u"h\u00e9llo");
    char out[6];
    // The size now counts bytes: 1 for h, 2 for the accented letter and 2 for the two l make 5,
    // and the terminator fills the sixth. The o no longer fits.
    EXPECT_EQ(api::popTextAnsi(out), 0);
    EXPECT_EQ(std::string(out), "h\xc3\xa9ll"); // a character is never split

    // On an empty stack the narrow pop also clears the buffer, unlike popText, which leaves it
    // alone.
    EXPECT_EQ(api::popTextAnsi(out), 1);
    EXPECT_EQ(std::string(out), "");

    // Neither byte can occur in UTF-8, and each becomes one replacement character.
    api::pushTextAnsi("\xff\xfe");
    EXPECT_EQ(installer.top(), u"\ufffd\ufffd");
    installer.push(u"\xd800x"); // an unpaired surrogate
    // A limit of 0 does not mean no room: the whole text arrives, 3 bytes for the replacement
    // character and 1 for x.
    EXPECT_EQ(api::popTextLimitedAnsi(out, 0), 0);
    EXPECT_EQ(std::string(out), "\xef\xbf\xbdx");

    api::setUserVariableAnsi(2, "abcdefgh");
    api::copyUserVariableAnsi(2, out);
    EXPECT_EQ(std::string(out), "abcde");
}

TEST(PluginSlot, ReplacingAndReleasingDestroyEachObjectOnce) {
    // Static because a local class cannot use the automatic variables of the function around it.
    static int made = 0, destroyed = 0;
    struct Counted {
        explicit Counted(bool fail) {
            // Throws before the count, so a failed construction adds to neither counter; its
            // destructor does not run.
            if (fail) throw std::runtime_error("construction fails");
            ++made;
        }
        ~Counted() { ++destroyed; }
    };
    api::Slot<Counted> slot;
    EXPECT_EQ(slot.get(), nullptr);
    slot.replace(false);
    slot.replace(false);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(destroyed, 1);
    // The old object is destroyed before the new one is built. When that construction throws, the
    // slot is therefore left empty and destroyed is already 2.
    EXPECT_THROW(slot.replace(true), std::runtime_error);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(slot.get(), nullptr);
    slot.replace(false);
    slot.release();
    // Releasing an empty slot does nothing, so the counters end level at 3.
    slot.release();
    EXPECT_EQ(made, 3);
    EXPECT_EQ(destroyed, 3);
}

} // namespace
