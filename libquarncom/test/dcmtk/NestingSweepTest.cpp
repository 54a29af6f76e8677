// The nesting check against the toolkit itself: data sets that nest an element
// in itself, in every form in which the toolkit might read a sequence, are read
// by the toolkit (leniently as the gateway reads, and strictly), the depth of
// the loaded tree is measured, and the check must refuse every data set that
// the toolkit reads deeper than the bound and pass every one built at the
// bound. The forms: every tag of the toolkit's dictionary, private tags under
// creators of 1 to 2,000 characters (a known one padded with spaces, which the
// toolkit drops), and files whose meta header names each transfer syntax.

#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/quietToolkit.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/onStack.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using quarncom::maxSequenceNesting;
using quarncom::test::QuietToolkit;
using quarncom::test::internal::element;
using quarncom::test::internal::itemTag;
using quarncom::test::internal::put16;
using quarncom::test::internal::put32;

/// Deeper than the bound by enough to show, shallow enough for the sweep to
/// stay quick.
constexpr std::size_t kBeyond = 150;
/// Big enough that a case the toolkit reads far deeper than it was built cannot
/// end the test program.
constexpr std::size_t kToolkitStack = 512u * 1024 * 1024;

// ---------------------------------------------------------------------------
// The data sets

/// An element nested in itself: T { item { T { item { ... } } } }.
struct Shape {
    std::uint16_t group = 0x0008;
    std::uint16_t element = 0x1115;
    /// Written at (group,0010) in front of the element, in the data set and in
    /// every item; empty for none.
    std::string creator;
    bool implicit = true;
    bool big = false;
    /// The VR written in explicit VR at every level ("UN": the outermost level,
    /// whose items the toolkit reads in implicit VR, so the levels inside are
    /// implicit VR).
    std::string vr = "SQ";
    /// Undefined lengths of elements and items with their delimiters, or defined
    /// lengths.
    bool undefined = true;
    std::size_t levels = kBeyond;
};

bool levelImplicit(const Shape& s, std::size_t level) { return s.implicit || (s.vr == "UN" && level > 0); }
bool levelBig(const Shape& s, std::size_t level) { return s.big && !(s.vr == "UN" && level > 0); }

/// Appends one level's element header. `extended`: the VR has a 4-byte length
/// (else `length` fits in 2 bytes).
void levelHeader(std::string& out, const Shape& s, bool extended, std::size_t level, std::uint32_t length) {
    const bool big = levelBig(s, level);
    put16(out, s.group, big);
    put16(out, s.element, big);
    if (levelImplicit(s, level)) {
        put32(out, length, big);
    } else if (extended) {
        out += s.vr;
        put16(out, 0, big);
        put32(out, length, big);
    } else {
        out += s.vr;
        put16(out, static_cast<std::uint16_t>(length), big);
    }
}

/// The nested levels; nothing when the VR cannot carry them. The lengths are
/// counted from the innermost item out, then the bytes written from the outside in.
std::optional<std::string> nestedLevels(const Shape& s) {
    const std::string innermost =
        element(0x0008, 0x1030, "LO", "innermost", levelImplicit(s, s.levels), levelBig(s, s.levels));
    const bool extended = DcmVR(s.vr.c_str()).usesExtendedLengthEncoding();
    // The creator as the outermost level and as the levels inside it have it.
    // Padded with a blank, as a long string is.
    const std::string padded = s.creator.size() % 2 == 0 ? s.creator : s.creator + ' ';
    std::string creators[2];
    for (const std::size_t level : {0, 1})
        if (!s.creator.empty())
            creators[level] = element(s.group, 0x0010, "LO", padded, levelImplicit(s, level), levelBig(s, level));
    const auto creator = [&](std::size_t level) -> const std::string& { return creators[level == 0 ? 0 : 1]; };
    // The length of each level's element (defined lengths); its item holds 8 bytes less.
    std::vector<std::uint32_t> elements(s.levels);
    std::uint64_t inside = innermost.size();
    for (std::size_t level = s.levels; level-- > 0;) {
        elements[level] = static_cast<std::uint32_t>(inside + 8);
        const bool shortLength = !levelImplicit(s, level) && !extended;
        if (shortLength && (s.undefined || elements[level] > 0xFFFF)) return std::nullopt;
        inside += creator(level).size() + (shortLength || levelImplicit(s, level) ? 8 : 12) + 8;
        if (inside > 0xFFFFFFF0u) return std::nullopt;
    }
    std::string out;
    out.reserve(inside + (s.undefined ? 16 * s.levels : 0));
    for (std::size_t level = 0; level < s.levels; ++level) {
        out += creator(level);
        levelHeader(out, s, extended, level, s.undefined ? DCM_UndefinedLength : elements[level]);
        out += itemTag(0xE000, s.undefined ? DCM_UndefinedLength : elements[level] - 8, levelBig(s, level + 1));
    }
    out += innermost;
    for (std::size_t level = s.levels; level-- > 0 && s.undefined;) {
        out += itemTag(0xE00D, 0, levelBig(s, level + 1));
        out += itemTag(0xE0DD, 0, levelBig(s, level + 1));
    }
    return out;
}

const char* kSopClass = "1.2.840.10008.5.1.4.1.1.7";
const char* kSopInstance = "1.2.826.0.1.3680043.9.7433.99.2";

/// A file: preamble, a meta header naming `syntaxValue` as it is written, the
/// data set.
std::string fileOf(const std::string& syntaxValue, const std::string& dataSet) {
    quarncom::test::Nesting names;
    names.sopClass = kSopClass;
    names.sopInstance = kSopInstance;
    return quarncom::test::metaHeader(names, syntaxValue) + dataSet;
}

std::string hex4(std::uint16_t v) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// ---------------------------------------------------------------------------
// The toolkit's reading, and the depth of what it read

/// The toolkit's tolerance of parsing errors for a scope, restored after it.
class ParsingErrors {
public:
    explicit ParsingErrors(bool ignore) : before_(dcmIgnoreParsingErrors.get()) { dcmIgnoreParsingErrors.set(ignore); }
    ~ParsingErrors() { dcmIgnoreParsingErrors.set(before_); }
    ParsingErrors(const ParsingErrors&) = delete;
    ParsingErrors& operator=(const ParsingErrors&) = delete;

private:
    OFBool before_;
};

/// The deepest nesting of sequences in a loaded item, without recursion: a
/// sequence in `top` is level 1; encapsulated pixel data does not count.
std::size_t depthOf(DcmItem& top) {
    std::size_t deepest = 0;
    std::vector<std::pair<DcmItem*, std::size_t>> open{{&top, 0}};
    while (!open.empty()) {
        const auto [item, depth] = open.back();
        open.pop_back();
        for (DcmObject* child = item->nextInContainer(nullptr); child != nullptr;
             child = item->nextInContainer(child)) {
            if (child->ident() != EVR_SQ) continue;
            auto* sequence = static_cast<DcmSequenceOfItems*>(child);
            deepest = std::max(deepest, depth + 1);
            for (unsigned long i = 0; i < sequence->card(); ++i) open.emplace_back(sequence->getItem(i), depth + 1);
        }
    }
    return deepest;
}

/// A data set as the network hands it over, read in `syntax`.
std::size_t readDataSet(const std::string& bytes, E_TransferSyntax syntax) {
    DcmInputBufferStream in;
    if (!bytes.empty()) in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    in.setEos();
    DcmDataset dataSet;
    dataSet.transferInit();
    dataSet.read(in, syntax);
    dataSet.transferEnd();
    return depthOf(dataSet);
}

/// A file as the gateway loads it.
std::size_t readFile(const std::string& name) {
    DcmFileFormat file;
    file.loadFile(name.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
    return std::max(depthOf(*file.getMetaInfo()), depthOf(*file.getDataset()));
}

/// The depth of the reading as the gateway reads.
template <class Read> std::size_t lenientDepth(const Read& read) {
    const ParsingErrors errors(true);
    return read();
}

/// The deeper of the lenient and the strict reading (the strict one is not
/// needed once the lenient one is deeper than the bound).
template <class Read> std::size_t toolkitDepth(const Read& read) {
    std::size_t depth = 0;
    {
        const ParsingErrors errors(true);
        depth = read();
    }
    if (depth <= maxSequenceNesting) {
        const ParsingErrors errors(false);
        depth = std::max(depth, read());
    }
    return depth;
}

// ---------------------------------------------------------------------------
// The verdicts

bool isRefusal(const quarn::Error& e) {
    return e && std::string(e.what()).find("Sequences nested deeper than 128 levels") != std::string::npos;
}

/// The cases of one group, and what went wrong with the first of them.
class Tally {
public:
    explicit Tally(std::string group) : group_(std::move(group)) {}

    /// One case: built `built` levels deep, read `depth` levels deep by the
    /// toolkit, `walk` the check's answer.
    void add(const std::string& name, std::size_t built, std::size_t depth, const quarn::Error& walk) {
        ++cases_;
        if (depth > maxSequenceNesting) ++deep_;
        if (isRefusal(walk)) ++refused_;
        if (depth > maxSequenceNesting && !isRefusal(walk))
            fail(name + ": read " + std::to_string(depth) + " levels deep, not refused" +
                 (walk ? std::string(" (") + walk.what() + ")" : std::string()));
        else if (built == maxSequenceNesting && walk)
            fail(name + ": refused at the bound (" + walk.what() + ")");
        else if (walk && !isRefusal(walk))
            fail(name + ": " + walk.what());
        if (built == maxSequenceNesting && depth > maxSequenceNesting)
            fail(name + ": built at the bound, read " + std::to_string(depth) + " levels deep");
    }

    std::string summary() const {
        std::ostringstream out;
        out << group_ << ": " << cases_ << " cases, " << deep_ << " read deeper than " << maxSequenceNesting
            << " by the toolkit, " << refused_ << " refused, " << failed_ << " failed";
        for (const std::string& f : first_) out << "\n  " << f;
        if (failed_ > first_.size()) out << "\n  ...";
        return out.str();
    }

    /// The verdict of the group; a group that passes prints its counts.
    void report() const {
        if (failed_ == 0) std::cout << summary() << std::endl;
        EXPECT_EQ(failed_, 0u) << summary();
        // A builder that made nothing the toolkit reads deeply would pass anything.
        EXPECT_GT(deep_, 0u) << summary();
    }

private:
    void fail(const std::string& what) {
        if (++failed_ <= 12) first_.push_back(what);
    }

    std::string group_;
    std::size_t cases_ = 0, deep_ = 0, refused_ = 0, failed_ = 0;
    std::vector<std::string> first_;
};

quarn::memory::View<const unsigned char> view(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

/// Every encoding of a shape's element, at both depths, read from memory in the
/// syntax the data set was written in. `dictionaryVR` is written as one more
/// explicit VR when it differs from those always tried.
void sweepShapes(Tally& tally, Shape shape, const std::string& label, const std::string& dictionaryVR) {
    std::vector<std::string> vrs{"", "SQ", "UN", "OB"};
    if (!dictionaryVR.empty() && std::find(vrs.begin(), vrs.end(), dictionaryVR) == vrs.end())
        vrs.push_back(dictionaryVR);
    for (const std::string& vr : vrs) {
        for (const bool undefined : {true, false}) {
            for (const std::size_t levels : {kBeyond, maxSequenceNesting}) {
                shape.implicit = vr.empty();
                shape.vr = vr.empty() ? "SQ" : vr;
                shape.undefined = undefined;
                shape.levels = levels;
                const auto bytes = nestedLevels(shape);
                if (!bytes) continue;
                const E_TransferSyntax syntax = shape.implicit ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit;
                const std::string name = label + (vr.empty() ? " implicit VR" : " explicit " + vr) +
                                         (undefined ? ", undefined lengths, " : ", defined lengths, ") +
                                         std::to_string(levels) + " levels";
                // Built at the bound, the bytes hold no more levels than that: the
                // lenient reading shows whether the toolkit reads them so.
                const std::size_t depth = levels > maxSequenceNesting
                                              ? toolkitDepth([&] { return readDataSet(*bytes, syntax); })
                                              : lenientDepth([&] { return readDataSet(*bytes, syntax); });
                tally.add(name, levels, depth, quarncom::checkNesting(view(*bytes), syntax));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Every tag of the toolkit's dictionary

/// One entry of the dictionary, as the sweep writes it: a repeating entry in
/// its lowest group and element, a private one in the block (gggg,10ee) of its
/// creator.
struct DictionaryTag {
    std::uint16_t group, element;
    std::string creator;
    /// The VR written for the dictionary's own; empty when it has none to write.
    std::string vr;
};

std::vector<DictionaryTag> dictionaryTags() {
    struct Entry {
        std::uint16_t group, element;
        std::string creator;
        DcmEVR evr;
    };
    std::vector<Entry> entries;
    const auto take = [&](const DcmDictEntry* e) {
        const char* creator = e->getPrivateCreator();
        entries.push_back({e->getGroup(), e->getElement(), creator ? creator : "", e->getEVR()});
    };
    {
        DcmDataDictionary& dictionary = dcmDataDict.wrlock();
        for (auto it = dictionary.normalBegin(); it != dictionary.normalEnd(); ++it) take(*it);
        for (auto it = dictionary.repeatingBegin(); it != dictionary.repeatingEnd(); ++it) take(*it);
        dcmDataDict.wrunlock();
    }
    std::vector<DictionaryTag> tags;
    for (const Entry& e : entries) {
        if (e.group == 0xFFFE || e.element == 0x0000) continue; // items, delimiters and group lengths
        DictionaryTag tag{e.group, e.element, e.creator, ""};
        if (!e.creator.empty()) tag.element = static_cast<std::uint16_t>(0x1000 | (e.element & 0xFF));
        const DcmVR vr(e.evr);
        const std::string written = vr.getValidVRName();
        if (written.size() == 2 && DcmVR(written.c_str()).isStandard()) tag.vr = written;
        tags.push_back(std::move(tag));
    }
    std::sort(tags.begin(), tags.end(), [](const DictionaryTag& a, const DictionaryTag& b) {
        return std::tie(a.group, a.element, a.creator) < std::tie(b.group, b.element, b.creator);
    });
    tags.erase(std::unique(tags.begin(), tags.end(),
                           [](const DictionaryTag& a, const DictionaryTag& b) {
                               return a.group == b.group && a.element == b.element && a.creator == b.creator;
                           }),
               tags.end());
    return tags;
}

/// The dictionary in this many parts, each a test case of its own.
constexpr int kDictionaryParts = 16;

class DictionarySweep : public ::testing::TestWithParam<int> {};

TEST_P(DictionarySweep, EveryTagNestedInItselfIsRefusedWhereTheToolkitReadsItDeeperThanTheBound) {
    const auto tags = dictionaryTags();
    ASSERT_GT(tags.size(), 1000u);
    const std::size_t part = static_cast<std::size_t>(GetParam());
    const std::size_t begin = tags.size() * part / kDictionaryParts;
    const std::size_t end = tags.size() * (part + 1) / kDictionaryParts;
    const auto name = [](const DictionaryTag& t) {
        std::string text = "(" + hex4(t.group) + "," + hex4(t.element) + ")";
        if (!t.creator.empty()) text += " \"" + t.creator + "\"";
        return text;
    };
    Tally tally("dictionary " + name(tags[begin]) + " to " + name(tags[end - 1]) + ", " + std::to_string(end - begin) +
                " of " + std::to_string(tags.size()) + " tags");
    quarn::test::onStackOf(kToolkitStack, [&] {
        const QuietToolkit quiet;
        const ParsingErrors asTheGatewayReads(true);
        for (std::size_t i = begin; i < end; ++i) {
            const DictionaryTag& t = tags[i];
            sweepShapes(tally, Shape{.group = t.group, .element = t.element, .creator = t.creator}, name(t), t.vr);
        }
    });
    tally.report();
}

INSTANTIATE_TEST_SUITE_P(Parts, DictionarySweep, ::testing::Range(0, kDictionaryParts));

// ---------------------------------------------------------------------------
// Private tags under creators of every length

struct PrivateBlock {
    std::uint16_t group, element;
    /// A creator whose block the private dictionary knows, with SQ for the
    /// element; empty for one it does not know.
    const char* creator;
};

const PrivateBlock kBlocks[] = {
    {0x0009, 0x1000, "DCMTK_ANONYMIZER"},
    {0x0041, 0x1010, "PAPYRUS 3.0"},
    {0x6001, 0x10C0, "PAPYRUS 3.0"}, // a repeating group
    {0x2001, 0x105F, "Philips Imaging DD 001"},
    {0x0009, 0x1000, nullptr},
};

/// Creators of 1 to 70 characters, then a spread to 2,000 around the lengths
/// that readers cut at and the walk reads whole (a creator is padded to an even
/// length).
std::vector<std::size_t> creatorLengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 70; ++n) lengths.push_back(n);
    for (const std::size_t n : {100u, 255u, 256u, 511u, 512u, 513u, 514u, 1000u, 1023u, 1024u, 1025u, 1026u, 1100u,
                                2000u})
        lengths.push_back(n);
    return lengths;
}

void PrintTo(const PrivateBlock& block, std::ostream* out) {
    *out << "(" << hex4(block.group) << "," << hex4(block.element) << ") "
         << (block.creator ? block.creator : "an unknown creator");
}

class CreatorSweep : public ::testing::TestWithParam<PrivateBlock> {};

TEST_P(CreatorSweep, APrivateSequenceIsRefusedUnderCreatorsOfEveryLength) {
    const PrivateBlock block = GetParam();
    const std::string known = block.creator ? block.creator : "";
    Tally tally("(" + hex4(block.group) + "," + hex4(block.element) + ") under \"" +
                (known.empty() ? "an unknown creator" : known) + "\" padded to 1 to 2000 characters");
    quarn::test::onStackOf(kToolkitStack, [&] {
        const QuietToolkit quiet;
        const ParsingErrors asTheGatewayReads(true);
        for (const std::size_t length : creatorLengths()) {
            std::string creator;
            if (!known.empty()) {
                if (length < known.size()) continue;
                creator = known + std::string(length - known.size(), ' ');
            } else {
                for (std::size_t i = 0; i < length; ++i) creator += static_cast<char>('A' + i % 26);
            }
            sweepShapes(tally, Shape{.group = block.group, .element = block.element, .creator = creator},
                        "(" + hex4(block.group) + "," + hex4(block.element) + ") creator of " + std::to_string(length),
                        "");
        }
    });
    tally.report();
}

INSTANTIATE_TEST_SUITE_P(Blocks, CreatorSweep, ::testing::ValuesIn(kBlocks),
                         [](const auto& info) { return "Block" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Files whose meta header names each transfer syntax

/// Every transfer syntax the toolkit knows by a UID.
std::vector<E_TransferSyntax> knownSyntaxes() {
    std::vector<E_TransferSyntax> syntaxes;
    for (int i = 0; i < 256; ++i) {
        const DcmXfer xfer(static_cast<E_TransferSyntax>(i));
        if (xfer.getXfer() != static_cast<E_TransferSyntax>(i)) continue;
        if (std::string(xfer.getXferID()).empty()) continue;
        syntaxes.push_back(xfer.getXfer());
    }
    return syntaxes;
}

/// The UID as written in the meta header: plain, or padded the ways a reader
/// drops.
struct Padding {
    const char* name;
    std::string after;
};

const Padding kPaddings[] = {
    {"plain", ""},
    {"a trailing blank", " "},
    {"NUL and 1100 blanks", std::string(1, '\0') + std::string(1100, ' ')},
    {"1100 trailing blanks", std::string(1100, ' ')},
};

/// A data set that reads as `implicitLevels` in implicit VR, and as one shallow
/// element in explicit VR, which its first bytes show: (0008,1030) "LO" of
/// length 0 in explicit VR is an implicit VR element of 20,300 bytes (the
/// length "LO\0\0"), and an explicit OB element covers the rest.
std::string twoFaced(const Shape& implicitLevels) {
    std::string out;
    put16(out, 0x0008, false);
    put16(out, 0x1030, false);
    out += "LO";
    put16(out, 0, false);
    const std::size_t implicitStart = 8 + 0x4F4C;
    const std::string levels = *nestedLevels(implicitLevels);
    put16(out, 0x0042, false);
    put16(out, 0x0011, false);
    out += "OB";
    put16(out, 0, false);
    put32(out, static_cast<std::uint32_t>(implicitStart + levels.size() - 20), false);
    out.resize(implicitStart, '\0');
    return out + levels;
}

class MetaHeaderSweep : public ::testing::Test {
protected:
    std::string write(const std::string& bytes) {
        const std::filesystem::path path = folder_.path() / ("case" + std::to_string(files_++) + ".dcm");
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    quarn::test::TempFolder folder_;
    std::size_t files_ = 0;
};

TEST_F(MetaHeaderSweep, ADataSetReadDeeplyInTheSyntaxItsMetaHeaderNamesIsRefused) {
    Tally named("files naming each transfer syntax");
    Tally other("files read in another encoding than their first bytes show");
    ASSERT_TRUE(folder_.ok());
    quarn::test::onStackOf(kToolkitStack, [&] {
        const QuietToolkit quiet;
        const ParsingErrors asTheGatewayReads(true);
        const auto check = [&](Tally& tally, const std::string& name, std::size_t levels, const std::string& bytes) {
            const std::string path = write(bytes);
            const std::size_t depth = toolkitDepth([&] { return readFile(path); });
            tally.add(name, levels, depth, quarncom::checkNesting(quarn::file::Path(path.c_str())));
            std::filesystem::remove(path);
        };
        for (const E_TransferSyntax syntax : knownSyntaxes()) {
            const DcmXfer xfer(syntax);
            const std::string uid = xfer.getXferID();
            for (const Padding& padding : kPaddings) {
                for (const bool undefined : {true, false}) {
                    for (const std::size_t levels : {kBeyond, maxSequenceNesting}) {
                        const std::string name = std::string(xfer.getXferName()) + " (" + uid + ", " + padding.name +
                                                 (undefined ? "), undefined lengths, " : "), defined lengths, ") +
                                                 std::to_string(levels) + " levels";
                        Shape shape{.creator = {},
                                    .implicit = xfer.isImplicitVR(),
                                    .big = xfer.isBigEndian(),
                                    .undefined = undefined,
                                    .levels = levels};
                        std::string dataSet = element(0x0008, 0x0016, "UI", kSopClass, shape.implicit, shape.big) +
                                              element(0x0008, 0x0018, "UI", kSopInstance, shape.implicit, shape.big) +
                                              *nestedLevels(shape);
                        if (xfer.getStreamCompression() == ESC_zlib) dataSet = quarncom::test::deflate(dataSet);
                        check(named, name, levels, fileOf(uid + padding.after, dataSet));
                        if (xfer.isImplicitVR() && !xfer.isBigEndian()) {
                            shape.implicit = true;
                            check(other, name, levels, fileOf(uid + padding.after, twoFaced(shape)));
                        }
                    }
                }
            }
        }
    });
    named.report();
    other.report();
}

// ---------------------------------------------------------------------------
// Real files

/// The data folder of Debian's pydicom, empty when it is not installed.
std::filesystem::path pydicomData() {
    const auto found =
        quarncom::test::run("/usr/bin/python3 -c 'import pydicom,os;print(os.path.dirname(pydicom.__file__))'");
    if (found.status != 0) return {};
    std::string folder = found.out;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
    return std::filesystem::path(folder) / "data";
}

TEST(NestingOfRealFiles, EveryFilePydicomShipsPasses) {
    const auto data = pydicomData();
    if (data.empty() || !std::filesystem::is_directory(data)) GTEST_SKIP() << "python3-pydicom is not installed";
    const std::set<std::string> notDicom{".py", ".pyc", ".json", ".txt", ".md", ".gz", ".dump"};
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        const auto& path = entry.path();
        if (notDicom.contains(path.extension().string()) || path.filename().string().starts_with("README")) continue;
        ++files;
        const quarn::Error e = quarncom::checkNesting(quarn::file::Path(path.c_str()));
        EXPECT_FALSE(e) << path << ": " << e.what();
    }
    EXPECT_GT(files, 100u);
}

} // namespace
