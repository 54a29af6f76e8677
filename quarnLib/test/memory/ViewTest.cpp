/*
 * Checks memory::View, a pointer and an element count over memory that it does not own. Reading by
 * offset, advancing, taking a prefix and making views from pointers, buffers or byte views are
 * each tried at their limits, where the result must be null or a zero size instead of a wrapped
 * number. Demands for more elements than remain end the process, and the death tests at the end
 * match the text printed then.
 */
#include "quarnLib/memory/View.h"

#include "quarnLib/string/toString.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

using quarn::memory::Data;
using quarn::memory::View;
using Bytes = View<unsigned char>;
using ConstBytes = View<const unsigned char>;

class FourBytes : public testing::Test {
protected:
    // Has to be declared before the view, whose initializer takes the address and size of this
    // array.
    std::array<unsigned char, 4> mem{10, 20, 30, 40};
    Bytes view{mem.data(), mem.size()};
};

TEST_F(FourBytes, AtYieldsTheElementOrNullWhereTheCheckPasses) {
    struct Case {
        std::uint64_t offset;
        std::optional<std::uint64_t> expected;
        const unsigned char* result;
    };
    // {1, 3} asks for exactly the three elements left. An offset of 4 or more leaves none, which
    // gives null as long as no element is demanded. The largest offset would wrap if it were added
    // to a size or address before the comparison.
    const Case cases[] = {
        {0, {}, &mem[0]},      {3, 1, &mem[3]},       {1, 3, &mem[1]},      {0, 4, &mem[0]},
        {4, {}, nullptr},      {4, 0, nullptr},       {9, {}, nullptr},
        {std::numeric_limits<std::uint64_t>::max(), {}, nullptr},
    };
    const Bytes& constView = view;
    for (const auto& c : cases) {
        // 99 merely stands for "no expected count" in the trace text; no case uses it as a real
        // count.
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " expected " << c.expected.value_or(99));
        EXPECT_EQ(view.at(c.offset, c.expected), c.result);
        EXPECT_EQ(constView.at(c.offset, c.expected), c.result);
    }
    EXPECT_EQ(view.data(), &mem[0]);
    // Asking for all four elements passes, because the check lets through a demand equal to the
    // size.
    EXPECT_EQ(view.data(4), &mem[0]);
}

TEST_F(FourBytes, SizeAtNeverWraps) {
    // Offset 5 in four elements must give 0. A plain unsigned 4 - 5 would give a huge count and
    // let later checks pass.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 4}, {1, 3}, {3, 1}, {4, 0}, {5, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}};
    for (const auto& [offset, size] : cases) EXPECT_EQ(view.sizeAt(offset), size) << offset;
}

TEST(View, EmptyViewYieldsNullWithoutFailingForNoExpectedCount) {
    // A default view has a null pointer and size 0, so even a demand for zero elements is met,
    // with null as the answer.
    Bytes empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.at(0), nullptr);
    EXPECT_EQ(empty.at(0, 0), nullptr);
    EXPECT_EQ(empty.data(0), nullptr);
    EXPECT_EQ(empty.sizeAt(0), 0u);
}

TEST_F(FourBytes, AdvanceMovesTheStartAndReturnsACopy) {
    Bytes copy = view += 0;
    EXPECT_EQ(view.data(), &mem[0]);
    EXPECT_EQ(view.size(), 4u);

    // The start moves by one element and the size shrinks by the same amount, 4 - 1 = 3, so the
    // end of the view stays where it was.
    copy = view += 1;
    EXPECT_EQ(view.data(), &mem[1]);
    EXPECT_EQ(view.size(), 3u);
    copy += 1; // the result is a value of its own, not a reference to the view
    EXPECT_EQ(view.data(), &mem[1]);
    EXPECT_EQ(copy.data(), &mem[2]);

    // Uses up the three remaining elements. Advancing by exactly the size is allowed and leaves an
    // empty view.
    view += 3;
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(view.at(0), nullptr);
    EXPECT_EQ(view.prefix(3).data(), nullptr); // own pointer one past the end, prefix null
    EXPECT_EQ(view.prefix(3).size(), 0u);
}

TEST_F(FourBytes, PrefixClampsToTheCount) {
    // The size is the smaller of the count asked for and the count there is: 10 of 4 gives 4.
    // Asking for too much is not an error here, unlike in at() and data().
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{2, 2}, {4, 4}, {10, 4}, {0, 0}};
    for (const auto& [count, size] : cases) {
        const Bytes p = view.prefix(count);
        EXPECT_EQ(p.size(), size) << count;
        EXPECT_EQ(p.sizeAt(0), size) << count;
        EXPECT_EQ(static_cast<const Bytes&>(p).at(0), size ? &mem[0] : nullptr) << count;
    }
    // Taking prefixes has left the view itself unchanged.
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(Bytes().prefix(5).size(), 0u);
}

TEST(View, PointerAndSizeKeepTheCountUnscaled) {
    char text[] = "abcdef";
    // The pointer is to char while the view is of unsigned char, so the address must carry over
    // and the count must stay 6.
    const Bytes fromChars(text, std::uint64_t{6});
    EXPECT_EQ(static_cast<const void*>(fromChars.at(0)), static_cast<const void*>(text));
    EXPECT_EQ(fromChars.size(), 6u);

    const std::uint16_t words[3] = {1, 2, 3};
    // The count means elements, not bytes: three 16-bit words give size 3, not 6, and offset 2 is
    // the third word.
    const View<const std::uint16_t> wide(words, 3);
    EXPECT_EQ(wide.size(), 3u);
    EXPECT_EQ(*wide.at(2, 1), 3u);
}

TEST(View, ByteViewAsWiderElementsDropsTheRest) {
    // Aligned to 4 because the bytes are viewed as 32-bit words below. The 11 bytes hold 11 / 4 =
    // 2 whole words, and the last 3 bytes are left out.
    alignas(4) std::array<unsigned char, 11> mem{};
    const View<std::uint32_t> words(Bytes(mem.data(), mem.size()));
    EXPECT_EQ(static_cast<const void*>(words.at(0)), static_cast<const void*>(mem.data()));
    EXPECT_EQ(words.size(), 2u);
    EXPECT_EQ(words.at(2), nullptr);

    // Braces are needed: with parentheses this would declare a function instead of a view.
    const View<const std::uint32_t> none{ConstBytes()};
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.at(0), nullptr);
}

TEST(View, ViewsOfABufferAreNullWhenItIsEmpty) {
    Data<unsigned char> buffer;
    EXPECT_EQ(Bytes(buffer).at(0), nullptr);
    // as_const makes the read-only view come from a const buffer, so that way of building it is
    // covered too.
    EXPECT_EQ(ConstBytes(std::as_const(buffer)).size(), 0u);
    EXPECT_EQ(ConstBytes(std::as_const(buffer)).at(0), nullptr);

    buffer = {1, 2, 3};
    const Bytes mutableView(buffer);
    const ConstBytes readOnly(std::as_const(buffer));
    EXPECT_EQ(mutableView.at(0), buffer.data());
    EXPECT_EQ(mutableView.size(), 3u);
    EXPECT_EQ(readOnly.at(2, 1), buffer.data() + 2);
    EXPECT_EQ(readOnly.size(), 3u);
}

TEST(View, ReadOnlyBytesAreTextAndRenderAsThemselves) {
    // Holds a zero and a byte that is invalid in UTF-8, so text that stopped at the first or
    // replaced the second would be noticed.
    const std::array<unsigned char, 4> mem{'a', 0, 0xff, 'z'};
    const ConstBytes bytes(mem.data(), mem.size());
    // The text points at the same memory and copies nothing, so it can be used just as long as the
    // array exists.
    const quarn::string::StrView text = bytes;
    EXPECT_EQ(static_cast<const void*>(text.data()), static_cast<const void*>(mem.data()));
    // The explicit length keeps the part after the zero byte in the comparison.
    EXPECT_EQ(text, std::string_view("a\0\xff" "z", 4));
    EXPECT_EQ(quarn::toStringChecked(bytes).value(), std::string("a\0\xff" "z", 4));

    const quarn::string::StrView emptyText = ConstBytes();
    EXPECT_EQ(emptyText.data(), nullptr);
    EXPECT_EQ(emptyText.size(), 0u);
    EXPECT_EQ(quarn::toStringChecked(ConstBytes()).value(), "");

    // A writable view renders through its read-only form.
    std::array<unsigned char, 2> writable{'o', 'k'};
    EXPECT_EQ(quarn::toStringChecked(Bytes(writable.data(), writable.size())).value(), "ok");
}

TEST(ViewDeathTest, CheckFailuresAreFatalWithTheirTexts) {
    std::array<unsigned char, 4> mem{};
    Bytes view(mem.data(), mem.size());
    const Bytes& constView = view;
    // The three numbers in the message are the offset, the elements left there and the count
    // demanded. The mutable and const forms of at() print different expressions, hence the two
    // patterns.
    EXPECT_DEATH(view.at(2, 3),
                 "Failed to evaluate sizeAt\\(offset\\) >= \\*expectedSize Access beyond allocated data 2 2 3 ");
    EXPECT_DEATH(constView.at(4, 1),
                 "Failed to evaluate sizeAt\\(offset\\) >= expectedSize\\.value_or\\(1\\) "
                 "Access beyond allocated data 4 0 1 ");
    EXPECT_DEATH(view.at(1, 4), "Access beyond allocated data 1 3 4 .*dataview\\.h");
    // data(5) is checked like an access at offset 0: four elements are there and five are
    // demanded.
    EXPECT_DEATH(view.data(5), "Access beyond allocated data 0 4 5 ");
    EXPECT_DEATH(Bytes().at(0, 1), "Access beyond allocated data 0 0 1 ");
    // EXPECT_DEATH runs its statement in a child process, so the view in this process does not
    // move and the next check still starts from size 4.
    EXPECT_DEATH(view += 5, "Failed to evaluate: size_ >= len.*View\\.h");
    EXPECT_DEATH(view += -1, "Failed to evaluate: size_ >= len");
    // A negative count is rejected when it is converted to the unsigned size, so it cannot turn
    // into a huge one.
    EXPECT_DEATH(Bytes(mem.data(), -1), "Numeric cast failure.*negative overflow");
}

} // namespace
