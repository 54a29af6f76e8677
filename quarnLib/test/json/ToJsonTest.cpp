/*
 * Checks that C++ values become JSON of the right kind and text, and that failures come back as
 * errors instead of exceptions. Local types supply their JSON through a text form, a member list,
 * a member function or a free function, and some of them throw on purpose. Table tests convert
 * their values while the table is built and then compare kind and dump. Duration tests read the
 * text back to show that no nanosecond is lost, and error tests wrap a failing value in vectors,
 * optionals and references and expect the same error from each depth.
 */
#include "quarnLib/json/fromJson.h"
#include "quarnLib/json/toJson.h"

#include "quarnLib/log/types.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tojsontest {

/// An enumeration whose text form refuses values outside its enumerators.
enum class Mode { Dicom, Consumer };
quarn::string::Str __toString(Mode m) {
    if (m == Mode::Dicom) return quarn::string::Str("DICOM");
    if (m == Mode::Consumer) return quarn::string::Str("Consumer Format");
    // An enum class rests on `int` by default, so `static_cast<Mode>(7)` is a legal value that
    // matches neither name. It ends here with "Corrupt downlink mode value 7".
    throw quarn::makeError(quarn::error::Code::ToString,
                           quarn::toMessage("Corrupt downlink mode value", static_cast<int>(m)));
}

/// A record that lists its named members.
struct Stats {
    std::uint64_t numThreads = 0;
    std::uint64_t physicalMem = 0;
    std::uint64_t virtualMem = 0;
    std::uint64_t quarnThreads = 0;
    // Each pair ties a JSON key to a member pointer. A tuple, unlike an array, would also allow
    // members of different types.
    static constexpr auto __jsonMembers() {
        return std::tuple{std::pair{"numThreads", &Stats::numThreads}, std::pair{"physicalMem", &Stats::physicalMem},
                          std::pair{"virtualMem", &Stats::virtualMem}, std::pair{"quarnThreads", &Stats::quarnThreads}};
    }
};

/// A type with its own JSON form that takes extra arguments.
struct Secretive {
    std::string value;
    // The filter flag is the argument that `convertToJson` receives after the value.
    nlohmann::json __toJson(bool filtered) const { return filtered ? nlohmann::json("[FILTERED]") : nlohmann::json(value); }
};

/// A member form that throws.
struct Broken {
    nlohmann::json __toJson() const { throw quarn::makeError(quarn::error::Code::InvalidState, "broken form"); }
};

/// A free form found through the type's namespace; throws what it is told to.
struct Point {
    int x = 0;
    int y = 0;
    int failWith = 0; // 1: out_of_range, 2: bad_alloc
};
nlohmann::json __toJson(const Point& p, quarn::DisambigTag) {
    // `failWith` is tested before the array is built and does not appear in the output; its
    // default 0 gives the plain form [x, y].
    if (p.failWith == 1) throw std::out_of_range("point out of range");
    if (p.failWith == 2) throw std::bad_alloc();
    return nlohmann::json::array({p.x, p.y});
}

} // namespace tojsontest

namespace {

using nlohmann::json;
using quarn::error::Code;
using quarn::json::convertToJson;
using quarn::string::Str;
using quarn::string::StrView;
using quarn::time::Duration;
using namespace std::chrono_literals;

struct Case {
    const char* name;
    // Conversion happens before the loop runs, so a failure is held here and reported later under
    // the case's name.
    quarn::ErrorOr<json> result;
    json expected; // compared by kind and by compact text
};

void expectCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.result.hasValue()) << c.result.error().what();
        // nlohmann treats signed 7 and unsigned 7 as equal and prints them alike, so only the kind
        // tells them apart.
        EXPECT_EQ(c.result->type(), c.expected.type());
        EXPECT_EQ(c.result->dump(), c.expected.dump());
    }
}

TEST(ToJson, NumbersAndBooleansKeepTheirKinds) {
    // Signed input keeps the signed kind and unsigned input of each width tested becomes the
    // 64-bit unsigned kind, without which `UINT64_MAX` would not fit.
    expectCases({
        {"signed -1", convertToJson(std::int32_t{-1}), json(std::int64_t{-1})},
        {"largest unsigned 64", convertToJson(UINT64_MAX), json(UINT64_MAX)},
        {"largest unsigned 16", convertToJson(std::uint16_t{65535}), json(std::uint64_t{65535})},
        {"unsigned 32", convertToJson(std::uint32_t{7}), json(std::uint64_t{7})},
        {"true", convertToJson(true), json(true)},
        {"false", convertToJson(false), json(false)},
    });
}

TEST(ToJson, ScalarsBecomeTheirExactText) {
    const char* nullText = nullptr;
    char mutableText[] = "mutable";
    const std::runtime_error failure("disk full");
    const quarn::Error error = quarn::makeError(Code::NotFound, "no such item");
    // Values without a JSON kind of their own become strings, and so does 1.5, which is not stored
    // as a number. A null C string gives a marker text instead of being read. A level outside its
    // table gives empty text, whereas `Mode` reports an error for such a value. The cast to
    // `char*` makes the array arrive as a pointer, so that overload is tried and not the
    // literal's.
    expectCases({
        {"empty text", convertToJson(Str()), json("")},
        {"view", convertToJson(StrView("CT")), json("CT")},
        {"literal", convertToJson("abc"), json("abc")},
        {"mutable C string", convertToJson(static_cast<char*>(mutableText)), json("mutable")},
        {"null C string", convertToJson(nullText), json("NullPtr:char")},
        {"size", convertToJson(quarn::util::Size(500)), json("500")},
        {"pair", convertToJson(std::pair<Str, std::uint16_t>(Str("pacs"), 104)), json("(pacs, 104)")},
        {"path", convertToJson(std::filesystem::path("in/dicom/a.dcm")), json("in/dicom/a.dcm")},
        {"error", convertToJson(error), json(error.what())},
        {"exception", convertToJson(failure), json(quarn::toStringChecked(failure).value())},
        {"level", convertToJson(quarn::log::Level::Warn), json("Warn")},
        {"level outside the table", convertToJson(static_cast<quarn::log::Level>(9)), json("")},
        {"topic", convertToJson(quarn::log::Topic::DICOM), json("DICOM")},
        {"console format", convertToJson(quarn::log::ConsoleFormat::Structured), json("Structured")},
        {"mode", convertToJson(tojsontest::Mode::Consumer), json("Consumer Format")},
        {"floating point as text", convertToJson(1.5), json(quarn::toStringChecked(1.5).value().std())},
    });
}

TEST(ToJson, BytesAreStoredAsTheyAre) {
    // The bytes 0xff and 0xfe never occur in valid UTF-8. `dump` would throw on them, so the
    // stored string is compared directly.
    const auto r = convertToJson(Str("a\xff\xfe"));
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    EXPECT_EQ(r->get_ref<const std::string&>(), "a\xff\xfe");
}

TEST(ToJson, DurationsUseTheLargestWholeUnit) {
    struct DurationCase {
        Duration d;
        const char* text;
    };
    // The unit is the largest that divides the count evenly: 90 s is no whole minute and stays
    // "90s", 90 min is no whole hour and stays "90min", and 100200000000 ns is 100200 ms. Zero is
    // written in seconds. The smallest count has no positive counterpart in 64 bits, so it cannot
    // be written by negating it first.
    const DurationCase cases[] = {
        {100s, "100s"},
        {90s, "90s"},
        {90min, "90min"},
        {2h, "2h"},
        {1500us, "1500us"},
        {1500ms, "1500ms"},
        {Duration::fromNanoseconds(1), "1ns"},
        {Duration::fromNanoseconds(100'200'000'000), "100200ms"},
        {-90s, "-90s"},
        {Duration(), "0s"},
        {std::chrono::nanoseconds(2'000'000), "2ms"},
        // Scaling 9000000001 s back to nanoseconds in double precision is inexact, so
        // the count is written in the only unit that reads back exactly.
        {Duration::fromNanoseconds(9'000'000'001'000'000'000), "9000000001000000000ns"},
        {Duration::fromNanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036854775807ns"},
        {Duration::fromNanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808ns"},
    };
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto j = convertToJson(c.d);
        ASSERT_TRUE(j.hasValue()) << j.error().what();
        EXPECT_EQ(*j, json(c.text));
        // Conversion to JSON and `exactText` must agree, since the next test checks only the
        // latter.
        EXPECT_EQ(*j, json(quarn::time::exactText(c.d)));
        const auto back = quarn::fromJsonChecked<Duration>(*j);
        ASSERT_TRUE(back.hasValue()) << back.error().what();
        // `count` is in nanoseconds, so equality here means an exact round trip.
        EXPECT_EQ(back->count(), c.d.count());
    }
    // Standard chrono durations take the same path without being wrapped in `Duration` first.
    const auto standard = convertToJson(std::chrono::milliseconds(250));
    ASSERT_TRUE(standard.hasValue());
    EXPECT_EQ(*standard, json("250ms"));
}

TEST(ToJson, ExactDurationTextReadsBackForManyCounts) {
    // Counts of every magnitude, whole in various units, including ones near the
    // limits of double precision.
    std::int64_t n = 1;
    // `n` runs through the powers of two from 1 to 2^61. The last step leaves 2^62, which still
    // fits; one more round would overflow a signed 64-bit value.
    for (int i = 0; i < 62; ++i, n *= 2) {
        // In nanoseconds the last four factors are a microsecond, a millisecond, a minute and an
        // hour, so `n` = 2 with the last one is two hours.
        for (const std::int64_t factor : {1LL, 3LL, 1000LL, 1'000'000LL, 60'000'000'000LL, 3'600'000'000'000LL}) {
            std::int64_t count = 0;
            // Signed overflow is undefined, so the builtin detects it and the pair is skipped;
            // 2^61 times 3 still fits, times 1000 does not.
            if (__builtin_mul_overflow(n, factor, &count)) continue;
            // `count` is positive here, so negating it cannot overflow. `count - 1` steps off the
            // unit: one hour less a nanosecond can only be written in nanoseconds.
            for (const std::int64_t signedCount : {count, -count, count - 1}) {
                const Duration d = Duration::fromNanoseconds(signedCount);
                const Str text = quarn::time::exactText(d);
                const auto back = quarn::fromStringChecked<Duration>(text);
                ASSERT_TRUE(back.hasValue()) << text;
                ASSERT_EQ(back->count(), signedCount) << text;
            }
        }
    }
}

TEST(ToJson, ContainersAndWrappers) {
    using quarn::log::Topic;
    const std::optional<StrView> none;
    const std::optional<StrView> modality = StrView("MR");
    const std::uint64_t size = 12;
    // Inserted as b, a but expected as a, b, because `std::map` sorts its keys.
    const std::map<Str, json> fields{{Str("b"), json(2)}, {Str("a"), json::array({1})}};
    // An empty optional becomes null, while an empty map or vector keeps its kind as {} or [].
    // References are looked through, so `size` is written as a number and not as text.
    expectCases({
        {"empty map", convertToJson(std::map<Str, json>{}), json::object()},
        {"map in key order", convertToJson(fields), json::parse(R"({"a": [1], "b": 2})")},
        {"empty topics", convertToJson(std::vector<Topic>{}), json::array()},
        {"topics", convertToJson(std::vector<Topic>{Topic::Conn, Topic::Rpc}), json{"Conn", "Rpc"}},
        {"empty optional", convertToJson(none), json()},
        {"optional view", convertToJson(modality), json("MR")},
        {"optional reference", convertToJson(std::optional(std::cref(size))), json(std::uint64_t{12})},
        {"reference", convertToJson(std::cref(size)), json(std::uint64_t{12})},
        {"held view", convertToJson(quarn::ErrorOr<StrView>(StrView("1.2.840"))), json("1.2.840")},
        {"JSON value", convertToJson(json::parse(R"({"k": [null, 1.5]})")), json::parse(R"({"k": [null, 1.5]})")},
    });
}

TEST(ToJson, InnermostErrorReachesTheCallerUnchanged) {
    const auto corrupt = static_cast<tojsontest::Mode>(7);
    const auto direct = convertToJson(corrupt);
    ASSERT_FALSE(direct.hasValue());
    EXPECT_TRUE(direct.error().is(Code::ToString));
    EXPECT_EQ(direct.error().message(), "Corrupt downlink mode value 7");

    // The valid first element shows that one bad element makes the whole vector fail; no partial
    // array is returned.
    const std::vector<tojsontest::Mode> modes{tojsontest::Mode::Dicom, corrupt};
    const std::optional<std::reference_wrapper<const tojsontest::Mode>> optionalRef = std::cref(corrupt);
    const quarn::ErrorOr<StrView> heldError = quarn::makeError(Code::NotFound, "no SOP class");
    const quarn::ErrorOr<json> nested[] = {convertToJson(optionalRef), convertToJson(modes),
                                           convertToJson(std::optional(std::vector{optionalRef}))};
    for (const auto& r : nested) {
        ASSERT_FALSE(r.hasValue());
        EXPECT_EQ(r.error().code(), direct.error().code());
        EXPECT_EQ(r.error().message(), direct.error().message());
        // All these errors start at the throw in the text form of `Mode`. An equal line shows that
        // no wrapper replaced the error with one of its own.
        EXPECT_EQ(r.error().location().line(), direct.error().location().line());
    }

    // A held error becomes the error of the conversion. A plain `Error` value, by contrast, is
    // converted to its text in the scalar test.
    const auto held = convertToJson(heldError);
    ASSERT_FALSE(held.hasValue());
    EXPECT_EQ(held.error().message(), "no SOP class");
    EXPECT_EQ(held.error().location().line(), heldError.error().location().line());
}

TEST(ToJson, RecordListsItsNamedMembers) {
    const auto r = convertToJson(tojsontest::Stats{3, 100, 200, 5});
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    // The dump sorts keys by name, so "quarnThreads" comes before "virtualMem" although it is
    // listed last.
    EXPECT_EQ(r->dump(), R"({"numThreads":3,"physicalMem":100,"quarnThreads":5,"virtualMem":200})");
    for (const auto& [key, value] : r->items()) EXPECT_TRUE(value.is_number_unsigned()) << key;
}

TEST(ToJson, MemberFormTakesTheExtraArguments) {
    const tojsontest::Secretive secret{"hunter2"};
    // The same value gives different JSON depending only on the argument passed through to the
    // member form.
    EXPECT_EQ(*convertToJson(secret, true), json("[FILTERED]"));
    EXPECT_EQ(*convertToJson(secret, false), json("hunter2"));

    // The throw inside the member form arrives as a returned error with its code and message kept.
    const auto broken = convertToJson(tojsontest::Broken{});
    ASSERT_FALSE(broken.hasValue());
    EXPECT_TRUE(broken.error().is(Code::InvalidState));
    EXPECT_EQ(broken.error().message(), "broken form");
}

TEST(ToJson, FreeFormAndStandardExceptions) {
    EXPECT_EQ(*convertToJson(tojsontest::Point{1, -2}), json::array({1, -2}));
    struct Failure {
        int failWith;
        Code code;
        const char* message;
    };
    for (const Failure& f : {Failure{1, Code::StdOutOfRange, "point out of range"},
                             Failure{2, Code::StdBadAlloc, "std::bad_alloc"}}) {
        // The point sits in a vector, so the exception starts inside an element's conversion and
        // must still be turned into an error.
        const auto r = convertToJson(std::vector{tojsontest::Point{0, 0, f.failWith}});
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(f.code)) << r.error().what();
        EXPECT_EQ(r.error().message(), f.message);
        // Standard exceptions carry no source location, so the error names the converting header,
        // unlike a library error, which keeps the place where it was made.
        EXPECT_TRUE(std::string_view(r.error().location().file_name()).ends_with("json/toJson.h"));
    }
}

} // namespace
