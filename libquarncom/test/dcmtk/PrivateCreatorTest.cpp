// Private creator blocks on files made by pydicom: the search, the reservation,
// and the toolkit's own dump of what was written.

#include "libquarncom/dcmtk/PrivateCreator.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// Has pydicom write one file per arrangement of private elements, then checks what
// findPrivateSpace and reservePrivateSpace make of them. The suite set-up fills a folder that all
// tests share; a test loads its own copy of a case from there, hands the data set to the library
// and may save it under a second name for dcmdump to read back. The files pydicom wrote stay
// unchanged, so the tests do not depend on their order.
constexpr const char* kCreator = "SOLVANE_PRIVATE";

/// One file per case, made in one run of pydicom; each case adds its creator
/// elements to the image with `add(ds)`.
class PrivateCreatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new quarn::test::TempFolder();
        // The script takes sys, Dataset, image and save from the prelude, as it neither imports
        // nor defines them. A new case needs a function and an entry in the list at the end, whose
        // name becomes the file name that load() looks up.
        const auto made = quarncom::test::python(quarncom::test::kPrelude + R"(
import os
from pydicom.sequence import Sequence
out = sys.argv[1]
def case(name, add):
    ds = image(8)
    add(ds)
    save(ds, os.path.join(out, name + ".dcm"))
def none(ds): pass
def foreign10(ds):
    ds.add_new(0x00350010, "LO", "OTHER_VENDOR")
def foreign10_ours11(ds):
    foreign10(ds)
    ds.add_new(0x00350011, "LO", "SOLVANE_PRIVATE")
def gap(ds):
    foreign10(ds)
    ds.add_new(0x00350012, "LO", "SOLVANE_PRIVATE")
def full(ds):
    for e in range(0x10, 0x100):
        ds.add_new(0x00350000 + e, "LO", "VENDOR_%02X" % e)
def padded(ds):
    ds.add_new(0x00350010, "LO", "SOLVANE_PRIVATE ")
def other_case(ds):
    ds.add_new(0x00350010, "LO", "solvane_private")
def nested(ds):
    item = Dataset()
    item.add_new(0x00350010, "LO", "SOLVANE_PRIVATE")
    item.add_new(0x00351001, "LO", "nested value")
    ds.ReferencedImageSequence = Sequence([item])
# Values of odd groups that are no text at the places of creators, as data
# written before creators existed holds them.
def sq12(ds):
    ds.add_new(0x00350012, "SQ", Sequence([Dataset()]))
def sq10_ours11(ds):
    ds.add_new(0x00350010, "SQ", Sequence([Dataset()]))
    ds.add_new(0x00350011, "LO", "SOLVANE_PRIVATE")
def numbers10_11(ds):
    ds.add_new(0x00350010, "US", 5)
    ds.add_new(0x00350011, "FD", 1.5)
def empty_numbers_ours12(ds):
    ds.add_new(0x00350010, "US", None)
    ds.add_new(0x00350011, "FD", None)
    ds.add_new(0x00350012, "LO", "SOLVANE_PRIVATE")
def binary11_12(ds):
    ds.add_new(0x00350011, "OB", b"SOLVANE_PRIVATE ")
    ds.add_new(0x00350012, "UN", b"SOLVANE_PRIVATE ")
def binary10_sq11_ours13(ds):
    ds.add_new(0x00350010, "UN", b"\x01\x02")
    ds.add_new(0x00350011, "SQ", Sequence([Dataset()]))
    ds.add_new(0x00350013, "LO", "SOLVANE_PRIVATE")
def full_no_text(ds):
    for e in range(0x10, 0x100):
        ds.add_new(0x00350000 + e, ["SQ", "US", "FD", "OB", "UN"][e % 5],
                   [Sequence([Dataset()]), None, 2.5, b"\x00\x01", b""][e % 5])
for name, add in [("none", none), ("foreign10", foreign10), ("foreign10_ours11", foreign10_ours11),
                  ("gap", gap), ("full", full), ("padded", padded), ("other_case", other_case),
                  ("nested", nested), ("sq12", sq12), ("sq10_ours11", sq10_ours11),
                  ("numbers10_11", numbers10_11), ("empty_numbers_ours12", empty_numbers_ours12),
                  ("binary11_12", binary11_12), ("binary10_sq11_ours13", binary10_sq11_ours13),
                  ("full_no_text", full_no_text)]:
    case(name, add)
)",
                                                 {folder->path().string()});
        ASSERT_EQ(made.status, 0) << made.out;
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    static std::string file(const std::string& name) { return (folder->path() / (name + ".dcm")).string(); }

    /// Loads a case; the test stops when that fails.
    DcmFileFormat load(const std::string& name) {
        auto loaded = quarncom::loadFile(quarn::file::Path(file(name)));
        // ASSERT cannot be used in a function that returns a value, so a failed load is only
        // recorded here, and the caller goes on with an empty DcmFileFormat.
        EXPECT_THAT(loaded, IsOk());
        return loaded.hasValue() ? DcmFileFormat(**loaded) : DcmFileFormat();
    }

    /// Saves a loaded case beside the others and dumps it with dcmdump.
    std::string saveAndDump(DcmFileFormat& ff, const std::string& name) {
        // The suffix keeps the case's own file as it is, because other tests load it too.
        const std::string out = (folder->path() / (name + "-out.dcm")).string();
        // Explicit VR stores each element's type in the file, so dcmdump can print LO for private
        // elements its dictionary does not know.
        EXPECT_TRUE(ff.saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
        const auto dump = quarncom::test::run("dcmdump " + quarncom::test::quote(out));
        EXPECT_EQ(dump.status, 0) << dump.out;
        return dump.out;
    }

    static inline quarn::test::TempFolder* folder = nullptr;
};

TEST_F(PrivateCreatorTest, SearchResults) {
    struct Case {
        const char* file;
        // The place expected in group 0035: the creator's own when `exists` is true, else the
        // first free one from 0x10 on. In foreign10 the place 0x10 is taken, which gives 0x11 and
        // false.
        Uint16 element;
        bool exists;
    };
    // The creator has 15 characters and an LO value is padded with a space to an even length, so
    // the 16 bytes in binary11_12 are what a real creator element would hold; only the VR tells
    // them apart. In other_case the different spelling counts as a foreign creator, which moves
    // the free place to 0x11.
    for (const Case& c : {Case{"none", 0x10, false}, Case{"foreign10", 0x11, false},
                          Case{"foreign10_ours11", 0x11, true},
                          // Its own block behind a free place: no second one.
                          Case{"gap", 0x12, true},
                          Case{"padded", 0x10, true}, Case{"other_case", 0x11, false},
                          // A creator inside a sequence item owns no block of the data set.
                          Case{"nested", 0x10, false},
                          // An element that is no text (a sequence, numbers, bytes, even
                          // bytes that spell the creator) takes its place without being
                          // a creator: the search goes on past it.
                          Case{"sq12", 0x10, false}, Case{"sq10_ours11", 0x11, true},
                          Case{"numbers10_11", 0x12, false}, Case{"empty_numbers_ours12", 0x12, true},
                          Case{"binary11_12", 0x10, false}, Case{"binary10_sq11_ours13", 0x13, true}}) {
        SCOPED_TRACE(c.file);
        DcmFileFormat ff = load(c.file);
        const auto found = quarncom::findPrivateSpace(*ff.getDataset(), 0x0035, kCreator);
        ASSERT_THAT(found, IsOk());
        EXPECT_EQ(found->first.tagKey, DcmTagKey(0x0035, c.element));
        // The creator comes back as it was asked for, without the trailing space stored in padded,
        // and also when the place is still free.
        EXPECT_EQ(found->first.creator, kCreator);
        EXPECT_EQ(found->second, c.exists);
    }
}

TEST_F(PrivateCreatorTest, ReservationWritesTheCreatorOnlyWhenNew) {
    {
        DcmFileFormat ff = load("foreign10");
        const auto reserved = quarncom::reservePrivateSpace(*ff.getDataset(), 0x0035, kCreator);
        ASSERT_THAT(reserved, IsOk());
        EXPECT_EQ(quarn::toMessage(*reserved), "(0035,0011)");
        // The creator's element number becomes the high byte and the argument the low byte: 0x11
        // and 0x13 give 0x1113.
        EXPECT_EQ(reserved->blockTag(0x13), DcmTagKey(0x0035, 0x1113));
        const std::string dump = saveAndDump(ff, "foreign10");
        EXPECT_THAT(dump, HasSubstr("(0035,0010) LO [OTHER_VENDOR]"));
        EXPECT_THAT(dump, HasSubstr("(0035,0011) LO [SOLVANE_PRIVATE]"));
    }
    {
        DcmFileFormat ff = load("foreign10_ours11");
        // card() counts the data set's own elements, so an equal count afterwards shows that no
        // second creator was added.
        const unsigned long before = ff.getDataset()->card();
        const auto reserved = quarncom::reservePrivateSpace(*ff.getDataset(), 0x0035, kCreator);
        ASSERT_THAT(reserved, IsOk());
        EXPECT_EQ(reserved->tagKey, DcmTagKey(0x0035, 0x0011));
        EXPECT_EQ(ff.getDataset()->card(), before);
    }
    {
        // The nested creator stays where it is; the data set gets its own block.
        DcmFileFormat ff = load("nested");
        const auto reserved = quarncom::reservePrivateSpace(*ff.getDataset(), 0x0035, kCreator);
        ASSERT_THAT(reserved, IsOk());
        EXPECT_EQ(reserved->tagKey, DcmTagKey(0x0035, 0x0010));
        const std::string dump = saveAndDump(ff, "nested");
        // dcmdump starts the line of a data set's element at the margin and indents those of an
        // item. The newline thus matches only the new creator and the two spaces only the nested
        // one; without them a single line could satisfy both checks.
        EXPECT_THAT(dump, HasSubstr("\n(0035,0010) LO [SOLVANE_PRIVATE]"));
        EXPECT_THAT(dump, HasSubstr("  (0035,0010) LO [SOLVANE_PRIVATE]"));
    }
}

TEST_F(PrivateCreatorTest, FullAndEvenGroupsAreRefused) {
    // Other creators stand at all 240 places from 0x10 to 0xFF.
    DcmFileFormat full = load("full");
    EXPECT_THAT(quarncom::findPrivateSpace(*full.getDataset(), 0x0035, kCreator),
                HasError(Code::NotFound,
                         "no available space found for private creator element with group number '0x35'"));
    const unsigned long before = full.getDataset()->card();
    EXPECT_THAT(quarncom::reservePrivateSpace(*full.getDataset(), 0x0035, kCreator), HasError(Code::NotFound));
    // A refused reservation must leave no element behind.
    EXPECT_EQ(full.getDataset()->card(), before);
    // Taken by values that are no text, the group is full all the same.
    DcmFileFormat noText = load("full_no_text");
    // The VR follows from the element number modulo 5, starting with an empty US at 0x10 (16 % 5
    // is 1), so elements without a value take up a place as well.
    EXPECT_THAT(quarncom::findPrivateSpace(*noText.getDataset(), 0x0035, kCreator), HasError(Code::NotFound));

    DcmFileFormat none = load("none");
    // Private groups have odd numbers. The dump below shows that the refusal came before anything
    // was written to group 0034.
    EXPECT_THAT(quarncom::reservePrivateSpace(*none.getDataset(), 0x0034, kCreator),
                HasError(Code::InvalidParam, "group number for private creator element must be odd ('0x34')"));
    EXPECT_THAT(saveAndDump(none, "none"), Not(HasSubstr("(0034,")));
}

} // namespace
