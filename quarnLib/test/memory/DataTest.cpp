/*
 * Checks that a memory::Data buffer gives access by offset as a view does: a pointer where enough
 * elements remain, null at or past the end when none are demanded, and a fatal failure when more
 * are demanded than remain. Access is tried through a mutable and a const reference, since each
 * selects its own overload.
 */
#include "quarnLib/memory/Data.h"

#include "quarnLib/string/toString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using quarn::memory::Data;

TEST(Data, AccessFollowsTheViewRulesInBothForms) {
    Data<unsigned char> buffer{1, 2, 3, 4};
    const Data<unsigned char>& constBuffer = buffer;
    struct Case {
        std::uint64_t offset;
        std::optional<std::uint64_t> expected;
        std::optional<std::size_t> index; // empty: null
    };
    // {1, 3} asks for exactly what remains, 4 - 1 = 3, and passes. {4, 0} asks for nothing at the
    // end and gives null.
    const Case cases[] = {{0, {}, 0}, {3, 1, 3}, {1, 3, 1}, {4, {}, {}}, {4, 0, {}}, {7, {}, {}}};
    for (const auto& c : cases) {
        const unsigned char* want = c.index ? buffer.data() + *c.index : nullptr;
        EXPECT_EQ(buffer.at(c.offset, c.expected), want) << c.offset;
        EXPECT_EQ(constBuffer.at(c.offset, c.expected), want) << c.offset;
    }
    EXPECT_EQ(buffer.sizeAt(1), 3u);
    EXPECT_EQ(buffer.sizeAt(9), 0u);

    buffer.push_back(5); // the count follows the vector
    EXPECT_EQ(buffer.sizeAt(1), 4u);
    EXPECT_EQ(*buffer.at(4, 1), 5);
    buffer.clear();
    EXPECT_EQ(buffer.at(0), nullptr);
    EXPECT_EQ(buffer.at(0, 0), nullptr);
}

TEST(Data, RendersAsItsBytes) {
    // The length 3 is given because the string would otherwise end at the zero byte.
    EXPECT_EQ(quarn::toStringChecked(Data<unsigned char>{'h', 0, 'i'}).value(), std::string("h\0i", 3));
    EXPECT_EQ(quarn::toStringChecked(Data<unsigned char>()).value(), "");
}

TEST(DataDeathTest, BothFormsReportTheMutableCheck) {
    Data<unsigned char> buffer{1, 2, 3, 4};
    const Data<unsigned char>& constBuffer = buffer;
    EXPECT_DEATH(buffer.at(1, 4),
                 "Failed to evaluate sizeAt\\(offset\\) >= \\*expectedSize Access beyond allocated data 1 3 4 ");
    EXPECT_DEATH(constBuffer.at(4, 1),
                 "Failed to evaluate sizeAt\\(offset\\) >= \\*expectedSize Access beyond allocated data 4 0 1 ");
}

} // namespace
