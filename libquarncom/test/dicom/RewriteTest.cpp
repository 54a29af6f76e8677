// Rewriting a data set: documents, the derivation clean-up, the character set,
// the Photometric Interpretation repair and the safe save.

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/tags.h"
#include "libquarncom/dicom/Dicom.h"
#include "libquarncom/dicom/document.h"
#include "libquarncom/dicom/rewrite.h"
#include "libquarncom/dicom/writeDICOM.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using quarn::test::readFile;
using quarn::error::Code;
using quarn::log::Level;
using quarn::log::Topic;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the tag through the lax getter as LO, whatever its own VR: the tests pass it UI, CS and PN
// tags too. A tag that yields no value comes back as "<absent>", so a missing element can be
// compared like any other string.
std::string text(DcmDataset& ds, const DcmTagKey& tag) {
    return std::string(quarncom::getTagLax<quarncom::VR::LO>(ds, tag).value_or("<absent>"));
}

// The SOP Class decides first: 104.1 counts as PDF with no MIME type at all, while 104.2 depends
// on the MIME type. The rows pin that match down: case is ignored, "application/pdfa" and the
// two-valued "x\pdf" pass, but a bare "pdf" does not.
TEST(DocumentTest, PdfTestAndDocumentBytes) {
    struct Case {
        const char* sopClass;
        const char* mime; // nullptr: absent
        bool pdf;
        bool unknownVR = false; // the class encoded as UN, as some writers leave it
    };
    for (const Case& c : {Case{"1.2.840.10008.5.1.4.1.1.104.1", nullptr, true},
                          Case{"1.2.840.10008.5.1.4.1.1.104.2", "Application/PDF", true},
                          Case{"1.2.840.10008.5.1.4.1.1.104.2", "x\\pdf", true},
                          Case{"1.2.840.10008.5.1.4.1.1.104.2", "application/pdfa", true},
                          Case{"1.2.840.10008.5.1.4.1.1.104.2", "text/xml", false},
                          Case{"1.2.840.10008.5.1.4.1.1.104.2", "pdf", false},
                          Case{"1.2.840.10008.5.1.4.1.1.7", nullptr, false},
                          Case{"1.2.840.10008.5.1.4.1.1.104.1", nullptr, true, true},
                          Case{"1.2.840.10008.5.1.4.1.1.7", nullptr, false, true}}) {
        SCOPED_TRACE(c.mime != nullptr ? c.mime : c.sopClass);
        SCOPED_TRACE(c.unknownVR ? "UN" : "UI");
        DcmDataset ds;
        if (c.unknownVR) {
            std::string value = c.sopClass;
            // DICOM values have an even length and UIDs are padded with a NUL. The class ending in
            // 104.1 has 29 characters, so 30 bytes are stored, and the comparison has to cope with
            // the extra byte.
            if (value.size() % 2 != 0) value.push_back('\0');
            // Built by hand because putAndInsertString would give the element its dictionary VR,
            // UI. Once the insert below succeeds, the data set owns the element and deletes it.
            auto* element = new DcmOtherByteOtherWord(DcmTag(DCM_SOPClassUID, EVR_UN));
            ASSERT_TRUE(element->putUint8Array(reinterpret_cast<const Uint8*>(value.data()), value.size()).good());
            ASSERT_TRUE(ds.insert(element, true).good());
        } else {
            ASSERT_TRUE(ds.putAndInsertString(DCM_SOPClassUID, c.sopClass).good());
        }
        if (c.mime != nullptr) {
            ASSERT_TRUE(ds.putAndInsertString(DCM_MIMETypeOfEncapsulatedDocument, c.mime).good());
        }
        EXPECT_EQ(quarncom::isEncapsulatedPDF(ds).value(), c.pdf);
    }
    // With no SOP Class the question has no answer, so the result is an error and not false.
    DcmDataset none;
    EXPECT_THAT(quarncom::isEncapsulatedPDF(none), HasError(Code::NotFound, "tag not found"));
    EXPECT_THAT(quarncom::extractEncapsulatedDocument(none), HasError(Code::NotFound, "tag not found"));

    const Uint8 pdf[] = {'%', 'P', 'D', 'F', '-', '1', '.', '4'};
    // The data set still has no SOP Class, so this also shows that extraction needs only the
    // document element. The eight bytes are already an even length, so no padding can appear in
    // the result.
    ASSERT_TRUE(none.putAndInsertUint8Array(DCM_EncapsulatedDocument, pdf, sizeof pdf).good());
    const auto document = quarncom::extractEncapsulatedDocument(none);
    ASSERT_THAT(document, IsOk());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(document->data()), document->size()), "%PDF-1.4");
}

TEST(RewriteTest, DerivationTagsAfterALossyReEncoding) {
    DcmDataset ds;
    DcmItem* item = nullptr;
    ASSERT_TRUE(ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.new").good());
    // Item number -2 appends a new item, creating the sequence if need be. Both sequences
    // therefore exist before the clean-up, and their absence afterwards proves that it removed
    // them.
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_SourceImageSequence, item, -2).good());
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_DerivationCodeSequence, item, -2).good());
    quarncom::changeDerivationTags(ds, "1.2.3.old");
    EXPECT_FALSE(ds.tagExists(DCM_SourceImageSequence));
    EXPECT_FALSE(ds.tagExists(DCM_DerivationCodeSequence));
    // The UID passed in replaces the one the data set held: "1.2.3.new" becomes "1.2.3.old".
    EXPECT_EQ(text(ds, DCM_SOPInstanceUID), "1.2.3.old");
    EXPECT_EQ(text(ds, DCM_ConversionType), "WSD");
    // Absent sequences are fine; an empty UID keeps the data set's own.
    quarncom::changeDerivationTags(ds, "");
    EXPECT_EQ(text(ds, DCM_SOPInstanceUID), "1.2.3.old");
}

TEST(RewriteTest, PhotometricInterpretationRepair) {
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = Level::Warn;
    struct Case {
        // The loop dereferences this without a check, so every row must set it. The case without
        // Samples per Pixel is run separately after the loop.
        std::optional<Uint16> samples;
        const char* before; // nullptr: absent
        const char* after;
        bool logged;
    };
    // One sample defaults to MONOCHROME2 and three to RGB. Four samples have no default here, so
    // the tag stays absent and nothing is logged; a value already present is kept, also silently.
    for (const Case& c : {Case{1, nullptr, "MONOCHROME2", true}, Case{3, nullptr, "RGB", true},
                          Case{4, nullptr, "<absent>", false}, Case{1, "PALETTE COLOR", "PALETTE COLOR", false}}) {
        SCOPED_TRACE(c.after);
        // The capture spans the whole loop, so it is emptied for each row; otherwise the warning
        // from the first row would spoil the count of one in the second.
        capture.sink().clear();
        DcmDataset ds;
        ASSERT_TRUE(ds.putAndInsertUint16(DCM_SamplesPerPixel, *c.samples).good());
        if (c.before != nullptr) {
            ASSERT_TRUE(ds.putAndInsertString(DCM_PhotometricInterpretation, c.before).good());
        }
        quarncom::internal::repairPhotometricInterpretation(ds);
        // For the row with four samples this compares with the "<absent>" that text() returns for
        // a missing tag.
        EXPECT_EQ(text(ds, DCM_PhotometricInterpretation), c.after);
        const auto records = capture.records();
        if (c.logged) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, std::string("No PhotometricInterpretation found, defaulting to ") + c.after);
            EXPECT_EQ(records[0].level, Level::Warn);
            EXPECT_EQ(records[0].topic, Topic::DICOM);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
    DcmDataset neither;
    // A try block instead of EXPECT_THROW, because the code and message of the exception are
    // checked as well as its type. ADD_FAILURE is reached only if the call returns normally.
    try {
        quarncom::internal::repairPhotometricInterpretation(neither);
        ADD_FAILURE() << "no Samples per Pixel must throw";
    } catch (const quarn::Error& e) {
        EXPECT_THAT(e, HasError(Code::NotFound, "tag not found"));
    }
}

TEST(RewriteTest, CharacterSetToUtf8OrKeptWhenTheToolkitCannot) {
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = Level::Warn;
    DcmDataset latin1;
    ASSERT_TRUE(latin1.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100").good());
    // In ISO 8859-1 each of the two umlauts is a single byte. In UTF-8 each takes two, so DC
    // becomes C3 9C and D6 becomes C3 96 in the expected name below.
    ASSERT_TRUE(latin1.putAndInsertString(DCM_PatientName, "M\xdcLLER^J\xd6RG").good());
    quarncom::internal::commonProcessing(latin1);
    EXPECT_EQ(text(latin1, DCM_SpecificCharacterSet), "ISO_IR 192");
    EXPECT_EQ(text(latin1, DCM_PatientName), "M\xc3\x9cLLER^J\xc3\x96RG");
    EXPECT_TRUE(capture.records().empty());

    // ISO 2022 IR 87 (Japanese kanji) is beyond the C library's iconv.
    const std::string kanji = "\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
    DcmDataset japanese;
    // The backslash separates values, so the first character set is empty, meaning the default
    // repertoire, and ISO 2022 IR 87 is the second, reached through escape sequences in the text.
    ASSERT_TRUE(japanese.putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 87").good());
    ASSERT_TRUE(japanese.putAndInsertString(DCM_PatientName, kanji.c_str()).good());
    ASSERT_TRUE(japanese.putAndInsertString(DCM_StudyDescription, "CT HEAD").good());
    // A failed conversion is not an error for the caller. The name and the declared character set
    // must both stay as they were, since changing only one would make the text unreadable, and a
    // single warning tells of it.
    EXPECT_NO_THROW(quarncom::internal::commonProcessing(japanese));
    EXPECT_EQ(text(japanese, DCM_SpecificCharacterSet), "\\ISO 2022 IR 87");
    EXPECT_EQ(text(japanese, DCM_PatientName), kanji);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].topic, Topic::DICOM);
    EXPECT_THAT(records[0].message, HasSubstr("Failed to convert character set to UTF-8, keeping the original"));
}

/// A small image loaded from a file made by pydicom, and a working folder.
class WriteTest : public ::testing::Test {
protected:
    // Makes a 32 by 32 image with Python, loads it and keeps a copy for the test. A failed ASSERT
    // here makes GoogleTest skip the test body, so the tests can rely on a loaded file.
    void SetUp() override {
        const auto made = quarncom::test::python(
            quarncom::test::kPrelude + "save(image(8, rows=32, cols=32), sys.argv[1])", {(tmp.path() / "in.dcm").string()});
        ASSERT_EQ(made.status, 0) << made.out;
        std::filesystem::create_directory(work);
        auto loaded = quarncom::loadFile(quarn::file::Path((tmp.path() / "in.dcm").string()));
        ASSERT_THAT(loaded, IsOk());
        // Copies the loaded file into the fixture, because the load result ends with this
        // function.
        file = **loaded;
        quarncom::init();
    }
    void TearDown() override { quarncom::deinit(); }
    // The save builds its output in the work folder before it reaches the destination, so an empty
    // folder afterwards means that no temporary file was left, on success or on failure.
    bool workEmpty() const { return std::filesystem::is_empty(work); }

    // Must stay ahead of the two paths below: members are initialised in declaration order, and
    // both paths are built from tmp.path().
    quarn::test::TempFolder tmp;
    std::filesystem::path work = tmp.path() / "work";
    std::filesystem::path out = tmp.path() / "out.dcm";
    DcmFileFormat file;
};

TEST_F(WriteTest, WritesTheTransferSyntaxAndReplacesTheDestination) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::DICOM, true);
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the save has to replace it.
    std::ofstream(out) << "old";
    DJ_RPLossy q99(99);
    // The JPEG representation has to exist before the save: writeDICOM is asked for this syntax
    // but does not encode, as the JPEG-LS failure in the next test shows.
    ASSERT_TRUE(file.getDataset()->chooseRepresentation(EXS_JPEGProcess1, &q99).good());
    // The encoder gave the instance a new UID; the clean-up restores it, and the
    // save brings the meta header up to date.
    quarncom::changeDerivationTags(*file.getDataset(), "1.2.3.4.5.6");
    quarncom::internal::writeDICOM(file, EXS_JPEGProcess1, quarn::file::Path(work.string()),
                                   quarn::file::Path(out.string()));
    EXPECT_TRUE(workEmpty());
    // The result is checked with dcmdump on the file itself, so the assertions cover what reached
    // the disk and not the state of the object in memory.
    const auto dump = quarncom::test::run("dcmdump " + quarncom::test::quote(out.string()));
    EXPECT_EQ(dump.status, 0) << dump.out;
    EXPECT_THAT(dump.out, HasSubstr("(0002,0010) UI =JPEGBaseline"));
    // The meta header must carry the same instance UID as the data set, checked on the next line.
    // It would differ if the save kept the meta header from before the UID was restored.
    EXPECT_THAT(dump.out, HasSubstr("(0002,0003) UI [1.2.3.4.5.6]"));
    EXPECT_THAT(dump.out, HasSubstr("(0008,0018) UI [1.2.3.4.5.6]"));
    EXPECT_THAT(dump.out, HasSubstr("(0008,0064) CS [WSD]"));
    EXPECT_THAT(dump.out, Not(HasSubstr("SourceImageSequence")));
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].message, "Saving DICOM file with transfer syntax EXS_JPEGProcess1 to " + out.string());
    EXPECT_EQ(records[0].topic, Topic::DICOM);
    // The message was switched on by its topic and not by a severity, so its record has no level.
    EXPECT_EQ(records[0].level, std::nullopt);
}

TEST_F(WriteTest, FailureLeavesNoPartialOutput) {
    // The toolkit writes the file up to the pixel data, then fails: there is no
    // JPEG-LS representation of it.
    std::ofstream(out) << "old";
    EXPECT_THROW(quarncom::internal::writeDICOM(file, EXS_JPEGLSLossless, quarn::file::Path(work.string()),
                                                quarn::file::Path(out.string())),
                 quarn::Error);
    // The old file survives because the destination is replaced only by the final rename, which a
    // failed write never gets to.
    EXPECT_EQ(readFile(out), "old");
    EXPECT_TRUE(workEmpty());
    // A destination that cannot be reached: the rename fails.
    const auto unreachable = tmp.path() / "missing" / "out.dcm";
    // Explicit little endian can be written from the loaded image, so this time the temporary file
    // is complete when the failure comes. It must be removed all the same.
    EXPECT_THROW(quarncom::internal::writeDICOM(file, EXS_LittleEndianExplicit, quarn::file::Path(work.string()),
                                                quarn::file::Path(unreachable.string())),
                 quarn::Error);
    EXPECT_FALSE(std::filesystem::exists(unreachable));
    EXPECT_TRUE(workEmpty());
}

// The group lengths are recalculated only where the data set holds some (the
// toolkit's recalculation re-measures every sequence on each level above it):
// the bytes written are those of the toolkit's save with recalculation, with
// and without group lengths, sequences nested or not, in either VR encoding.
TEST_F(WriteTest, TheBytesAreThoseOfTheSaveThatRecalculatesGroupLengths) {
    /// Five nested levels, a Study Description before each sequence; with
    /// `groupLengths`, a stale (0008,0000) in the data set and in every item.
    const auto nest = [](DcmDataset& dataset, bool groupLengths) {
        DcmItem* level = &dataset;
        for (int d = 0; d < 5; ++d) {
            if (groupLengths) {
                ASSERT_TRUE(level->putAndInsertUint32(DcmTagKey(0x0008, 0x0000), 1).good());
            }
            ASSERT_TRUE(level->putAndInsertString(DCM_StudyDescription, "level").good());
            DcmItem* next = nullptr;
            // This sequence is itself in group 0008, so each group length includes all the levels
            // below it. A wrong length deep inside would therefore show at every level above.
            ASSERT_TRUE(level->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, next, -2).good());
            level = next;
        }
        ASSERT_TRUE(level->putAndInsertString(DCM_StudyDescription, "innermost").good());
        if (groupLengths) {
            ASSERT_TRUE(level->putAndInsertUint32(DcmTagKey(0x0008, 0x0000), 1).good());
        }
    };
    const struct {
        const char* name;
        bool nested;
        bool groupLengths;
    } cases[] = {{"plain", false, false}, {"nested", true, false}, {"nested with group lengths", true, true}};
    const auto reference = tmp.path() / "reference.dcm";
    for (const auto& c : cases) {
        for (const E_TransferSyntax syntax : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << DcmXfer(syntax).getXferName());
            // Each round starts from a fresh copy of the fixture's file, so neither the nesting
            // nor an earlier save carries over.
            DcmFileFormat ours(file);
            if (c.nested) nest(*ours.getDataset(), c.groupLengths);
            // Copied before the save, since saving can update group lengths and the meta header in
            // the object. Both saves thus start from the same state, stale lengths included.
            DcmFileFormat theirs(ours);
            quarncom::internal::writeDICOM(ours, syntax, quarn::file::Path(work.string()),
                                           quarn::file::Path(out.string()));
            // The reference is the toolkit's own save: sequences of undefined length, group
            // lengths recalculated, padding unchanged and the meta header updated.
            ASSERT_TRUE(theirs
                            .saveFile(reference.c_str(), syntax, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, 0, 0,
                                      EWM_updateMeta)
                            .good());
            EXPECT_EQ(readFile(out), readFile(reference));
            if (c.groupLengths) {
                auto written = quarncom::loadFile(quarn::file::Path(out.string()));
                ASSERT_THAT(written, IsOk());
                Uint32 length = 0;
                EXPECT_TRUE((*written)->getDataset()->findAndGetUint32(DcmTagKey(0x0008, 0x0000), length).good());
                // Equal bytes alone would not show that the stale value was corrected. The planted
                // length was 1, and the group holds far more than one byte, so a larger number
                // proves the recalculation.
                EXPECT_GT(length, 1u);
            }
        }
    }
}

TEST_F(WriteTest, DicomClassLoadsChangesAndWrites) {
    quarncom::Dicom dicom;
    // The failed load comes first on purpose: the same object must still be able to load a good
    // file afterwards.
    EXPECT_THAT(dicom.load((tmp.path() / "missing.dcm").string()), HasError(Code::DcmtkLib));
    ASSERT_THAT(dicom.load((tmp.path() / "in.dcm").string()), IsOk());
    // Tags can be given by keyword or, as on the next line, as "group,element" in hexadecimal. An
    // unknown keyword is reported as an error, and the later conversion and write still succeed.
    EXPECT_THAT(dicom.setTag("PatientID", "NEW-ID"), IsOk());
    EXPECT_THAT(dicom.setTag("0010,0030", "19700101"), IsOk());
    EXPECT_THAT(dicom.setTag("NoSuchAttribute", "x"), HasError(Code::DcmtkLib));
    EXPECT_THAT(dicom.convertToUTF8(), IsOk());
    ASSERT_THAT(dicom.write(out.string()), IsOk());
    const auto dump = quarncom::test::run("dcmdump " + quarncom::test::quote(out.string()));
    EXPECT_THAT(dump.out, HasSubstr("(0010,0020) LO [NEW-ID]"));
    EXPECT_THAT(dump.out, HasSubstr("(0010,0030) DA [19700101]"));
    EXPECT_THAT(dump.out, HasSubstr("(0008,0005) CS [ISO_IR 192]"));
}

} // namespace
