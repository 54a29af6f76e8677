// The nesting check of a file from outside and its load as the gateway does
// them (quarncom::checkNesting, then quarncom::loadFileChecked, which checks,
// loads through the toolkit and walks for values cut short), on the shapes whose
// cost once grew with the square of their size: private creators, private
// elements under many creators, elements out of order (a block after the pixel
// data, one high element first, and descending runs whose inserts walk as far
// as the check accepts), values that may be sequences (many, and one holding
// many elements deep inside), many items, and a data set walked in as many ways
// as the check follows. Each shape comes at three sizes a factor of 10 apart, within the
// bounds of the check; the time should grow tenfold from one to the next.
// Ascending elements are the reference of the shapes made of many elements.
//
// The shapes beyond the bounds (one creator repeated, and the toolkit's own
// quadratic cases: a creator per private element, descending tags) show how fast
// they are refused. With NESTING_BENCH_OLD set in the environment they are
// expected to pass, as they did before the bounds, to time a build of the check
// without them beside this one.
//
// The files are made here, in a temporary folder, in Implicit VR Little Endian
// behind a meta header, as the watched folders and the listener's stores hold
// them.
//
// BM_LoadRandom loads the data sets that the search of the tests makes at random
// (randomDataSet.h, from a fixed seed) and the check accepts, as made and with
// the same elements sorted in every data set and item: the time per element
// ("per_element") of the two should be alike, whatever order the check lets in.

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/randomDataSet.h"

#include <benchmark/benchmark.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarncom::test::internal::itemTag;
using quarncom::test::internal::put16;
using quarncom::test::internal::put32;

struct Toolkit {
    Toolkit() { quarncom::init(); }
    ~Toolkit() { quarncom::deinit(); }
};

/// The folder of the made files, removed at the end of the run.
class Inputs {
public:
    Inputs() {
        std::string name = (fs::temp_directory_path() / "nesting-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = name;
    }
    ~Inputs() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

    /// Writes `dataSet` behind a meta header naming `syntax` (Implicit VR Little
    /// Endian by default).
    fs::path file(const std::string& name, const std::string& dataSet,
                  const std::string& syntax = "1.2.840.10008.1.2") const {
        const fs::path path = folder_ / (name + ".dcm");
        std::ofstream(path, std::ios::binary) << quarncom::test::metaHeader(quarncom::test::Nesting{}, syntax)
                                              << dataSet;
        return path;
    }

private:
    fs::path folder_;
};

/// One element in Implicit VR Little Endian (an odd value is padded).
std::string element(std::uint16_t group, std::uint16_t elem, const std::string& value) {
    return quarncom::test::internal::element(group, elem, "LO", value, true, false);
}

/// The elements every instance begins with.
std::string identity() {
    return element(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7") +
           element(0x0008, 0x0018, "1.2.826.0.1.3680043.9.7433.99.5");
}

/// `count` elements of 16 bytes, ascending from (0009,1000) on: private ones
/// without a creator (read as UN), so that none is a sequence.
std::string plainElements(std::size_t count, std::uint16_t group = 0x0029) {
    std::string out;
    out.reserve(count * 16);
    for (std::size_t i = 0; i < count; ++i) {
        out += element(static_cast<std::uint16_t>(group + 2 * (i / 0xF000)),
                       static_cast<std::uint16_t>(0x1000 + i % 0xF000), "VALUE_01");
    }
    return out;
}

/// `creators` private creators of distinct blocks, and under each `perBlock`
/// private elements of `value`: group by group from (0009,xxxx) on, 240
/// creators a group, each group's creators followed by its elements, all in
/// ascending order.
std::string privateBlocks(std::size_t creators, std::size_t perBlock, const std::string& value) {
    if (perBlock > 0x100) throw std::runtime_error("a block holds 256 elements");
    std::string out;
    for (std::size_t first = 0; first < creators; first += 240) {
        const auto group = static_cast<std::uint16_t>(0x0009 + 2 * (first / 240));
        const std::size_t inGroup = std::min<std::size_t>(240, creators - first);
        for (std::size_t b = 0; b < inGroup; ++b)
            out += element(group, static_cast<std::uint16_t>(0x10 + b), "VENDOR_" + std::to_string(first + b));
        for (std::size_t b = 0; b < inGroup; ++b)
            for (std::size_t e = 0; e < perBlock; ++e)
                out += element(group, static_cast<std::uint16_t>((0x10 + b) << 8 | e), value);
    }
    return out;
}

/// A sequence of undefined length of `items`, each of undefined length.
std::string sequenceOf(const std::vector<std::string>& items) {
    std::string out;
    put16(out, 0x0008, false);
    put16(out, 0x1115, false);
    put32(out, DCM_UndefinedLength, false);
    for (const std::string& item : items) {
        out += itemTag(0xE000, DCM_UndefinedLength, false);
        out += item;
        out += itemTag(0xE00D, 0, false);
    }
    return out + itemTag(0xE0DD, 0, false);
}

/// A private value in Implicit VR holding `inside`, at (gggg,eeee).
std::string privateValue(std::uint16_t group, std::uint16_t elem, const std::string& inside) {
    std::string out;
    put16(out, group, false);
    put16(out, elem, false);
    put32(out, static_cast<std::uint32_t>(inside.size()), false);
    return out + inside;
}

// ---------------------------------------------------------------------------
// The shapes; `n` is their size.

/// Items holding the most creators the check accepts, and one private element
/// under each: n items.
std::string creatorsInItems(std::size_t n) {
    const std::string item = privateBlocks(quarncom::maxPrivateCreators, 1, "PRIVATE1");
    return identity() + sequenceOf(std::vector<std::string>(n, item));
}

/// The most creators the check accepts in the data set, and n private elements
/// spread evenly over their blocks, each of 8 + `valueBytes` bytes.
std::string privateUnderCreators(std::size_t n, std::size_t valueBytes) {
    return identity() + privateBlocks(quarncom::maxPrivateCreators, n / quarncom::maxPrivateCreators,
                                      std::string(valueBytes, 'v'));
}

/// n ascending elements: the reference of the shapes of many elements.
std::string ascending(std::size_t n) { return identity() + plainElements(n, 0x0029); }

/// The tag of the element at `position` of plainElements.
std::string plainElement(std::size_t position) {
    return element(static_cast<std::uint16_t>(0x0029 + 2 * (position / 0xF000)),
                   static_cast<std::uint16_t>(0x1000 + position % 0xF000), "VALUE_01");
}

/// Pixel data, then a block of n ascending private elements (as a vendor writes
/// its block after it): each insert of the toolkit's walks back past the pixel
/// data only.
std::string blockAfterPixelData(std::size_t n) {
    return identity() + element(0x7FE0, 0x0010, std::string(256, 'p')) + plainElements(n, 0x0029);
}

/// One element above all others first (a Performed Procedure Step Status, as a
/// misplaced one is), then n ascending ones below it: each walks back past the
/// first only.
std::string highElementFirst(std::size_t n) {
    return element(0x0040, 0x0254, "COMPLETED") + identity() + plainElements(n, 0x0029);
}

/// n elements whose inserts walk about as far as the check accepts: the longest
/// descending run it accepts (2961 elements), then runs of 129 descending
/// elements each above the one before, whose inserts walk 64 steps an element.
std::string descendingToTheBudget(std::size_t n) {
    std::string out = identity();
    out.reserve(out.size() + n * 16);
    const std::size_t first = std::min<std::size_t>(n, 2961);
    for (std::size_t i = first; i-- > 0;) out += plainElement(i);
    for (std::size_t run = first; run < n; run += 129) {
        for (std::size_t i = std::min(n, run + 129); i-- > run;) out += plainElement(i);
    }
    return out;
}

/// n / 2 ascending elements of groups above 0009 (a CT's vendor groups), then a
/// vendor's block of n / 2 in group 0009 appended: each of the block's inserts
/// walks back past the n / 2 before it, n * n / 4 steps, within the budget up
/// to 2000 after 2000.
std::string blockAppended(std::size_t n) {
    return identity() + plainElements(n / 2, 0x0029) + plainElements(n - n / 2, 0x0009);
}

/// Creators of 64 bytes, 40 of them, and n elements in their blocks, 250 a block:
/// copies of the creators of 64 bytes an element, within the budget.
std::string creatorCopies(std::size_t n) {
    std::string out = identity();
    for (std::size_t b = 0; b < 40; ++b) {
        std::string name = "VENDOR_" + std::to_string(b) + "_";
        name.resize(64, 'C');
        out += element(0x0009, static_cast<std::uint16_t>(0x10 + b), name);
    }
    for (std::size_t i = 0; i < n; ++i)
        out += element(0x0009, static_cast<std::uint16_t>((0x10 + i / 250 % 40) << 8 | (i % 250)), "VALUE_01");
    return out;
}

/// n values of defined length that begin with an item tag (each a whole item
/// holding one element, so both readings go on behind it).
std::string possibleSequences(std::size_t n) {
    const std::string inside = element(0x0008, 0x1030, "INSIDE");
    const std::string value = itemTag(0xE000, static_cast<std::uint32_t>(inside.size()), false) + inside;
    std::string out = identity();
    for (std::size_t i = 0; i < n; ++i)
        out += privateValue(static_cast<std::uint16_t>(0x0029 + 2 * (i / 0xF000)),
                            static_cast<std::uint16_t>(0x1000 + i % 0xF000), value);
    return out;
}

/// A value that may be a sequence (a whole item of undefined length) holding
/// 126 levels of sequences, and n elements in the innermost item: every element
/// is read with 254 levels open, one of them possible.
std::string deepInPossibleSequence(std::size_t n) {
    std::string inside = itemTag(0xE000, DCM_UndefinedLength, false);
    for (std::size_t level = 0; level < 126; ++level) {
        put16(inside, 0x0008, false);
        put16(inside, 0x1115, false);
        put32(inside, DCM_UndefinedLength, false);
        inside += itemTag(0xE000, DCM_UndefinedLength, false);
    }
    inside += plainElements(n, 0x0029);
    for (std::size_t level = 0; level < 126; ++level)
        inside += itemTag(0xE00D, 0, false) + itemTag(0xE0DD, 0, false);
    inside += itemTag(0xE00D, 0, false);
    return identity() + privateValue(0x0027, 0x1000, inside);
}

/// A sequence of n items of one element each.
std::string manyItems(std::size_t n) {
    return identity() + sequenceOf(std::vector<std::string>(n, element(0x0008, 0x1150, "1.2.3.4")));
}

/// Values that may be sequences ending at their first 8 bytes, where the
/// reading as a sequence goes on inside the value with an element that ends
/// with it, so that both readings go on from its end: each such value doubles
/// the readings of what follows. Then n elements. Three such values make 8
/// readings of each of the two walks of a file's data set (in the transfer
/// syntax its meta header names and in the one its first bytes show), 14 of the
/// 16 further readings a check follows: the n elements are walked 16 ways.
std::string walkedManyWays(std::size_t n) {
    std::string out = identity();
    for (std::uint16_t i = 0; i < 3; ++i) {
        const std::string inside = element(0x0027, static_cast<std::uint16_t>(0x1001 + 2 * i), "INSIDE01");
        out += privateValue(0x0027, static_cast<std::uint16_t>(0x1000 + 2 * i), itemTag(0xE0DD, 0, false) + inside);
    }
    return out + plainElements(n, 0x0029);
}

// Beyond the bounds: refused by the check now.

/// One creator repeated n times.
std::string repeatedCreator(std::size_t n) {
    std::string out = identity();
    for (std::size_t i = 0; i < n; ++i) out += element(0x0011, 0x0010, "VENDOR");
    return out;
}

/// n creators and one private element under each (as dcmdump was timed on).
std::string creatorPerPrivateElement(std::size_t n) { return identity() + privateBlocks(n, 1, "PRIVATE1"); }

/// A creator of n bytes, all of it its name, and 250 elements of its block,
/// each of which the toolkit gives a copy of it.
std::string longCreatorCopied(std::size_t n) {
    std::string out = identity() + element(0x0009, 0x0010, std::string(n, 'C'));
    for (std::size_t e = 0; e < 250; ++e) out += element(0x0009, static_cast<std::uint16_t>(0x1000 | e), "VALUE_01");
    return out;
}

/// n elements of no value, 8 bytes each: the toolkit's object of each holds
/// some 200 bytes. Up to 4,194,304 objects in all the check takes them.
std::string emptyElements(std::size_t n) {
    std::string out = identity();
    out.reserve(out.size() + n * 8);
    for (std::size_t i = 0; i < n; ++i) {
        put16(out, static_cast<std::uint16_t>(0x0029 + 2 * (i / 0xF000)), false);
        put16(out, static_cast<std::uint16_t>(0x1000 + i % 0xF000), false);
        put32(out, 0, false);
    }
    return out;
}

/// n elements of 10 bytes, tags descending.
std::string descendingTags(std::size_t n) {
    std::string out = identity();
    for (std::size_t i = 0; i < n; ++i) {
        out += element(static_cast<std::uint16_t>(0x7FFF - 2 * (i / 0xF000)),
                       static_cast<std::uint16_t>(0xFFFF - i % 0xF000), "VA");
    }
    return out;
}

// ---------------------------------------------------------------------------

/// The check alone, as every load runs it first.
void check(benchmark::State& state, const fs::path& path, bool refused) {
    for (auto _ : state) {
        const quarn::Error e = quarncom::checkNesting(quarn::file::Path(path));
        if (static_cast<bool>(e) != refused)
            state.SkipWithError(e ? e.what() : "passed where a refusal was expected");
        benchmark::DoNotOptimize(e);
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}

/// The load as the gateway does it: the check, the toolkit's load, the walk for
/// values cut short.
void load(benchmark::State& state, const fs::path& path, bool refused) {
    for (auto _ : state) {
        auto loaded = quarncom::loadFileChecked(quarn::file::Path(path));
        if (loaded.hasValue() == refused)
            state.SkipWithError(loaded.hasValue() ? "loaded where a refusal was expected" : loaded.error().what());
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}

/// The seed of the random data sets, how many are made (those the check refuses
/// are left out) and how large they may grow: up to 400000 elements, without
/// the long creators copied into every element of their block that the search
/// finds, whose copies would outweigh the time of the elements.
constexpr std::uint32_t kRandomSeed = 20240611;
constexpr std::size_t kRandomShapes = 32;
constexpr quarncom::test::RandomLimits kRandomLimits{
    .bytes = 8u << 20, .zeros = 8u << 20, .elements = 400000, .creatorCopies = 1u << 20};

/// The load as load() times it, with the time per element of the data set.
void loadPerElement(benchmark::State& state, const fs::path& path, std::uint64_t elements) {
    load(state, path, false);
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["per_element"] = benchmark::Counter(static_cast<double>(elements),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

/// The random data sets the check accepts, each as made and sorted.
void registerRandomShapes(const Inputs& inputs) {
    for (std::uint32_t index = 0; index < kRandomShapes; ++index) {
        std::seed_seq sequence{kRandomSeed, index};
        std::mt19937 rng(sequence);
        const quarncom::test::RandomDataSet d = quarncom::test::makeRandomDataSet(rng, kRandomLimits);
        const std::uint64_t elements = quarncom::test::elementCount(d.elements);
        for (const bool sorted : {false, true}) {
            const quarncom::test::ZeroRuns runs = quarncom::test::encode(d, sorted);
            const std::string name = "Random" + std::to_string(index) + (sorted ? "-sorted" : "");
            const fs::path path = inputs.file(
                name, d.deflated ? quarncom::test::deflateRuns(runs.runs()) : runs.flat(), d.syntaxUid());
            // The shapes the check refuses as made are left out, sorted too.
            if (quarncom::checkNesting(quarn::file::Path(path))) break;
            benchmark::RegisterBenchmark(("BM_LoadRandom/" + std::to_string(index) + (sorted ? "/sorted" : "/asMade"))
                                             .c_str(),
                                         [path, elements](benchmark::State& s) { loadPerElement(s, path, elements); })
                ->Unit(benchmark::kMillisecond);
        }
    }
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
    std::vector<std::size_t> sizes;
    /// Beyond the bounds: the new check refuses every size.
    bool beyond = false;
    /// Timed with the check alone (the old load of the larger sizes takes minutes).
    bool checkOnly = false;
};

} // namespace

int main(int argc, char** argv) {
    const Toolkit toolkit;
    const Inputs inputs;
    const bool old = std::getenv("NESTING_BENCH_OLD") != nullptr; // the walk before its bounds
    const std::vector<Shape> shapes{
        {"CreatorsInItems", creatorsInItems, {10, 100, 300}},
        {"PrivateUnderCreators/value8", [](std::size_t n) { return privateUnderCreators(n, 8); }, {640, 6400, 64000}},
        {"PrivateUnderCreators/value1000", [](std::size_t n) { return privateUnderCreators(n, 1000); },
         {256, 2560, 25600}},
        {"Ascending", ascending, {1000, 10000, 100000}},
        {"BlockAfterPixelData", blockAfterPixelData, {1000, 10000, 100000}},
        {"HighElementFirst", highElementFirst, {1000, 10000, 100000}},
        {"DescendingToTheBudget", descendingToTheBudget, {1000, 10000, 100000}},
        {"BlockAppended", blockAppended, {1000, 2000, 4000}},
        {"CreatorCopies", creatorCopies, {1000, 10000}},
        {"PossibleSequences", possibleSequences, {1000, 10000, 100000}},
        {"DeepInPossibleSequence", deepInPossibleSequence, {10000, 100000, 300000}},
        {"ManyItems", manyItems, {10000, 100000}},
        {"WalkedSixteenWays", walkedManyWays, {10000, 100000, 300000}},
        {"RepeatedCreator", repeatedCreator, {2000, 4000, 8000, 16000}, true, true},
        {"CreatorPerPrivateElement", creatorPerPrivateElement, {10000, 20000, 40000}, true},
        {"DescendingTags", descendingTags, {10000, 20000, 40000, 80000}, true},
        {"LongCreatorCopied", longCreatorCopied, {1000000, 5000000}, true},
        {"EmptyElements", emptyElements, {10000, 100000, 1000000}},
        {"EmptyElementsBeyondTheCount", emptyElements, {5000000}, true, true},
    };
    for (const Shape& shape : shapes) {
        for (const std::size_t n : shape.sizes) {
            const std::string name = std::string(shape.name) + "/" + std::to_string(n);
            const fs::path path = inputs.file(name.substr(0, name.find('/')) + "-" + std::to_string(n) + "-" +
                                                  std::to_string(std::hash<std::string>{}(name)),
                                              shape.make(n));
            const bool refused = shape.beyond && !old;
            benchmark::RegisterBenchmark(("BM_Check/" + name).c_str(),
                                         [path, refused](benchmark::State& s) { check(s, path, refused); })
                ->Unit(benchmark::kMillisecond);
            if (!shape.checkOnly) {
                benchmark::RegisterBenchmark(("BM_Load/" + name).c_str(),
                                             [path, refused](benchmark::State& s) { load(s, path, refused); })
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    registerRandomShapes(inputs);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
