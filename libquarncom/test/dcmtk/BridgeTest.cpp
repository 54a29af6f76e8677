// The toolkit bridge: conditions as errors, the tag readers, loading and the SOP
// Instance UID of files made by pydicom.

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/tags.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarncom::test::python;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(DcmtkConditionTest, TextFormShowsModuleAndCodeInHexAndKeepsOneLine) {
    EXPECT_EQ(quarn::toMessage(OFCondition(EC_TagNotFound)), "0001:0002 Tag not found");
    const OFCondition multi = makeOFCondition(0x1234, 0xab, OF_error, "first line\nsecond\nthird");
    EXPECT_EQ(quarn::toMessage(multi), "1234:00ab first line\tsecond\tthird");
}

TEST(DcmtkConditionTest, GoodConditionIsNoErrorAndBadOneIsDcmtkLib) {
    EXPECT_THAT(quarncom::makeDcmtkErr(EC_Normal), IsOk());
    EXPECT_NO_THROW(quarncom::throwIfDcmtkErr(EC_Normal));

    const quarn::Error e = quarncom::makeDcmtkErr(EC_IllegalCall);
    EXPECT_THAT(e, HasError(Code::DcmtkLib, MatchesRegex("0001:00[0-9a-f]{2} .+")));
    EXPECT_EQ(e.location().line(), __LINE__ - 2);
    try {
        quarncom::throwIfDcmtkErr(EC_IllegalCall);
        ADD_FAILURE() << "a bad condition must throw";
    } catch (const quarn::Error& thrown) {
        EXPECT_TRUE(thrown.is(Code::DcmtkLib));
        EXPECT_EQ(thrown.message(), e.message());
    }
}

/// A data set with one element of each kind the readers take.
class TagReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ds.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY").good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "DOE^JOHN ").good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_WindowCenter, "0.5\\0.7").good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_NumberOfFrames, "12").good());
        ASSERT_TRUE(ds.putAndInsertUint16(DCM_Rows, 512).good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_WindowWidth, "").good());
        const Uint8 bytes[] = {1, 2, 3, 4};
        ASSERT_TRUE(ds.putAndInsertUint8Array(DCM_EncapsulatedDocument, bytes, 4).good());
        // An element inside a sequence item is not found from the top level.
        DcmItem* item = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
        ASSERT_TRUE(item->putAndInsertString(DCM_StudyDate, "20240101").good());
    }
    DcmDataset ds;
};

TEST_F(TagReaderTest, ValuesAsTheToolkitStoresThem) {
    EXPECT_EQ(quarncom::getTag<quarncom::VR::CS>(ds, DCM_ImageType).value(), "ORIGINAL\\PRIMARY");
    EXPECT_EQ(quarncom::getTag<quarncom::VR::PN>(ds, DCM_PatientName).value(), "DOE^JOHN");
    EXPECT_EQ(quarncom::getTagLax<quarncom::VR::CS>(ds, DCM_ImageType), "ORIGINAL\\PRIMARY");
    EXPECT_EQ(quarncom::getTagLax<quarncom::VR::DS>(ds, DCM_WindowCenter), 0.5);
    EXPECT_EQ(quarncom::getTag<quarncom::VR::IS>(ds, DCM_NumberOfFrames).value(), 12);
    EXPECT_EQ(quarncom::getTag<quarncom::VR::US>(ds, DCM_Rows).value(), 512);
    const auto bytes = quarncom::getTag<quarncom::VR::OB>(ds, DCM_EncapsulatedDocument).value();
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes.data()[3], 4);
    // Present with an empty value: an empty text.
    EXPECT_EQ(quarncom::getTag<quarncom::VR::DS>(ds, DCM_WindowWidth).hasValue(), false);
    EXPECT_EQ(quarncom::getTag<quarncom::VR::LO>(ds, DCM_WindowWidth).value(), "");
}

TEST_F(TagReaderTest, MissingElementPerReader) {
    // Only in a sequence item: missing at the top level.
    for (const DcmTagKey& tag : {DCM_StudyDate, DCM_AccessionNumber}) {
        SCOPED_TRACE(tag.toString().c_str());
        const auto opt = quarncom::getTagOpt<quarncom::VR::DA>(ds, tag);
        ASSERT_THAT(opt, IsOk());
        EXPECT_FALSE(opt->has_value());
        EXPECT_THAT(quarncom::getTag<quarncom::VR::DA>(ds, tag), HasError(Code::NotFound, "tag not found"));
        EXPECT_EQ(quarncom::getTagOr<quarncom::VR::DA>(ds, tag, "19700101").value(), "19700101");
        EXPECT_EQ(quarncom::getTagLax<quarncom::VR::DA>(ds, tag), std::nullopt);
    }
}

TEST_F(TagReaderTest, ToolkitFailurePerReader) {
    // An empty DS has no value 0: the toolkit fails, which is not "missing".
    const auto line = __LINE__ + 1;
    const auto opt = quarncom::getTagOpt<quarncom::VR::DS>(ds, DCM_WindowWidth);
    EXPECT_THAT(opt, HasError(Code::DcmtkLib));
    EXPECT_EQ(opt.error().location().line(), line);
    EXPECT_THAT(quarncom::getTag<quarncom::VR::DS>(ds, DCM_WindowWidth), HasError(Code::DcmtkLib));
    EXPECT_THAT(quarncom::getTagOr<quarncom::VR::DS>(ds, DCM_WindowWidth, 1.0), HasError(Code::DcmtkLib));
    EXPECT_EQ(quarncom::getTagLax<quarncom::VR::DS>(ds, DCM_WindowWidth), std::nullopt);
}

class LoadTest : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (tmp.path() / name).string(); }
    quarn::test::TempFolder tmp;
};

TEST_F(LoadTest, SopInstanceUidFromMetaHeaderThenDataSet) {
    const std::string script = quarncom::test::kPrelude + R"(
ds = image(8)
ds.SOPInstanceUID = "1.2.826.0.1.9.1"
save(ds, sys.argv[1])
from pydicom import dcmread
f = dcmread(sys.argv[1])
f.file_meta.MediaStorageSOPInstanceUID = "1.2.826.0.1.9.2"
f.save_as(sys.argv[2], write_like_original=True)
del f.file_meta.MediaStorageSOPInstanceUID
f.save_as(sys.argv[3], write_like_original=True)
save(image(8), sys.argv[4], meta=False, syntax=ImplicitVRLittleEndian)
g = image(8)
del g.SOPInstanceUID
save(g, sys.argv[5], meta=False, syntax=ImplicitVRLittleEndian)
)";
    const auto made = python(script, {path("same.dcm"), path("differ.dcm"), path("nometauid.dcm"),
                                      path("raw.dcm"), path("none.dcm")});
    ASSERT_EQ(made.status, 0) << made.out;
    // The dumps show what the files hold.
    EXPECT_THAT(quarncom::test::run("dcmdump " + path("differ.dcm")).out,
                AllOf(HasSubstr("[1.2.826.0.1.9.2]"), HasSubstr("[1.2.826.0.1.9.1]")));

    EXPECT_EQ(quarncom::getSOPInstanceUID(quarn::file::Path(path("same.dcm"))).value(), "1.2.826.0.1.9.1");
    EXPECT_EQ(quarncom::getSOPInstanceUID(quarn::file::Path(path("differ.dcm"))).value(), "1.2.826.0.1.9.2");
    EXPECT_EQ(quarncom::getSOPInstanceUID(quarn::file::Path(path("nometauid.dcm"))).value(), "1.2.826.0.1.9.1");
    EXPECT_EQ(quarncom::getSOPInstanceUID(quarn::file::Path(path("raw.dcm"))).value(), "1.2.3.4.5.6");
    EXPECT_THAT(quarncom::getSOPInstanceUID(quarn::file::Path(path("none.dcm"))),
                HasError(Code::NotFound, "tag not found"));

    // The same from loaded files.
    for (const auto& [name, uid] : {std::pair{"differ.dcm", "1.2.826.0.1.9.2"}, std::pair{"nometauid.dcm", "1.2.826.0.1.9.1"},
                                    std::pair{"raw.dcm", "1.2.3.4.5.6"}}) {
        SCOPED_TRACE(name);
        auto file = quarncom::loadFile(quarn::file::Path(path(name)));
        ASSERT_THAT(file, IsOk());
        EXPECT_EQ(quarncom::getSOPInstanceUID(**file).value(), uid);
    }
}

// The toolkit removes white space anywhere in a UID as it reads one; the reader
// gives the bytes the file holds, less their padding, so that a UID with white
// space inside is never taken for another instance's.
TEST_F(LoadTest, SopInstanceUidIsTheValueAsStored) {
    const struct {
        const char* name;
        std::string stored;
        std::string read;
    } cases[] = {{"crlf", "1.2.840.99.3\r\n4", "1.2.840.99.3\r\n4"},
                 {"tab", "1.2.840.99.3\t4", "1.2.840.99.3\t4"},
                 {"inner", "1.2.840.99.3 4", "1.2.840.99.3 4"},
                 {"leading", " 1.2.840.99.34", " 1.2.840.99.34"},
                 {"two-trailing", "1.2.840.99.34  ", "1.2.840.99.34 "},
                 {"space-padded", "1.2.840.99.345 ", "1.2.840.99.345"},
                 {"nul-padded", "1.2.840.99.3456", "1.2.840.99.3456"},
                 {"clean", "1.2.840.99.34", "1.2.840.99.34"}};
    std::vector<std::string> args;
    for (const auto& c : cases) {
        args.push_back(path((std::string(c.name) + ".dcm").c_str()));
        args.push_back(path((std::string(c.name) + ".raw").c_str()));
        args.push_back(c.stored);
    }
    // pydicom strips blanks around a UID: it writes one of the same length with
    // "#" for white space (padded to an even length with NUL), whose bytes are
    // then put back as they were meant.
    const auto made = python(quarncom::test::kPrelude + R"(
import warnings
warnings.simplefilter("ignore")
for meta, raw, uid in zip(sys.argv[1::3], sys.argv[2::3], sys.argv[3::3]):
    marked = "".join("#" if c.isspace() else c for c in uid)
    for path, with_meta in ((meta, True), (raw, False)):
        ds = image(8)
        ds.SOPInstanceUID = marked
        save(ds, path, meta=with_meta, syntax=ExplicitVRLittleEndian if with_meta else ImplicitVRLittleEndian)
    for path in (meta, raw):
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data.replace(marked.encode(), uid.encode()))
)",
                             args);
    ASSERT_EQ(made.status, 0) << made.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* kind : {".dcm", ".raw"}) {
            const quarn::file::Path file(path((std::string(c.name) + kind).c_str()));
            EXPECT_EQ(quarncom::getSOPInstanceUID(file).value(), c.read) << kind;
        }
    }
    // A loaded file's UID is still the toolkit's corrected one.
    auto loaded = quarncom::loadFile(quarn::file::Path(path("crlf.raw")));
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(quarncom::getSOPInstanceUID(**loaded).value(), "1.2.840.99.34");
}

// Through a descriptor, the UID is that of the file open, whatever took its name.
TEST_F(LoadTest, SopInstanceUidOfAnOpenFile) {
    const auto made = python(quarncom::test::kPrelude + R"(
for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):
    ds = image(8)
    ds.SOPInstanceUID = uid
    dcm = path.endswith(".dcm")
    save(ds, path, meta=dcm, syntax=ExplicitVRLittleEndian if dcm else ImplicitVRLittleEndian)
)",
                             {path("first.dcm"), "1.2.826.0.1.9.1", path("b.dcm"), "1.2.826.0.1.9.2", path("c.raw"),
                              "1.2.826.0.1.9.3"});
    ASSERT_EQ(made.status, 0) << made.out;
    for (const char* other : {"b.dcm", "c.raw"}) {
        SCOPED_TRACE(other);
        std::filesystem::copy_file(path("first.dcm"), path("a.dcm"), std::filesystem::copy_options::overwrite_existing);
        const int fd = ::open(path("a.dcm").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::filesystem::copy_file(path(other), path("taken"));
        std::filesystem::rename(path("taken"), path("a.dcm"));
        EXPECT_EQ(quarncom::getSOPInstanceUID(fd).value(), "1.2.826.0.1.9.1");
        ::close(fd);
    }
    const int fd = ::open(path("c.raw").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::filesystem::remove(path("c.raw"));
    // Read by position: the caller's offset stays where it was.
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    EXPECT_EQ(quarncom::getSOPInstanceUID(fd).value(), "1.2.826.0.1.9.3");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ::close(fd);
}

// A read that the system fails is no verdict on the file: its error is the
// system's, whatever the toolkit made of it; bytes that hold no UID stay the
// toolkit's (or NotFound).
TEST_F(LoadTest, SopInstanceUidReadsThatTheSystemFailsGiveTheSystemsError) {
    const auto made = python(quarncom::test::kPrelude + "ds = image(8)\nds.SOPInstanceUID = '1.2.826.0.1.9.7'\n"
                                                        "save(ds, sys.argv[1], meta=False)",
                             {path("plain.raw")});
    ASSERT_EQ(made.status, 0) << made.out;
    {
        // Open, but not for reading: every read fails with EBADF.
        const int fd = ::open(path("plain.raw").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto read = quarncom::getSOPInstanceUID(fd);
        ::close(fd);
        ASSERT_FALSE(read.hasValue());
        EXPECT_EQ(read.error().code(), quarn::error::systemCode(EBADF)) << read.error().what();
        EXPECT_TRUE(quarn::error::isSystemFailure(read.error().code()));
    }
    {
        const auto read = quarncom::getSOPInstanceUID(-1);
        ASSERT_FALSE(read.hasValue());
        EXPECT_TRUE(quarn::error::isSystemFailure(read.error().code())) << read.error().what();
    }
    std::ofstream(path("noise.raw"), std::ios::binary) << std::string(4000, '\x7f');
    const int fd = ::open(path("noise.raw").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = quarncom::getSOPInstanceUID(fd);
    ::close(fd);
    ASSERT_FALSE(read.hasValue());
    EXPECT_FALSE(quarn::error::isSystemFailure(read.error().code())) << read.error().what();
}

TEST_F(LoadTest, MissingFileIsDcmtkLibWithModuleAndCode) {
    const quarn::file::Path missing(path("missing.dcm"));
    const auto loaded = quarncom::loadFile(missing);
    EXPECT_THAT(loaded, HasError(Code::DcmtkLib, MatchesRegex("0001:[0-9a-f]{4} .+")));
    EXPECT_THAT(quarncom::getSOPInstanceUID(missing), HasError(Code::DcmtkLib, MatchesRegex("0001:[0-9a-f]{4} .+")));
}

TEST_F(LoadTest, LargeValuesStayInTheFileUntilUsed) {
    const auto made = python(quarncom::test::kPrelude + "save(image(16, rows=256, cols=256), sys.argv[1])",
                             {path("big.dcm")});
    ASSERT_EQ(made.status, 0) << made.out;
    auto file = quarncom::loadFile(quarn::file::Path(path("big.dcm")));
    ASSERT_THAT(file, IsOk());
    DcmElement* pixels = nullptr;
    ASSERT_TRUE((*file)->getDataset()->findAndGetElement(DCM_PixelData, pixels).good());
    EXPECT_FALSE(pixels->valueLoaded());
    // Once used, the value is read from the file loaded, which the loaded object
    // keeps open: also once its name is gone.
    std::filesystem::remove(path("big.dcm"));
    EXPECT_TRUE(pixels->loadAllDataIntoMemory().good());
    EXPECT_TRUE(pixels->valueLoaded());
    EXPECT_EQ(pixels->getLength(), 256u * 256u * 2u);
}

/// Files for the toolkit's set-up.
class InitTest : public LoadTest {
protected:
    /// Pixel Data (16 KiB, so left in the file by the load) cut short by 100 bytes.
    void makeTruncated() {
        const auto made = python(quarncom::test::kPrelude + R"(
save(image(8, rows=128, cols=128), sys.argv[1])
data = open(sys.argv[1], "rb").read()
open(sys.argv[1], "wb").write(data[:-100])
)",
                                 {path("cut.dcm")});
        ASSERT_EQ(made.status, 0) << made.out;
    }
};

TEST_F(InitTest, TruncatedFileLoadsOnlyAfterInit) {
    makeTruncated();
    const quarn::file::Path cut(path("cut.dcm"));
    EXPECT_THAT(quarncom::loadFile(cut), HasError(Code::DcmtkLib));
    quarncom::init();
    EXPECT_THAT(quarncom::loadFile(cut), IsOk());
    quarncom::deinit();
    EXPECT_THAT(quarncom::loadFile(cut), HasError(Code::DcmtkLib));
    // A second set-up after a tear-down works as the first.
    quarncom::init();
    EXPECT_THAT(quarncom::loadFile(cut), IsOk());
    quarncom::deinit();
}

TEST_F(InitTest, CodecsRegisteredByInit) {
    const auto made = python(quarncom::test::kPrelude + "save(image(8, rows=16, cols=16), sys.argv[1])", {path("plain.dcm")});
    ASSERT_EQ(made.status, 0) << made.out;
    auto file = quarncom::loadFile(quarn::file::Path(path("plain.dcm")));
    ASSERT_THAT(file, IsOk());
    DcmDataset& ds = *(*file)->getDataset();
    DJ_RPLossy q99(99);
    EXPECT_FALSE(ds.chooseRepresentation(EXS_JPEGProcess1, &q99).good());
    quarncom::init();
    EXPECT_TRUE(ds.chooseRepresentation(EXS_JPEGProcess1, &q99).good());
    EXPECT_TRUE(ds.chooseRepresentation(EXS_JPEGLSLossless, nullptr).good());
    EXPECT_TRUE(ds.chooseRepresentation(EXS_RLELossless, nullptr).good());
    EXPECT_TRUE(ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    quarncom::deinit();
}

} // namespace
