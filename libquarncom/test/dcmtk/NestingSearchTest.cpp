// The search for loads that cost the toolkit more memory than the nesting check
// counts: data sets made at random from a fixed seed (randomDataSet.h) mix
// nesting, items and undefined lengths, private blocks under creators of any
// length with many elements each, elements out of order and repeated, long
// values and deflate. For every one the check accepts, the toolkit's load, from
// memory as the listener reads a data set and from a file by loadFileChecked,
// may hold at most 8 times its bytes (inflated, for a deflated one), 256 bytes
// for each of the toolkit's objects (its elements, items and fragments, at most
// maxToolkitObjects) and 64 MiB more, as PeakHeld measures it (resident with
// glibc, allocated under a sanitizer). Each shape the search has found beyond
// that stays here as a fixed case. What the loads of the accepted shapes cost in time, as made and sorted,
// the nesting benchmark measures (bench/nesting_bench.cpp, BM_LoadRandom).
//
// A failure names the seed and the case; rerun that case alone with
//     NESTING_SEARCH_CASE=<case> libquarncom_dcmtk_tests --gtest_filter='NestingSearchTest.*'
// NESTING_SEARCH_SEED=<n> and NESTING_SEARCH_CASES=<n> search with another seed
// or further.

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/quietToolkit.h"
#include "libquarncom/test/support/randomDataSet.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/peakMemory.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {
namespace search {

using quarncom::test::ElementRun;
using quarncom::test::ItemRun;
using quarncom::test::RandomDataSet;

/// The seed of the search, and its cases: fewer under a sanitizer, whose
/// allocator makes each load several times slower.
constexpr std::uint64_t kSeed = 20240611;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kCases = 24;
#else
constexpr std::size_t kCases = 120;
#endif

/// The sizes of the cases: one in eight large enough to reach the bound by every
/// cost the search has found (600000 elements), the others by long creators
/// only, so that the search stays short (a large case takes a few seconds to
/// check and load twice, and three times as long under a sanitizer).
constexpr quarncom::test::RandomLimits kSmall{
    .bytes = 8u << 20, .zeros = 4u << 20, .elements = 40000, .creatorCopies = 160u << 20};
constexpr quarncom::test::RandomLimits kLarge{
    .bytes = 12u << 20, .zeros = 16u << 20, .elements = 600000, .creatorCopies = 160u << 20};

/// What a load accepted by the check may hold: 8 times the bytes, 256 bytes an
/// object and 64 MiB.
std::uint64_t boundFor(std::uint64_t bytes, std::uint64_t objects) {
    return 8 * bytes + quarncom::toolkitBytesPerObject * objects + (std::uint64_t{64} << 20);
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

quarn::memory::View<const unsigned char> view(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

/// One load of a data set: refused by the check (with its refusal), or what it
/// held at its peak.
struct Load {
    std::optional<std::string> refusal;
    std::uint64_t held = 0;
    std::uint64_t bytes = 0;
    std::uint64_t objects = 0;
};

/// The data set, its bytes on the wire (deflated, for a deflated one), its
/// bytes as the toolkit reads them, and its elements, items and fragments.
struct Encoded {
    std::string wire;
    std::uint64_t bytes = 0;
    std::uint64_t objects = 0;
};

Encoded encoded(const RandomDataSet& d) {
    const quarncom::test::ZeroRuns runs = quarncom::test::encode(d);
    return {d.deflated ? quarncom::test::deflateRuns(runs.runs()) : runs.flat(), runs.size(),
            quarncom::test::elementCount(d.elements)};
}

std::uint64_t boundFor(const Load& load) { return boundFor(load.bytes, load.objects); }

/// Freed memory given back first, so that the resident peak of glibc's heap
/// shows what the load takes, not what it found resident.
quarn::test::PeakHeld peakFromHere() {
    ::malloc_trim(0);
    return quarn::test::PeakHeld();
}

/// Checked in memory, then read as the listener reads a data set in memory
/// (DcmDataset::read from a buffer).
Load loadInMemory(const Encoded& e, E_TransferSyntax syntax) {
    if (quarn::Error refused = quarncom::checkNesting(view(e.wire), syntax))
        return {refused.what(), 0, e.bytes, e.objects};
    const quarn::test::PeakHeld peak = peakFromHere();
    {
        DcmInputBufferStream buffer;
        if (!e.wire.empty()) buffer.setBuffer(e.wire.data(), static_cast<offile_off_t>(e.wire.size()));
        buffer.setEos();
        DcmDataset dataSet;
        dataSet.transferInit();
        static_cast<void>(dataSet.read(buffer, syntax));
        dataSet.transferEnd();
    }
    return {std::nullopt, peak.growth(), e.bytes, e.objects};
}

/// Behind a meta header in `path`, loaded by loadFileChecked (which checks it
/// first).
Load loadAsFile(const RandomDataSet& d, const Encoded& e, const std::filesystem::path& path) {
    const std::string meta = quarncom::test::metaHeader(quarncom::test::Nesting{}, d.syntaxUid());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << meta << e.wire;
    }
    const quarn::test::PeakHeld peak = peakFromHere();
    {
        auto loaded = quarncom::loadFileChecked(quarn::file::Path(path));
        if (!loaded.hasValue()) return {loaded.error().what(), 0, meta.size() + e.bytes, e.objects};
    }
    return {std::nullopt, peak.growth(), meta.size() + e.bytes, e.objects};
}

class NestingSearchTest : public ::testing::Test {
protected:
    // As the gateway reads data sets (quarncom::init).
    void SetUp() override { dcmIgnoreParsingErrors.set(OFTrue); }
    void TearDown() override { dcmIgnoreParsingErrors.set(OFFalse); }

    quarncom::test::QuietToolkit quiet_;
    quarn::test::TempFolder folder_;
};

// ---------------------------------------------------------------------------
// The shapes the search found

ElementRun value(std::uint16_t group, std::uint16_t element, std::string vr, std::string bytes,
                 std::size_t count = 1) {
    return ElementRun{
        .group = group, .element = element, .count = count, .vr = std::move(vr), .value = std::move(bytes)};
}

RandomDataSet dataSet(bool implicit, bool deflated, std::vector<ElementRun> elements) {
    elements.insert(elements.begin(), {value(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26)),
                                       value(0x0008, 0x0018, "UI", "1.2.3.4.5.6.7.8")});
    return RandomDataSet{.implicit = implicit, .deflated = deflated, .elements = std::move(elements)};
}

/// A creator of `length` characters at (0009,0010), then `count` elements of
/// its block of 8 bytes each: the toolkit gives every one a copy of the
/// creator's name.
RandomDataSet creatorCopiedPerElement(std::size_t length, std::size_t count, bool implicit = true) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('A' + i % 26);
    return dataSet(implicit, false,
                   {value(0x0009, 0x0010, implicit ? "LO" : "UT", name),
                    value(0x0009, 0x1000, "LO", "VALUE_01", count)});
}

/// `count` empty elements of 8 bytes (Explicit VR LO), ascending from
/// (0009,1000) on, 0xF000 a group.
std::vector<ElementRun> emptyElements(std::size_t count) {
    std::vector<ElementRun> out;
    for (std::uint16_t group = 0x0009; count > 0; group = static_cast<std::uint16_t>(group + 2)) {
        const std::size_t n = std::min<std::size_t>(count, 0xF000);
        out.push_back(value(group, 0x1000, "LO", "", n));
        count -= n;
    }
    return out;
}

/// A data set of `count` empty elements of 8 bytes each.
RandomDataSet manyEmptyElements(std::size_t count) { return dataSet(false, false, emptyElements(count)); }

/// A sequence of `count` empty items of defined length, 8 bytes each.
RandomDataSet manyEmptyItems(std::size_t count) {
    ElementRun sequence{.group = 0x0008, .element = 0x1115, .vr = "SQ", .sequence = true, .undefinedLength = true};
    sequence.items.push_back(ItemRun{.count = count, .undefinedLength = false});
    return dataSet(false, false, {std::move(sequence)});
}

/// Encapsulated pixel data of `count` empty fragments, 8 bytes each.
RandomDataSet manyEmptyFragments(std::size_t count) {
    return dataSet(false, false, {ElementRun{.group = 0x7FE0, .element = 0x0010, .vr = "OB", .fragments = count}});
}

struct Found {
    const char* name;
    RandomDataSet dataSet;
    /// Refused by the check, else loaded within the bound.
    bool refused;
};

std::vector<Found> foundShapes() {
    return {
        // 200 MiB of copies, where the bound is 72 MiB (refused since).
        {"a creator of 1 MiB and 200 elements of its block", creatorCopiedPerElement(1u << 20, 200), true},
        {"a creator of 5 MiB and 40 elements of its block, Explicit VR", creatorCopiedPerElement(5u << 20, 40, false),
         true},
        // 170 to 260 bytes held per 8 bytes, where the bound allowed 64 and 64
        // MiB, before it counted the objects.
        {"540000 empty elements", manyEmptyElements(540000), false},
        {"500000 empty items", manyEmptyItems(500000), false},
        {"740000 empty fragments of pixel data", manyEmptyFragments(740000), false},
    };
}

std::string account(const char* form, const Load& load) {
    return std::string(form) + ": " + std::to_string(load.bytes) + " bytes, " + std::to_string(load.objects) +
           " objects, held " + std::to_string(load.held) + ", bound " + std::to_string(boundFor(load));
}

/// Whether an accepted load held no more than its bound, of no more objects
/// than the check takes.
bool within(const Load& load) { return load.objects <= quarncom::maxToolkitObjects && load.held <= boundFor(load); }

// Every shape found beyond the bound is refused by the check, or loads within
// it, in memory and from a file: the creators copied into the elements of
// their blocks are refused, the many objects of no value load within what the
// bound gives each.
TEST_F(NestingSearchTest, TheShapesFoundAreRefusedOrLoadWithinTheBound) {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(quarn::test::PeakHeld().ok());
    for (const Found& found : foundShapes()) {
        SCOPED_TRACE(found.name);
        const Encoded e = encoded(found.dataSet);
        const Load loads[] = {loadInMemory(e, found.dataSet.syntax()),
                              loadAsFile(found.dataSet, e, folder_ / "found.dcm")};
        const char* forms[] = {"in memory", "from a file"};
        for (std::size_t f = 0; f < 2; ++f) {
            EXPECT_EQ(loads[f].refusal.has_value(), found.refused) << forms[f] << ": " << loads[f].refusal.value_or("");
            if (!loads[f].refusal) {
                EXPECT_TRUE(within(loads[f])) << account(forms[f], loads[f]);
            }
        }
    }
}

TEST_F(NestingSearchTest, EveryDataSetTheCheckAcceptsLoadsWithinTheBound) {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(quarn::test::PeakHeld().ok());
    const std::uint64_t seed = fromEnvironment("NESTING_SEARCH_SEED", kSeed);
    const std::size_t cases = fromEnvironment("NESTING_SEARCH_CASES", kCases);
    const char* only = std::getenv("NESTING_SEARCH_CASE");
    std::size_t accepted = 0, refused = 0, beyond = 0;
    std::map<std::string, std::size_t> refusals;
    double worst = 0;
    std::size_t worstCase = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < cases; ++index) {
        if (only != nullptr && std::strtoull(only, nullptr, 10) != index) continue;
        std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                               static_cast<std::uint32_t>(index)};
        std::mt19937 rng(sequence);
        const RandomDataSet d = quarncom::test::makeRandomDataSet(rng, rng() % 3 == 0 ? kLarge : kSmall);
        const Encoded e = encoded(d);
        const Load loads[] = {loadInMemory(e, d.syntax()), loadAsFile(d, e, folder_ / "case.dcm")};
        const char* forms[] = {"in memory", "from a file"};
        for (std::size_t f = 0; f < 2; ++f) {
            const Load& load = loads[f];
            if (load.refusal) {
                ++refused;
                ++refusals[load.refusal->substr(0, load.refusal->find(" (at byte"))];
                if (only != nullptr) std::cout << forms[f] << ": refused: " << *load.refusal << "\n";
                continue;
            }
            ++accepted;
            if (only != nullptr) std::cout << account(forms[f], load) << "\n";
            if (within(load)) {
                const double ratio = static_cast<double>(load.held) / static_cast<double>(load.bytes);
                if (ratio > worst) worst = ratio, worstCase = index;
                continue;
            }
            ++beyond;
            ADD_FAILURE() << "Seed " << seed << ", case " << index << " (NESTING_SEARCH_CASE=" << index << "), "
                          << account(forms[f], load) << ", " << quarncom::test::elementCount(d.elements)
                          << " elements, creator copies " << quarncom::test::creatorCopies(d.elements) << ": "
                          << quarncom::test::describe(d).substr(0, 2000);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "Seed " << seed << ", " << cases << " cases in " << seconds << " s: " << accepted
              << " loads accepted, " << refused << " refused; beyond the bound " << beyond
              << "; within it, the most held per byte " << worst << " (case " << worstCase << ")\n";
    for (const auto& [refusal, count] : refusals) std::cout << "  refused " << count << " times: " << refusal << "\n";
}

} // namespace search
} // namespace
