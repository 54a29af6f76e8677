/*
 * Tests a byte count and its three text forms: the exact decimal number, a display form with
 * binary units that may round, and a display form that is used only where it loses nothing.
 * Parsing is the counterpart: it reads a number with an optional unit, drops fractions of a byte
 * and refuses what does not fit into 64 bits. Several tests feed printed text back into the
 * parser, because stored sizes must survive the round trip. The error code tells a missing number
 * from an unknown unit or an impossible count.
 */
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using quarn::error::Code;
using quarn::util::Size;

TEST(Size, ExactDisplayTextUsesAUnitOnlyWhereItReadsBack) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    // The unit is the one the display form would choose, and it is used only if the count is a
    // whole multiple of it. 2^30 + 2^20 is exactly 1025MiB, but the display form picks GiB, so the
    // plain number is given. 2^63 is 2^23 * 2^40 and becomes 8388608TiB.
    for (const Case& c : {Case{0, "0B"},
                          {1, "1B"},
                          {1023, "1023B"},
                          {1024, "1kiB"},
                          {1536, "1536"}, // never "1.50kiB"
                          {1048575, "1048575"},
                          {1048576, "1MiB"},
                          {10'000'000, "10000000"}, // never "9.54MiB"
                          {3ULL << 20, "3MiB"},
                          {(1ULL << 30) + (1ULL << 20), "1074790400"}, // the display form would be "1.00GiB"
                          {20ULL << 30, "20GiB"},
                          {3298534883328, "3TiB"},
                          {1ULL << 63, "8388608TiB"},
                          {(1ULL << 63) + 1024, "9223372036854776832"},
                          {UINT64_MAX, "18446744073709551615"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(quarn::util::exactDisplayText(Size(c.bytes)), c.text);
        // Whichever form was chosen, reading it must give back the same count.
        EXPECT_EQ(quarn::fromStringChecked<Size>(c.text).value(), Size(c.bytes));
    }
}

TEST(Size, ExactTextIsTheDecimalCountAndDisplayFormUsesBinaryUnits) {
    struct Case {
        std::uint64_t bytes;
        std::string_view display;
    };
    // TiB is the largest unit, so 2^50 shows as 1024TiB. The largest count shows as 16777216TiB,
    // which stands for 2^64, one more than the count; the parser refuses that text, so this form
    // is unfit for storing.
    for (const Case& c : {Case{0, "0B"},
                          {1023, "1023B"},
                          {1024, "1kiB"},
                          {1536, "1.50kiB"},
                          {1048575, "1024.00kiB"}, // the unit is chosen before rounding
                          {1048576, "1MiB"},
                          {5368709120, "5GiB"},
                          {3298534883328, "3TiB"},
                          {1ULL << 50, "1024TiB"},
                          {UINT64_MAX, "16777216TiB"}}) {
        SCOPED_TRACE(c.bytes);
        const Size s(c.bytes);
        EXPECT_EQ(quarn::toStringChecked(s).value(), std::to_string(c.bytes));
        EXPECT_EQ(quarn::toMessage(s), c.display);
        // Inside a longer message the size also takes its display form, and the parts are joined
        // with blanks.
        EXPECT_EQ(quarn::toMessage("size", s, "left"), "size " + std::string(c.display) + " left");
    }
}

TEST(Size, ParsesNumberWithOptionalUnit) {
    struct Case {
        std::string_view text;
        std::uint64_t bytes;
    };
    // KB, MB, GB and TB are powers of 1000, the forms with an i powers of 1024, in any letter
    // case: 1kb is 1000 and 1KIB is 1024. The fraction is scaled before truncation, so 1.5KiB is
    // 1536 while 1.9 without a unit is 1. The last case is 2^64 - 2^39, close to the upper limit.
    for (const Case& c : {Case{"512", 512},
                          {"512B", 512},
                          {"512b", 512},
                          {"1kb", 1000},
                          {"10KB", 10000},
                          {"1KIB", 1024},
                          {"1.5KiB", 1536},
                          {"2 mib", 2097152},
                          {"3MB", 3000000},
                          {"0.5GB", 500000000},
                          {"1GiB", 1073741824},
                          {"2TB", 2000000000000},
                          {"3TiB", 3298534883328},
                          {"1e3", 1000},
                          {"1.9", 1},
                          {"-0", 0},
                          {" \t4KiB\r\n", 4096},
                          {"16777215.5TiB", 18446743523953737728ULL}}) {
        SCOPED_TRACE(c.text);
        const auto r = quarn::fromStringChecked<Size>(c.text);
        ASSERT_TRUE(r.hasValue()) << r.error().what();
        EXPECT_EQ(r->count(), c.bytes);
    }
}

TEST(Size, TextWithoutNumberFailsWithTheNumberError) {
    // The number is looked for first, so a known unit alone, or one standing before the digits,
    // fails with the number error and not with the unit error.
    for (std::string_view text : {"", "B", "KiB", " \t", "abc", "kb5"}) {
        SCOPED_TRACE(text);
        const auto r = quarn::fromStringChecked<Size>(text);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::StdRuntime)) << r.error().what();
        // A clear text that quotes the value, never the stream's own.
        EXPECT_TRUE(r.error().message().starts_with("Not a number")) << r.error().message();
        EXPECT_TRUE(r.error().message().ends_with(text)) << r.error().message();
    }
}

TEST(Size, CountOutsideSixtyFourBitsIsRefused) {
    // A negative count or one of 2^64 and more has no byte count; it is not wrapped.
    for (std::string_view text : {"-1", "-0.5B", "-1KB", "18446744073709551616", "16777216TiB", "1e30",
                                  "18446744073709552KB", "18446744073709551615.9KiB"}) {
        SCOPED_TRACE(text);
        const auto r = quarn::fromStringChecked<Size>(text);
        ASSERT_FALSE(r.hasValue()) << r->count();
        EXPECT_TRUE(r.error().is(Code::FromString)) << r.error().what();
    }
}

TEST(Size, RefusesAUnitOutsideTheList) {
    // Bare prefixes such as M or k are refused rather than guessed, since they could mean 1000 or
    // 1024. The rest of the text must be one unit as a whole, so 4KiBB fails too.
    for (const char* text : {"10M", "10G", "10 MBytes", "1.5k", "2 kibi", "1Bytes", "4KiBB", "7 b s"}) {
        const auto r = quarn::fromStringChecked<Size>(text);
        ASSERT_FALSE(r.hasValue()) << text << " read as " << r->count();
        EXPECT_TRUE(r.error().is(Code::FromString)) << text << ": " << r.error().what();
        // The message quotes the entire input, not just the unit, and lists what is accepted.
        EXPECT_EQ(r.error().message(), std::string("Unknown unit in size ") + text +
                                           " (units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB in any case; none is B)");
    }
}

TEST(Size, ExactTextReadsBackAndWholeCountsAreExact) {
    // Beyond 2^53 a double no longer holds every count: the whole part is read as an integer.
    for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 53,
                                      (std::uint64_t{1} << 53) + 1, std::uint64_t{9'007'199'254'740'993},
                                      std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1,
                                      std::numeric_limits<std::uint64_t>::max() - 1,
                                      std::numeric_limits<std::uint64_t>::max()}) {
        const std::string text = quarn::toStringChecked(Size(count)).value().std();
        // A unit of B, surrounding blanks, a plus sign or a zero fraction must not push a large
        // number through a double: 2^53 + 1 would come back as 2^53.
        for (const std::string& variant : {text, text + "B", " " + text + " b ", "+" + text, text + ".0"}) {
            const auto r = quarn::fromStringChecked<Size>(variant);
            ASSERT_TRUE(r.hasValue()) << variant << ": " << r.error().what();
            EXPECT_EQ(r->count(), count) << variant;
        }
    }
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    // The whole part and the fraction are both scaled without loss. 8796093022207KiB is 2^53 -
    // 1024; the fraction .999 adds 1022.976, cut to 1022. In the third case a double would round
    // the long row of nines up to 1 and give 2^64, which does not fit; the right result is 2^64 -
    // 1.
    for (const Case& c : {Case{"8796093022207KiB", 9'007'199'254'739'968},
                          Case{"8796093022207.999KiB", 9'007'199'254'740'990},
                          Case{"16777215.9999999999999999999TiB", 18'446'742'974'197'923'840ULL + 1'099'511'627'775ULL},
                          Case{"18446744073709551615.9", 18'446'744'073'709'551'615ULL}}) {
        const auto r = quarn::fromStringChecked<Size>(c.text);
        ASSERT_TRUE(r.hasValue()) << c.text << ": " << r.error().what();
        EXPECT_EQ(r->count(), c.bytes) << c.text;
    }
}

TEST(Size, Compares) {
    EXPECT_LT(Size(1), Size(2));
    EXPECT_EQ(Size(1024), Size(1024));
    // A default-made size is zero bytes.
    EXPECT_EQ(Size().count(), 0U);
}

} // namespace
