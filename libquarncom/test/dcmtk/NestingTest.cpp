// The nesting check of data sets from outside: the bound in every encoding the
// toolkit reads, the file loads that refuse deeper data sets before the toolkit
// reads them, and the stack a data set at the bound needs.

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dicom/Dicom.h"
#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/manyObjects.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/oversized.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/onStack.h"
#include "quarnLib/test/support/peakMemory.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::onStackOf;
using quarncom::test::creatorBlocks;
using quarncom::test::deflate;
using quarncom::test::Encoding;
using quarncom::test::Kind;
using quarncom::test::Nesting;
using ::testing::HasSubstr;

const auto kTooDeep = HasError(Code::InvalidRequest, HasSubstr("Sequences nested deeper than 128 levels"));
const auto kInflatesTooFar = HasError(Code::InvalidRequest, HasSubstr("Deflated data set inflates past 256 MiB"));

/// Far more than a refused load may add to the peaks of resident and of mapped
/// memory (under sanitizers too); the loads that took the bytes declared added
/// 1 to 2 GiB.
constexpr std::uint64_t kMemoryMargin = 200u << 20;

class NestingTest : public ::testing::Test {
protected:
    // As the gateway reads data sets (quarncom::init).
    void SetUp() override { dcmIgnoreParsingErrors.set(OFTrue); }
    void TearDown() override { dcmIgnoreParsingErrors.set(OFFalse); }

    quarn::file::Path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = folder_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return quarn::file::Path(path);
    }

    static quarn::memory::View<const unsigned char> view(const std::string& bytes) {
        return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    }

    /// Checks `elements` (Implicit VR Little Endian) as the data set, in an
    /// item and in a file read by every load: they pass where `beyond` is none,
    /// else they are refused with `refusal` at `beyond`, the byte of the elements
    /// where the one beyond the bound begins.
    void expectInEveryPlace(const std::string& elements, std::optional<std::size_t> beyond,
                            const std::string& refusal);

    quarn::test::TempFolder folder_;
};

struct Form {
    const char* name;
    Encoding encoding;
    bool undefinedLengths;
    Kind kind;
    E_TransferSyntax syntax;
};

// Every form in which the toolkit reads an element as a sequence, and both length forms.
const Form kForms[] = {
    {"implicit, undefined lengths", Encoding::ImplicitLittle, true, Kind::Sequence, EXS_LittleEndianImplicit},
    {"implicit, defined lengths", Encoding::ImplicitLittle, false, Kind::Sequence, EXS_LittleEndianImplicit},
    {"explicit, undefined lengths", Encoding::ExplicitLittle, true, Kind::Sequence, EXS_LittleEndianExplicit},
    {"explicit, defined lengths", Encoding::ExplicitLittle, false, Kind::Sequence, EXS_LittleEndianExplicit},
    {"big endian, undefined lengths", Encoding::ExplicitBig, true, Kind::Sequence, EXS_BigEndianExplicit},
    {"big endian, defined lengths", Encoding::ExplicitBig, false, Kind::Sequence, EXS_BigEndianExplicit},
    {"UN of undefined length", Encoding::ExplicitLittle, true, Kind::Unknown, EXS_LittleEndianExplicit},
    {"UN of undefined length, big endian", Encoding::ExplicitBig, true, Kind::Unknown, EXS_BigEndianExplicit},
    {"OB of undefined length", Encoding::ExplicitLittle, true, Kind::Document, EXS_LittleEndianExplicit},
};

Nesting nesting(const Form& form, std::size_t levels) {
    return Nesting{
        .levels = levels, .encoding = form.encoding, .undefinedLengths = form.undefinedLengths, .kind = form.kind};
}

TEST_F(NestingTest, TheBoundIsExactInEveryFormTheToolkitReadsAsASequence) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const auto atBound = nesting(form, quarncom::maxSequenceNesting);
        const auto beyond = nesting(form, quarncom::maxSequenceNesting + 1);

        EXPECT_THAT(quarncom::checkNesting(view(quarncom::test::nestedDataSet(atBound)), form.syntax), IsOk());
        EXPECT_THAT(quarncom::checkNesting(view(quarncom::test::nestedDataSet(beyond)), form.syntax), kTooDeep);
        // The transfer syntax detected from the first bytes, as the toolkit does.
        EXPECT_THAT(quarncom::checkNesting(view(quarncom::test::nestedDataSet(beyond)), EXS_Unknown), kTooDeep);

        const auto fileAtBound = write("bound.dcm", quarncom::test::nestedFile(atBound));
        EXPECT_THAT(quarncom::checkNesting(fileAtBound), IsOk());
        auto loaded = quarncom::loadFile(fileAtBound);
        ASSERT_TRUE(loaded.hasValue()) << loaded.error().what();
        DcmElement* innermost = nullptr;
        EXPECT_TRUE((*loaded)->getDataset()->findAndGetElement(DCM_StudyDescription, innermost, OFTrue).good());
        EXPECT_THAT(quarncom::checkNesting(write("beyond.dcm", quarncom::test::nestedFile(beyond))), kTooDeep);
        // Without a meta header the data set's encoding is detected.
        EXPECT_THAT(quarncom::checkNesting(write("bare.dcm", quarncom::test::nestedDataSet(beyond))), kTooDeep);
    }
}

// Thousands of levels overflowed the toolkit's recursive reader (and the
// process). Every load of a file from outside refuses them first.
TEST_F(NestingTest, DeepFilesAreRefusedByEveryLoadBeforeTheToolkitReadsThem) {
    for (const std::size_t levels : {8000u, 40000u}) {
        for (const Encoding encoding : {Encoding::ImplicitLittle, Encoding::ExplicitLittle}) {
            SCOPED_TRACE(testing::Message() << levels << " levels, encoding " << static_cast<int>(encoding));
            const Nesting deep{.levels = levels, .encoding = encoding};
            const auto path = write("deep.dcm", quarncom::test::nestedFile(deep));
            EXPECT_THAT(quarncom::checkNesting(path), kTooDeep);
            EXPECT_THAT(quarncom::loadFile(path), kTooDeep);
            EXPECT_THAT(quarncom::loadFileChecked(path), kTooDeep);
            quarncom::Dicom dicom;
            EXPECT_THAT(dicom.load(path.fsPath().string()), kTooDeep);
            // The UID reads refuse it too, though the meta header names the UID.
            EXPECT_THAT(quarncom::getSOPInstanceUID(path), kTooDeep);
            const int fd = ::open(path.fsPath().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_THAT(quarncom::getSOPInstanceUID(fd), kTooDeep);
            EXPECT_THAT(quarncom::checkNesting(fd), kTooDeep);
            ::close(fd);
            EXPECT_THAT(quarncom::checkNesting(view(quarncom::test::nestedDataSet(deep)), EXS_Unknown), kTooDeep);
        }
    }
}

// The places where the toolkit reads sequences in other ways than the data set's
// plain elements: inflated, inside the meta header, and the fragments of
// encapsulated pixel data, which never nest.
TEST_F(NestingTest, InflatedDataSetsMetaHeadersAndPixelFragmentsAreReadAsTheToolkitReadsThem) {
    const char* deflated = "1.2.840.10008.1.2.1.99";
    const Nesting deep{.levels = 8000};
    const std::string compressed = deflate(quarncom::test::nestedDataSet(deep));
    ASSERT_LT(compressed.size(), 4096u); // 250 KB of headers in a few kilobytes
    EXPECT_THAT(quarncom::checkNesting(write("deflated.dcm", quarncom::test::metaHeader(deep, deflated) + compressed)),
                kTooDeep);
    const Nesting bound{.levels = quarncom::maxSequenceNesting};
    const auto inflatable =
        write("bound.dcm", quarncom::test::metaHeader(bound, deflated) + deflate(quarncom::test::nestedDataSet(bound)));
    EXPECT_THAT(quarncom::checkNesting(inflatable), IsOk());
    EXPECT_TRUE(quarncom::loadFile(inflatable).hasValue());

    // A sequence of group 0002 inside the meta header, which its group length
    // covers: no meta header holds one.
    const Nesting inMeta{.levels = 8000, .group = 0x0002, .element = 0x0102};
    const std::string meta = quarncom::test::metaHeader(inMeta, quarncom::test::syntaxOf(Encoding::ExplicitLittle),
                                                        quarncom::test::nestedLevels(inMeta));
    const auto metaPath = write("meta.dcm", meta + quarncom::test::nestedDataSet(Nesting{}));
    const auto metaSequence = HasError(Code::InvalidRequest, HasSubstr("File meta header holds a sequence"));
    EXPECT_THAT(quarncom::checkNesting(metaPath), metaSequence);
    EXPECT_THAT(quarncom::getSOPInstanceUID(metaPath), metaSequence);

    // An item delimiter inside the meta header's group length ends the header
    // for the toolkit, which reads the data set from there.
    const auto delimited =
        write("delimited.dcm", quarncom::test::metaHeader(deep, quarncom::test::syntaxOf(Encoding::ExplicitLittle),
                                                          quarncom::test::internal::itemTag(0xE00D, 0, false)) +
                                   quarncom::test::nestedDataSet(deep));
    EXPECT_THAT(quarncom::checkNesting(delimited), kTooDeep);

    // Encapsulated pixel data: many fragments whose bytes look like open items.
    std::string pixels("\xE0\x7F\x10\x00OB\0\0\xFF\xFF\xFF\xFF", 12);
    std::string fragment;
    for (int i = 0; i < 64; ++i) fragment += std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
    pixels += std::string("\xFE\xFF\x00\xE0\0\0\0\0", 8); // the empty offset table
    for (int i = 0; i < 2000; ++i) {
        pixels += std::string("\xFE\xFF\x00\xE0", 4);
        quarncom::test::internal::put32(pixels, static_cast<std::uint32_t>(fragment.size()), false);
        pixels += fragment;
    }
    pixels += std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
    const Nesting image{.levels = quarncom::maxSequenceNesting};
    const auto imagePath = write("image.dcm", quarncom::test::metaHeader(image, "1.2.840.10008.1.2.4.70") +
                                                  quarncom::test::nestedDataSet(image) + pixels);
    EXPECT_THAT(quarncom::checkNesting(imagePath), IsOk());
    EXPECT_TRUE(quarncom::loadFile(imagePath).hasValue());
}

// The toolkit keeps every value of a deflated data set in memory: a file of
// 1 MB whose one value inflates to 1 GiB made the load hold 2 GiB. Every load
// refuses a data set that inflates past the bound before the toolkit reads it,
// at the header of the value that would pass it (so the walk inflates no more
// than the bound), counting all values; one of ordinary size loads.
TEST_F(NestingTest, DeflatedDataSetsThatInflatePastTheBoundAreRefusedByEveryLoad) {
    using quarncom::test::inflatingDataSet;
    using quarncom::test::kDeflated;
    using quarncom::test::metaHeader;
    const Nesting names{};
    const std::string gib = inflatingDataSet(names, std::uint64_t{1} << 30);
    ASSERT_LT(gib.size(), 2u << 20);
    const auto path = write("gib.dcm", metaHeader(names, kDeflated) + gib);
    {
        const quarn::test::PeakResident peak;
        ASSERT_TRUE(peak.ok());
        EXPECT_THAT(quarncom::checkNesting(path), kInflatesTooFar);
        EXPECT_THAT(quarncom::loadFile(path), kInflatesTooFar);
        EXPECT_THAT(quarncom::loadFileChecked(path), kInflatesTooFar);
        // The meta header names the UID, but the data set is refused first.
        EXPECT_THAT(quarncom::getSOPInstanceUID(path), kInflatesTooFar);
        quarncom::Dicom dicom;
        EXPECT_THAT(dicom.load(path.fsPath().string()), kInflatesTooFar);
        EXPECT_THAT(quarncom::checkNesting(view(gib), EXS_DeflatedLittleEndianExplicit), kInflatesTooFar);
        EXPECT_LT(peak.growth(), kMemoryMargin);
        EXPECT_LT(peak.mappedGrowth(), kMemoryMargin);
    }

    // Values of 16 MiB: with the headers before it, the sixteenth passes the
    // bound, refused at its header.
    using quarncom::test::internal::element;
    const std::string uids = element(0x0008, 0x0016, "UI", names.sopClass, false, false) +
                             element(0x0008, 0x0018, "UI", names.sopInstance, false, false);
    constexpr std::uint32_t kValue = 16u << 20;
    std::vector<std::pair<std::string, std::uint64_t>> runs;
    std::uint64_t at = 0;
    for (std::uint16_t i = 0; i < 16; ++i) {
        std::string header = i == 0 ? uids : std::string();
        at += header.size();
        quarncom::test::internal::put16(header, 0x0029, false);
        quarncom::test::internal::put16(header, static_cast<std::uint16_t>(0x1000 + i), false);
        header += "OB";
        quarncom::test::internal::put16(header, 0, false);
        quarncom::test::internal::put32(header, kValue, false);
        if (i < 15) at += 12 + kValue;
        runs.emplace_back(std::move(header), kValue);
    }
    const std::string many = quarncom::test::deflateRuns(runs);
    EXPECT_THAT(quarncom::checkNesting(view(many), EXS_DeflatedLittleEndianExplicit),
                HasError(Code::InvalidRequest, HasSubstr("(at byte " + std::to_string(at) + ")")));

    // Exactly at the bound, and two bytes beyond it.
    const std::uint64_t fill = quarncom::maxInflatedDataSetBytes - uids.size() - 12;
    EXPECT_THAT(quarncom::checkNesting(view(inflatingDataSet(names, fill)), EXS_DeflatedLittleEndianExplicit), IsOk());
    EXPECT_THAT(quarncom::checkNesting(view(inflatingDataSet(names, fill + 2)), EXS_DeflatedLittleEndianExplicit),
                kInflatesTooFar);

    const auto ordinary = write("ordinary.dcm", metaHeader(names, kDeflated) + inflatingDataSet(names, 1u << 20));
    EXPECT_THAT(quarncom::checkNesting(ordinary), IsOk());
    auto loaded = quarncom::loadFileChecked(ordinary);
    ASSERT_TRUE(loaded.hasValue()) << loaded.error().what();
    EXPECT_FALSE(loaded->cutShort.has_value());
    DcmElement* pixels = nullptr;
    ASSERT_TRUE(loaded->file->getDataset()->findAndGetElement(DCM_PixelData, pixels).good());
    EXPECT_EQ(pixels->getLength(), 1u << 20);
}

// The toolkit's cache of private creators makes a value field of the declared
// length before it finds the bytes missing: a file of 1.2 kB whose creator
// declared 2 GB made the load ask for 2 GB. A creator longer than the bytes
// behind it is refused by every load, in the data set and in the items of its
// sequences, with the memory where it was. One that is all there costs the
// toolkit its own bytes, as any value does, and loads whatever its length: data
// of odd groups in the old form without creators (ACR-NEMA) holds values of any
// length at (gggg,0010-00FF).
TEST_F(NestingTest, PrivateCreatorsLongerThanTheDataAreRefusedAndLongOnesThatAreThereLoad) {
    using quarncom::test::internal::element;
    using quarncom::test::longCreatorDataSet;
    const Nesting names{.encoding = Encoding::ImplicitLittle};
    const Nesting explicitNames{.encoding = Encoding::ExplicitLittle};
    const std::string cutShort = "Private creator runs past the end of the data";
    const std::string implicitUids = element(0x0008, 0x0016, "UI", names.sopClass, true, false) +
                                     element(0x0008, 0x0018, "UI", names.sopInstance, true, false);
    const std::string explicitUids = element(0x0008, 0x0016, "UI", names.sopClass, false, false) +
                                     element(0x0008, 0x0018, "UI", names.sopInstance, false, false);
    using quarncom::test::internal::itemTag;
    // (0008,1115) SQ of undefined length, its one item holding `inside`.
    const auto inItem = [&](const std::string& inside) {
        return explicitUids + std::string("\x08\x00\x15\x11SQ\0\0\xFF\xFF\xFF\xFF", 12) +
               itemTag(0xE000, 0xFFFFFFFF, false) + inside + itemTag(0xE00D, 0, false) + itemTag(0xE0DD, 0, false);
    };
    const struct {
        const char* what;
        Encoding encoding;
        std::string dataSet;
        std::optional<std::string> refusal;
    } cases[] = {
        {"declaring 2 GB, 800 bytes there", Encoding::ImplicitLittle, longCreatorDataSet(names, 0x7FFFFFFE, 800),
         cutShort},
        {"a UT declaring 2 GB, 800 bytes there", Encoding::ExplicitLittle,
         longCreatorDataSet(explicitNames, 0x7FFFFFFE, 800), cutShort},
        {"declaring 2 GB, its bytes an item", Encoding::ImplicitLittle,
         longCreatorDataSet(names, 0x7FFFFFFE, 0) + itemTag(0xE000, 0xFFFFFFFF, false) +
             element(0x0008, 0x1030, "LO", "x", true, false) + itemTag(0xE00D, 0, false),
         cutShort},
        {"declaring 400 bytes, 100 there", Encoding::ImplicitLittle, longCreatorDataSet(names, 400, 100), cutShort},
        {"declaring 600 bytes in an item, 514 there", Encoding::ExplicitLittle,
         explicitUids + std::string("\x08\x00\x15\x11SQ\0\0\xFF\xFF\xFF\xFF", 12) + itemTag(0xE000, 0xFFFFFFFF, false) +
             longCreatorDataSet(explicitNames, 600, 514).substr(explicitUids.size()),
         cutShort},
        {"of 514 bytes", Encoding::ImplicitLittle, longCreatorDataSet(names, 514, 514), std::nullopt},
        {"of 1 KiB without a creator, as ACR-NEMA wrote odd groups", Encoding::ImplicitLittle,
         implicitUids + element(0x0009, 0x0020, "LO", std::string(1024, '\x01'), true, false), std::nullopt},
        {"of 1 MiB, its first 512 bytes a known creator padded with spaces", Encoding::ImplicitLittle,
         implicitUids + element(0x0009, 0x0010, "LO", "DCMTK_ANONYMIZER" + std::string((1u << 20) - 16, ' '), true,
                                false),
         std::nullopt},
        {"of 600 bytes in explicit VR", Encoding::ExplicitLittle,
         explicitUids + element(0x0009, 0x0010, "LO", std::string(600, 'C'), false, false), std::nullopt},
        {"of 600 bytes in an item", Encoding::ExplicitLittle,
         inItem(element(0x0009, 0x0010, "LO", std::string(600, 'C'), false, false)), std::nullopt},
        {"of 64 characters in an item", Encoding::ExplicitLittle,
         inItem(element(0x0009, 0x0010, "LO", std::string(64, 'C'), false, false)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const quarn::test::PeakResident peak;
        ASSERT_TRUE(peak.ok());
        const auto path = write("creator.dcm", quarncom::test::metaHeader(names, quarncom::test::syntaxOf(c.encoding)) +
                                                   c.dataSet);
        const auto bare = write("bare.dcm", c.dataSet);
        if (c.refusal) {
            const auto refused = HasError(Code::InvalidRequest, HasSubstr(*c.refusal));
            // In memory every value that runs past the data is refused, a creator's too.
            EXPECT_THAT(quarncom::checkNesting(view(c.dataSet), EXS_Unknown),
                        HasError(Code::InvalidRequest, ::testing::AnyOf(HasSubstr(*c.refusal),
                                                                        HasSubstr("Value runs past the end of the data"))));
            EXPECT_THAT(quarncom::checkNesting(path), refused);
            EXPECT_THAT(quarncom::loadFileChecked(path), refused);
            EXPECT_THAT(quarncom::getSOPInstanceUID(path), refused);
            EXPECT_THAT(quarncom::loadFileChecked(bare), refused);
            EXPECT_THAT(quarncom::getSOPInstanceUID(bare), refused);
        } else {
            EXPECT_THAT(quarncom::checkNesting(view(c.dataSet), EXS_Unknown), IsOk());
            EXPECT_THAT(quarncom::checkNesting(path), IsOk());
            auto loaded = quarncom::loadFileChecked(path);
            ASSERT_TRUE(loaded.hasValue()) << loaded.error().what();
            EXPECT_FALSE(loaded->cutShort.has_value());
            EXPECT_TRUE(quarncom::getSOPInstanceUID(bare).hasValue());
        }
        EXPECT_LT(peak.growth(), kMemoryMargin);
        EXPECT_LT(peak.mappedGrowth(), kMemoryMargin);
    }
}

// A data set read from memory (a command set, a worklist query) has every value
// made at the length it declares before it is read: 24 bytes declaring 2 GB made
// the toolkit ask for 2 GB. In memory, a value or fragment that runs past the end
// of the data is refused at its header; a sequence's length is no value, and in
// a file the toolkit leaves large values where they are.
TEST_F(NestingTest, ValuesOfADataSetInMemoryThatRunPastItsEndAreRefused) {
    using quarncom::test::internal::element;
    using quarncom::test::internal::itemTag;
    const std::string uids = element(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2", false, false) +
                             element(0x0008, 0x0018, "UI", "1.2.3.4", false, false);
    const std::string implicitUids = element(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2", true, false) +
                                     element(0x0008, 0x0018, "UI", "1.2.3.4", true, false);
    const std::string refused = "Value runs past the end of the data";
    const struct {
        const char* what;
        E_TransferSyntax syntax;
        std::string dataSet;
        std::optional<std::size_t> at;
    } cases[] = {
        {"an LO declaring 2 GB", EXS_LittleEndianImplicit,
         implicitUids + std::string("\x10\x00\x20\x00\xF0\xFF\xFF\x7F" "ABCDEFGH", 16), implicitUids.size()},
        {"an OB declaring 4 GB", EXS_LittleEndianExplicit,
         uids + std::string("\x09\x00\x10\x10OB\0\0\xF0\xFF\xFF\xFF" "ABCD", 16), uids.size()},
        {"a value one byte past the end", EXS_LittleEndianExplicit,
         uids + std::string("\x10\x00\x20\x00LO\x06\x00" "ABCDE", 13), uids.size()},
        {"a fragment of pixel data declaring 2 GB", EXS_JPEGProcess14SV1,
         uids + std::string("\xE0\x7F\x10\x00OB\0\0\xFF\xFF\xFF\xFF", 12) + itemTag(0xE000, 0, false) +
             itemTag(0xE000, 0x7FFFFFF0, false) + "ABCD",
         uids.size() + 12 + 8},
        {"a whole data set", EXS_LittleEndianExplicit, uids + element(0x0010, 0x0020, "LO", "ABCDEF", false, false),
         std::nullopt},
        {"a sequence declaring more than there is", EXS_LittleEndianExplicit,
         uids + std::string("\x08\x00\x15\x11SQ\0\0\x00\x01\x00\x00", 12), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.at) {
            EXPECT_THAT(quarncom::checkNesting(view(c.dataSet), c.syntax),
                        HasError(Code::InvalidRequest, refused + " (at byte " + std::to_string(*c.at) + ")"));
        } else {
            EXPECT_THAT(quarncom::checkNesting(view(c.dataSet), c.syntax), IsOk());
        }
        // Read from a file, the same bytes leave the value where it is.
        const auto bare = write("bare.dcm", c.dataSet);
        EXPECT_THAT(quarncom::checkNesting(bare), ::testing::Not(HasError(Code::InvalidRequest, HasSubstr(refused))));
    }
}

// The threads that read data sets (associations, the pipeline stages, the
// watched folders, routing) run on the default stack of 8 MiB. A data set at the
// bound is read, searched, copied, written and freed on an eighth of that.
// A value of defined length that may be read as a sequence, whose reading as one
// ends before the value does (or ends what holds it): the toolkit goes on inside
// the value, a plain reading behind it, and the check follows both.
TEST_F(NestingTest, AValueThatMayBeASequenceIsFollowedBothWaysWhereTheyPart) {
    using quarncom::test::internal::itemTag;
    using quarncom::test::internal::put16;
    using quarncom::test::internal::put32;
    // An unknown private element in implicit VR holding `inside`.
    const auto privateValue = [](const std::string& inside) {
        std::string out;
        put16(out, 0x0011, false);
        put16(out, 0x1234, false);
        put32(out, static_cast<std::uint32_t>(inside.size()), false);
        return out + inside;
    };
    const std::string deep =
        quarncom::test::nestedLevels(Nesting{.levels = 8000, .encoding = Encoding::ImplicitLittle});
    const std::string harmless =
        quarncom::test::nestedLevels(Nesting{.levels = 5, .encoding = Encoding::ImplicitLittle});
    // Read as a sequence, the value ends at its first 8 bytes: the rest is read as
    // elements, deep ones here.
    EXPECT_THAT(quarncom::checkNesting(view(privateValue(itemTag(0xE0DD, 0, false) + deep)), EXS_LittleEndianImplicit),
                kTooDeep);
    // A sequence delimiter, or an item delimiter (which ends the data set too).
    for (const std::uint16_t ending : {std::uint16_t{0xE0DD}, std::uint16_t{0xE00D}}) {
        SCOPED_TRACE(ending);
        // Deep elements behind the value, read the plain way.
        EXPECT_THAT(quarncom::checkNesting(view(privateValue(itemTag(ending, 0, false) + std::string(100, 'x')) + deep),
                                           EXS_LittleEndianImplicit),
                    kTooDeep);
        // (Zeros inside the value: in memory, "xxxx" read as an element would
        // declare a value of 2 GB there, which is refused.)
        EXPECT_THAT(
            quarncom::checkNesting(view(privateValue(itemTag(ending, 0, false) + std::string(96, '\0')) + harmless),
                                   EXS_LittleEndianImplicit),
            IsOk());
    }
    // Each such value is one more reading of the bytes behind it: beyond 16 the
    // data set is refused rather than walked again and again.
    std::string many;
    for (int i = 0; i < 17; ++i) many += privateValue(itemTag(0xE0DD, 0, false) + std::string(8, 'x'));
    EXPECT_THAT(quarncom::checkNesting(view(many), EXS_LittleEndianImplicit),
                HasError(Code::InvalidRequest, HasSubstr("readable in more than 16 ways")));
}

// Elements in Implicit VR Little Endian, each of 16 bytes (a value of 8), and
// where the one a bound refuses begins.
struct Elements {
    std::string bytes;
    /// The index of the element beyond the bound; none when within it.
    std::optional<std::size_t> beyond;
};

std::string element16(std::uint16_t group, std::uint16_t element, const char* value = "VALUE_01") {
    return quarncom::test::internal::element(group, element, "LO", value, true, false);
}

/// `n` private creators of distinct blocks, in ascending order, as many groups as
/// that takes.
Elements distinctCreators(std::size_t n) {
    Elements out;
    for (std::size_t i = 0; i < n; ++i)
        out.bytes += element16(static_cast<std::uint16_t>(0x0009 + 2 * (i / 240)),
                               static_cast<std::uint16_t>(0x10 + i % 240), "VENDOR_X");
    if (n > quarncom::maxPrivateCreators) out.beyond = quarncom::maxPrivateCreators;
    return out;
}

/// The same private creator element `n` times: the toolkit's cache takes every one.
Elements repeatedCreator(std::size_t n) {
    Elements out;
    for (std::size_t i = 0; i < n; ++i) out.bytes += element16(0x0011, 0x0010, "VENDOR_X");
    if (n > quarncom::maxPrivateCreators) out.beyond = quarncom::maxPrivateCreators;
    return out;
}

/// `inside` as the only item of a sequence of undefined length, behind the
/// SOP Class UID; `offset` is where `inside` begins.
std::string inAnItem(const std::string& inside, std::size_t& offset) {
    std::string out = element16(0x0008, 0x0016, "1.2.3.4");
    quarncom::test::internal::put16(out, 0x0008, false);
    quarncom::test::internal::put16(out, 0x1115, false);
    quarncom::test::internal::put32(out, DCM_UndefinedLength, false);
    out += quarncom::test::internal::itemTag(0xE000, DCM_UndefinedLength, false);
    offset = out.size();
    out += inside;
    out += quarncom::test::internal::itemTag(0xE00D, 0, false);
    out += quarncom::test::internal::itemTag(0xE0DD, 0, false);
    return out;
}

void NestingTest::expectInEveryPlace(const std::string& elements, std::optional<std::size_t> beyond,
                                     const std::string& refusal) {
    // Passes within the bounds, else refused where the element beyond begins
    // (`offset`: where the elements begin).
    const auto expect = [&](const auto& result, std::size_t offset) {
        if (!beyond) {
            EXPECT_THAT(result, IsOk());
            return;
        }
        EXPECT_THAT(result, HasError(Code::InvalidRequest,
                                     refusal + " (at byte " + std::to_string(offset + *beyond) + ")"));
    };
    // In the data set, and in an item.
    expect(quarncom::checkNesting(view(elements), EXS_LittleEndianImplicit), 0);
    std::size_t offset = 0;
    const std::string item = inAnItem(elements, offset);
    expect(quarncom::checkNesting(view(item), EXS_LittleEndianImplicit), offset);
    // A file, as every load reads it, meta header and all.
    const std::string meta = quarncom::test::metaHeader(Nesting{}, quarncom::test::syntaxOf(Encoding::ImplicitLittle));
    const auto path = write("bounds.dcm", meta + item);
    expect(quarncom::checkNesting(path), meta.size() + offset);
    expect(quarncom::loadFileChecked(path), meta.size() + offset);
    if (beyond) expect(quarncom::getSOPInstanceUID(path), meta.size() + offset);
}

// The toolkit keeps a data set's or item's private creators in a list searched
// from the front for every private element: many creators made its reading grow
// with the square of their number. Beyond a bound far above real instances, the
// data set or item is refused, with the byte where its creator beyond the bound
// begins.
TEST_F(NestingTest, ADataSetOrItemBeyondTheBoundOfCreatorsIsRefusedAtItsByte) {
    struct Shape {
        const char* name;
        Elements (*make)(std::size_t);
        std::size_t bound;
        const char* refusal;
    };
    const Shape shapes[] = {
        {"distinct creators", distinctCreators, quarncom::maxPrivateCreators, "private creators"},
        {"one creator repeated", repeatedCreator, quarncom::maxPrivateCreators, "private creators"},
    };
    for (const Shape& shape : shapes) {
        for (const std::size_t n : {shape.bound, shape.bound + 1}) {
            SCOPED_TRACE(testing::Message() << shape.name << ", " << n);
            const Elements elements = shape.make(n);
            ASSERT_EQ(elements.beyond.has_value(), n > shape.bound);
            std::optional<std::size_t> beyond;
            if (elements.beyond) beyond = 16 * *elements.beyond;
            expectInEveryPlace(elements.bytes, beyond,
                               "More than 256 " + std::string(shape.refusal) + " in a data set or item");
        }
    }
    // The bounds hold per data set or item: both at them pass (the item's
    // sequence first, below the data set's own elements).
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::size_t offset = 0;
        const std::string both = shape.make(shape.bound).bytes;
        const std::string dataSet = inAnItem(both, offset) + both;
        EXPECT_THAT(quarncom::checkNesting(view(dataSet), EXS_LittleEndianImplicit), IsOk());
    }
}

// Processing adds the program's own private block (group 0035, creator
// "SOLVANE_PRIVATE") to the instances it rewrites: one that came with as many
// creators as the bound left with one more, and the program refused its own
// copy. Its own creator, as the toolkit reads the value, is not counted, once
// per data set or item; another of it counts, as does the name elsewhere or
// another name in its group, so a crafted file gains one creator at most.
TEST_F(NestingTest, TheProgramsOwnCreatorIsNotCountedOncePerDataSetOrItem) {
    const auto creator = [](std::uint16_t group, std::uint16_t element, const char* value) {
        return quarncom::test::internal::element(group, element, "LO", value, true, false);
    };
    // As the toolkit writes it (padded with a space): 24 bytes.
    const std::string own = creator(0x0035, 0x0010, "SOLVANE_PRIVATE ");
    const std::string atBound = distinctCreators(quarncom::maxPrivateCreators).bytes;
    const std::size_t behind = atBound.size(); // where what follows the bound's creators begins
    const struct {
        const char* what;
        std::string elements;
        /// Where the element beyond the bound begins; none when within it.
        std::optional<std::size_t> beyond;
    } cases[] = {
        {"256 and its own", atBound + own, std::nullopt},
        {"256 and its own padded with a zero byte", atBound + creator(0x0035, 0x0010, "SOLVANE_PRIVATE"),
         std::nullopt},
        {"255, its own and another of it", distinctCreators(quarncom::maxPrivateCreators - 1).bytes + own +
                                               creator(0x0035, 0x0011, "SOLVANE_PRIVATE "),
         std::nullopt},
        {"257 and its own", distinctCreators(quarncom::maxPrivateCreators + 1).bytes + own, behind},
        {"256, its own and another of it", atBound + own + creator(0x0035, 0x0011, "SOLVANE_PRIVATE "),
         behind + own.size()},
        {"256 and another name in group 0035", atBound + creator(0x0035, 0x0010, "SOLVANE_PRIVATE2"), behind},
        {"256 and its name in group 0037", atBound + creator(0x0037, 0x0010, "SOLVANE_PRIVATE "), behind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto expect = [&](const auto& result, std::size_t offset) {
            if (!c.beyond) {
                EXPECT_THAT(result, IsOk());
                return;
            }
            EXPECT_THAT(result, HasError(Code::InvalidRequest,
                                         "More than 256 private creators in a data set or item (at byte " +
                                             std::to_string(offset + *c.beyond) + ")"));
        };
        // In the data set, in an item, and in a file as every load reads it.
        expect(quarncom::checkNesting(view(c.elements), EXS_LittleEndianImplicit), 0);
        std::size_t offset = 0;
        const std::string item = inAnItem(c.elements, offset);
        expect(quarncom::checkNesting(view(item), EXS_LittleEndianImplicit), offset);
        const std::string meta =
            quarncom::test::metaHeader(Nesting{}, quarncom::test::syntaxOf(Encoding::ImplicitLittle));
        const auto path = write("own.dcm", meta + item);
        expect(quarncom::checkNesting(path), meta.size() + offset);
        expect(quarncom::loadFileChecked(path), meta.size() + offset);
    }
    // Once per data set or item: the item's own and the data set's own both pass.
    std::size_t offset = 0;
    const std::string both = atBound + own;
    EXPECT_THAT(quarncom::checkNesting(view(inAnItem(both, offset) + both), EXS_LittleEndianImplicit), IsOk());
}

const std::string kInsertRefusal = "Elements out of order would cost the toolkit's sorted insert more than 4194304 "
                                   "steps and 64 per element in a data set";

/// Elements of 16 bytes each: `count` of `group` from element `first` on,
/// ascending, or descending where `step` is -1.
std::string run16(std::uint16_t group, std::uint16_t first, std::size_t count, int step = 1) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += element16(group, static_cast<std::uint16_t>(first + step * static_cast<int>(i)));
    return out;
}

/// A sequence of undefined length (0008,1115) holding `items` items of
/// undefined length, each holding `inside`.
std::string inItems(const std::string& inside, std::size_t items) {
    std::string out;
    quarncom::test::internal::put16(out, 0x0008, false);
    quarncom::test::internal::put16(out, 0x1115, false);
    quarncom::test::internal::put32(out, DCM_UndefinedLength, false);
    for (std::size_t i = 0; i < items; ++i) {
        out += quarncom::test::internal::itemTag(0xE000, DCM_UndefinedLength, false);
        out += inside;
        out += quarncom::test::internal::itemTag(0xE00D, 0, false);
    }
    out += quarncom::test::internal::itemTag(0xE0DD, 0, false);
    return out;
}

// The toolkit's sorted insert places each element by walking back from the end
// of the data set's or item's list past every element of a higher tag (an equal
// one it drops as a duplicate where it meets it). Its cost is what it walks:
// nothing for elements in order, one step each for a block placed apart (one
// element misplaced first, a vendor's block written after the pixel data or
// after a few thousand higher elements), the square of their number for
// descending tags. A step costs the toolkit a few nanoseconds. What it walks is
// bounded at 64 steps an element read plus 4194304, in the whole data set: it
// is refused at the element whose insert passes that.
TEST_F(NestingTest, ElementsOutOfOrderAreRefusedWhereTheToolkitsInsertWouldWalkPastItsBudget) {
    ASSERT_EQ(quarncom::maxInsertStepsPerElement, 64u);
    ASSERT_EQ(quarncom::insertStepsAllowance, 4194304u);
    const std::string highFirst = element16(0x0040, 0x0254) + run16(0x0009, 0x1000, 300);
    const std::string afterPixels = element16(0x0008, 0x0016, "1.2.3.4") + element16(0x0010, 0x0010) +
                                    element16(0x7FE0, 0x0010, "PIXELS00") + element16(0x0029, 0x0010, "VENDOR_X") +
                                    run16(0x0029, 0x1000, 300);
    // A CT's 443 elements in order, then a vendor's block of group 0009 appended:
    // 250 elements that walk back past 441 each, about 110,000 steps.
    const std::string ct = element16(0x0008, 0x0016, "1.2.3.4") + element16(0x0008, 0x0018, "1.2.3.5") +
                           element16(0x0019, 0x0010, "VENDOR_A") + run16(0x0019, 0x1000, 146) +
                           element16(0x0021, 0x0010, "VENDOR_B") + run16(0x0021, 0x1000, 146) +
                           element16(0x0043, 0x0010, "VENDOR_C") + run16(0x0043, 0x1000, 146) +
                           element16(0x0009, 0x0010, "VENDOR_D") + run16(0x0009, 0x1000, 249);
    // Each repetition of the highest is found at the end: dropped at once.
    std::string highestRepeated;
    for (int i = 0; i < 1000; ++i) highestRepeated += element16(0x0010, 0x0010);
    highestRepeated += run16(0x0009, 0x1000, 300);
    // Each repetition of the lowest walks back past every other before it is
    // dropped.
    const auto lowestRepeated = [](std::size_t times) {
        std::string out = run16(0x0011, 0x1000, 1000);
        for (std::size_t i = 0; i < times; ++i) out += element16(0x0011, 0x1000);
        return out;
    };
    const struct {
        const char* name;
        std::string elements;
        /// The index of the element whose insert passes the budget.
        std::optional<std::size_t> beyond;
    } cases[] = {
        {"one high element first", highFirst, std::nullopt},
        {"a block after the pixel data", afterPixels, std::nullopt},
        {"a CT with a vendor's block appended", ct, std::nullopt},
        // 2000 walk 2000 steps each: 4,000,000 <= 64 * 4000 + 4194304.
        {"2000 lower after 2000 higher", run16(0x0011, 0x1000, 2000) + run16(0x0009, 0x1000, 2000), std::nullopt},
        {"the highest repeated, then lower ones", highestRepeated, std::nullopt},
        // The k-th walks k - 1 steps: 2962 * 2961 / 2 = 4385241 > 64 * 2962 +
        // 4194304 = 4383872, where 2961 * 2960 / 2 = 4382280 <= 4383808.
        {"10000 descending tags", run16(0x0008, 0x7000, 10000, -1), 2961},
        {"descending tags at the budget", run16(0x0008, 0x2000, 2961, -1), std::nullopt},
        {"descending tags one beyond", run16(0x0008, 0x2000, 2962, -1), 2961},
        // Below 20000: the j-th walks 20000 + j - 1 steps; 272 walk 5476856 <=
        // 64 * 20272 + 4194304 = 5491712, 273 walk 5497128 > 5491776.
        {"tags below many, at the budget", run16(0x0011, 0x1000, 20000) + run16(0x0009, 0x2000, 272, -1),
         std::nullopt},
        {"tags below many, one beyond", run16(0x0011, 0x1000, 20000) + run16(0x0009, 0x2000, 273, -1), 20272},
        // Each walks 999 steps: 4554 * 999 = 4549446 <= 64 * 5554 + 4194304 =
        // 4549760, 4555 * 999 = 4550445 > 4549824.
        {"the lowest repeated, at the budget", lowestRepeated(4554), std::nullopt},
        {"the lowest repeated, one beyond", lowestRepeated(4555), 5554},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::size_t> beyond;
        if (c.beyond) beyond = 16 * *c.beyond;
        expectInEveryPlace(c.elements, beyond, kInsertRefusal);
    }
}

const std::string kHeldRefusal = "The private creators the toolkit copies into the elements of their blocks would "
                                 "hold more than 58720256 bytes and 7 per byte of the data";

// The toolkit gives every private element a copy of its creator's name: a
// data set of 5 MB whose creator was all of it, followed by 250 elements of its
// block, made the gateway hold 1.25 GB. The copies, the length of the toolkit's
// name of the creator each private element names, count with the toolkit's
// cache of creators (256 bytes and the name each) against 7 bytes a byte of
// the data plus 56 MiB in the whole data set; the data set is refused at the
// element whose copy passes that. A creator costs its own bytes where no
// element names it, and its name where it ends early (a zero byte, spaces).
TEST_F(NestingTest, PrivateCreatorsCopiedIntoTheElementsOfTheirBlocksAreBoundedByTheBytes) {
    ASSERT_EQ(quarncom::toolkitBytesPerObject, 256u);
    ASSERT_EQ(quarncom::maxHeldBytesPerByte, 7u);
    ASSERT_EQ(quarncom::heldBytesAllowance, 58720256u);
    const auto withZero = [] {
        std::string name = "VENDOR_WITH_A_ZERO_";
        name += '\0';
        name.resize(5'000'000, 'C');
        return quarncom::test::internal::element(0x0009, 0x0010, "LO", name, true, false) + run16(0x0009, 0x1000, 250);
    };
    const struct {
        const char* name;
        std::string elements;
        /// Where the element whose copy passes the budget begins.
        std::optional<std::size_t> beyond;
    } cases[] = {
        // The creator's entry holds 5,000,256, each element's copy 5,000,000:
        // the copy of the 18th passes 7 * 5,004,008 + 58720256 = 93748312.
        {"a creator of 5 MB and 250 elements of its block", creatorBlocks(1, 5'000'000, 250), 5'000'008 + 17 * 16},
        // The copy of the 65th passes 7 * 1,001,608 + 58720256 = 65731512.
        {"a creator of 1 MB and 100 elements of its block", creatorBlocks(1, 1'000'000, 100), 1'000'008 + 64 * 16},
        {"40 creators of 64 bytes, 250 elements each", creatorBlocks(40, 64, 250), std::nullopt},
        {"a creator of 5 MB without elements of its block", creatorBlocks(1, 5'000'000, 0) + run16(0x0009, 0x1100, 250),
         std::nullopt},
        {"a name padded to 5 MB with spaces, and 250 elements",
         quarncom::test::internal::element(0x0009, 0x0010, "LO", "VENDOR_X" + std::string(4'999'992, ' '), true,
                                           false) +
             run16(0x0009, 0x1000, 250),
         std::nullopt},
        {"a name ended by a zero byte in 5 MB, and 250 elements", withZero(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const quarn::test::PeakResident peak;
        ASSERT_TRUE(peak.ok());
        expectInEveryPlace(c.elements, c.beyond, kHeldRefusal);
        EXPECT_LT(peak.growth(), kMemoryMargin);
    }
    // The budget is the whole data set's: creators of 64 KiB with 250 elements
    // each, in one item and in twenty.
    const std::string block = creatorBlocks(1, 64 * 1024, 250);
    EXPECT_THAT(quarncom::checkNesting(view(inItems(block, 1)), EXS_LittleEndianImplicit), IsOk());
    EXPECT_THAT(quarncom::checkNesting(view(inItems(block, 20)), EXS_LittleEndianImplicit),
                HasError(Code::InvalidRequest, ::testing::StartsWith(kHeldRefusal)));
}

const std::string kObjectsRefusal = "More than 4194304 elements, items and fragments in a data set";

// Whatever its bytes, each element, item and fragment costs the toolkit an
// object of 190 to 256 bytes. The objects grow with the bytes (each takes 8 of
// them at least), so they are bounded by their count in the whole data set,
// every item's counted, not by the bytes: a budget of 7 bytes a byte refused
// structured reports of 30,000 and 60,000 content items and a sequence of
// 1,000 items of 1,000 elements, which the toolkit loads well within what it
// holds per object (the search of NestingSearchTest loads them, and 540,000
// empty elements, within 256 bytes an object). Elements and items are taken up
// to the count and refused at the one beyond it, as 5,000 items of 1,000
// elements are, with the memory flat.
TEST_F(NestingTest, TheToolkitsObjectsAreBoundedByTheirCountInTheWholeDataSet) {
    ASSERT_EQ(quarncom::maxToolkitObjects, 4194304u);
    constexpr std::size_t kMost = quarncom::maxToolkitObjects;
    const Nesting names{.sopClass = UID_ComprehensiveSRStorage, .sopInstance = "1.2.826.0.1.3680043.9.7433.99.2"};
    const std::string uids = quarncom::test::itemsOfEmptyElements(names, 0, 0);
    // Where the object beyond the count begins among items of `elements`
    // elements, behind the UIDs and the sequence's header (3 objects).
    const auto beyondInItems = [&](std::size_t elements) {
        const std::size_t inSequence = kMost - 3;
        const std::size_t item = inSequence / (elements + 1), within = inSequence % (elements + 1);
        return uids.size() - 8 + item * (16 + elements * 8) + (within == 0 ? 0 : 8 + (within - 1) * 8);
    };
    const struct {
        const char* name;
        std::string dataSet;
        /// Where the object beyond the count begins.
        std::optional<std::size_t> beyond;
        bool explicitVR = false;
        /// Loaded from a file too, as the folder loads it.
        bool load = false;
    } cases[] = {
        {"a structured report of 30,000 content items", quarncom::test::structuredReport(names, 30'000), std::nullopt,
         true, true},
        {"a structured report of 60,000 content items", quarncom::test::structuredReport(names, 60'000), std::nullopt,
         true},
        {"1,000 items of 1,000 empty elements", quarncom::test::itemsOfEmptyElements(names, 1000, 1000),
         std::nullopt},
        {"1,000 items of 370 empty elements", quarncom::test::itemsOfEmptyElements(names, 1000, 370), std::nullopt},
        // Refused at the element that is the 4,194,305th object, items counted:
        // the count is exact.
        {"5,000 items of 1,000 empty elements", quarncom::test::itemsOfEmptyElements(names, 5000, 1000),
         beyondInItems(1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoding encoding = c.explicitVR ? Encoding::ExplicitLittle : Encoding::ImplicitLittle;
        const E_TransferSyntax syntax = c.explicitVR ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
        if (c.beyond) {
            const quarn::test::PeakResident peak;
            ASSERT_TRUE(peak.ok());
            EXPECT_THAT(quarncom::checkNesting(view(c.dataSet), syntax),
                        HasError(Code::InvalidRequest, kObjectsRefusal + " (at byte " + std::to_string(*c.beyond) + ")"));
            EXPECT_LT(peak.growth(), kMemoryMargin);
            continue;
        }
        EXPECT_THAT(quarncom::checkNesting(view(c.dataSet), syntax), IsOk());
        const auto path =
            write("objects.dcm", quarncom::test::metaHeader(Nesting{}, quarncom::test::syntaxOf(encoding)) + c.dataSet);
        if (c.load) {
            EXPECT_TRUE(quarncom::loadFileChecked(path).hasValue());
        } else {
            EXPECT_THAT(quarncom::checkNesting(path), IsOk());
        }
    }
}

// The budget is the whole data set's, its items' inserts counted together with
// its own: items of 300 descending tags each walk 44,850 steps, within what a
// budget per item allowed (16 an element plus 65,536), but their sum passes the
// data set's in the 164th item. After 163 items (48,902 elements, 7,310,550
// steps), the j-th element of the next walks j - 1 steps: the 241st passes 64 *
// (48,902 + 241) + 4194304.
TEST_F(NestingTest, TheInsertsOfAllTheItemsOfADataSetShareItsBudget) {
    const std::string uid = element16(0x0008, 0x0016, "1.2.3.4");
    const std::string descending = run16(0x0008, 0x2000, 300, -1);
    const std::size_t itemBytes = 8 + descending.size() + 8;
    EXPECT_THAT(quarncom::checkNesting(view(uid + inItems(descending, 163)), EXS_LittleEndianImplicit), IsOk());
    const std::size_t beyond = uid.size() + 8 + 163 * itemBytes + 8 + 240 * 16;
    EXPECT_THAT(quarncom::checkNesting(view(uid + inItems(descending, 164)), EXS_LittleEndianImplicit),
                HasError(Code::InvalidRequest, kInsertRefusal + " (at byte " + std::to_string(beyond) + ")"));
    // The data set's own elements after the items count as well: 163 items and
    // 300 descending tags of the data set.
    EXPECT_THAT(quarncom::checkNesting(view(uid + inItems(descending, 163) + run16(0x0009, 0x2000, 300, -1)),
                                       EXS_LittleEndianImplicit),
                HasError(Code::InvalidRequest, ::testing::StartsWith(kInsertRefusal)));
}

// Where a value that may be a sequence is followed both ways, each way is a
// reading of its own, with its own data set in the toolkit: the elements met
// before the value and those of its own way. Each counts what the inserts walk
// there, and nothing of the other's elements.
TEST_F(NestingTest, EachReadingOfAValueThatMayBeASequenceCountsTheInsertsOfItsOwnDataSet) {
    // A private value whose reading as a sequence ends at its first 8 bytes; the
    // rest of it is read as the elements of `rest`.
    const auto possible = [](const std::string& rest) {
        std::string out;
        quarncom::test::internal::put16(out, 0x0009, false);
        quarncom::test::internal::put16(out, 0x1000, false);
        quarncom::test::internal::put32(out, static_cast<std::uint32_t>(8 + rest.size()), false);
        return out + quarncom::test::internal::itemTag(0xE0DD, 0, false) + rest;
    };
    // The plain reading: 5000 elements, the value, then 1000 below the 5000, the
    // 914th of which passes the budget (5000 + 914 * 5000 > 64 * 5915 +
    // 4194304). Read as a sequence, the value holds an element whose value is
    // those 1000.
    std::string header;
    quarncom::test::internal::put16(header, 0x0027, false);
    quarncom::test::internal::put16(header, 0x1000, false);
    quarncom::test::internal::put32(header, 1000 * 16, false);
    const std::string parted = run16(0x0029, 0x1000, 5000) + possible(header) + run16(0x0011, 0x1000, 1000);
    const std::size_t beyond = 5000 * 16 + 8 + 16 + 913 * 16;
    // Read both ways, 2000 ascending elements: the insert of each walks nothing,
    // in either reading.
    const std::string twice = possible(element16(0x0009, 0x1001)) + run16(0x0011, 0x1000, 2000);
    const std::string meta = quarncom::test::metaHeader(Nesting{}, quarncom::test::syntaxOf(Encoding::ImplicitLittle));
    EXPECT_THAT(quarncom::checkNesting(view(parted), EXS_LittleEndianImplicit),
                HasError(Code::InvalidRequest, kInsertRefusal + " (at byte " + std::to_string(beyond) + ")"));
    EXPECT_THAT(
        quarncom::checkNesting(write("parted.dcm", meta + parted)),
        HasError(Code::InvalidRequest, kInsertRefusal + " (at byte " + std::to_string(meta.size() + beyond) + ")"));
    EXPECT_THAT(quarncom::checkNesting(view(twice), EXS_LittleEndianImplicit), IsOk());
    EXPECT_THAT(quarncom::checkNesting(write("twice.dcm", meta + twice)), IsOk());
}

TEST_F(NestingTest, ADataSetAtTheBoundIsReadWrittenAndFreedOnAnEighthOfAThreadsStack) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const auto path = write("bound.dcm", quarncom::test::nestedFile(nesting(form, quarncom::maxSequenceNesting)));
        const auto copy = folder_.path() / "copy.dcm";
        bool done = false;
        onStackOf(1024 * 1024, [&] {
            auto loaded = quarncom::loadFile(path);
            ASSERT_TRUE(loaded.hasValue()) << loaded.error().what();
            DcmElement* innermost = nullptr;
            ASSERT_TRUE((*loaded)->getDataset()->findAndGetElement(DCM_StudyDescription, innermost, OFTrue).good());
            DcmFileFormat twin(**loaded);
            ASSERT_TRUE(twin.saveFile(copy.c_str(), EXS_LittleEndianExplicit).good());
            done = true;
        });
        EXPECT_TRUE(done);
    }
}

} // namespace
