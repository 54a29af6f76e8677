// Sequences in the file meta header: the toolkit brings the header's group
// lengths up to date on every save in a way that walks each sequence there
// twice per level, so a few dozen levels take longer than any file is given.
// The meta header never needs one; every load refuses a file whose header holds
// one.

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/test/support/nested.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarncom::test::Encoding;
using quarncom::test::Kind;
using quarncom::test::Nesting;
using ::testing::AllOf;
using ::testing::HasSubstr;

class MetaHeaderTest : public ::testing::Test {
protected:
    quarn::file::Path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = folder_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return quarn::file::Path(path);
    }

    quarn::test::TempFolder folder_;
};

struct MetaSequence {
    const char* name;
    std::size_t levels;
    bool undefinedLengths;
    /// The meta header in implicit VR (its sequences then have the dictionary's
    /// VR, none for these tags: the toolkit reads them as sequences only when
    /// their length is undefined).
    bool implicit;
    Kind kind;
};

const MetaSequence kMetaSequences[] = {
    {"explicit, 1 level, undefined lengths", 1, true, false, Kind::Sequence},
    {"explicit, 1 level, defined lengths", 1, false, false, Kind::Sequence},
    {"explicit, 3 levels, undefined lengths", 3, true, false, Kind::Sequence},
    {"explicit, 3 levels, defined lengths", 3, false, false, Kind::Sequence},
    {"implicit, 1 level, undefined lengths", 1, true, true, Kind::Sequence},
    {"implicit, 3 levels, undefined lengths", 3, true, true, Kind::Sequence},
    {"explicit UN of undefined length, 3 levels", 3, true, false, Kind::Unknown},
};

/// (0002,0111) nested as `form` says, (0002,0112) innermost, at the end of the
/// meta header of a file whose data set is plain.
Nesting metaNesting(const MetaSequence& form) {
    return {.levels = form.levels,
            .encoding = form.implicit ? Encoding::ImplicitLittle : Encoding::ExplicitLittle,
            .undefinedLengths = form.undefinedLengths,
            .kind = form.kind,
            .group = 0x0002,
            .element = 0x0111,
            .innermostGroup = 0x0002,
            .innermostElement = 0x0112};
}

TEST_F(MetaHeaderTest, EveryLoadRefusesAMetaHeaderHoldingASequenceAndNamesItsByte) {
    const std::string syntax = quarncom::test::syntaxOf(Encoding::ExplicitLittle);
    for (const MetaSequence& form : kMetaSequences) {
        SCOPED_TRACE(form.name);
        const Nesting nesting = metaNesting(form);
        const std::string extra = quarncom::test::nestedLevels(nesting);
        // The sequence starts where the header's standard elements end.
        const std::size_t at = quarncom::test::metaHeader(nesting, syntax, {}, form.implicit).size();
        const auto refused = HasError(Code::InvalidRequest, AllOf(HasSubstr("meta header holds a sequence"),
                                                                  HasSubstr("(at byte " + std::to_string(at) + ")")));
        const auto path = write("meta.dcm", quarncom::test::metaHeader(nesting, syntax, extra, form.implicit) +
                                                quarncom::test::nestedDataSet(Nesting{}));
        EXPECT_THAT(quarncom::checkNesting(path), refused);
        EXPECT_THAT(quarncom::loadFile(path), refused);
        EXPECT_THAT(quarncom::loadFileChecked(path), refused);
        // The meta header names the UID, but it is not read from such a header.
        EXPECT_THAT(quarncom::getSOPInstanceUID(path), refused);
    }
}

TEST_F(MetaHeaderTest, PlainMetaHeadersPassWhateverTheDataSetNests) {
    const std::string syntax = quarncom::test::syntaxOf(Encoding::ExplicitLittle);
    // Sequences in the data set are no concern of the meta header.
    const Nesting nested{.levels = 3};
    EXPECT_THAT(quarncom::checkNesting(write("nested.dcm", quarncom::test::nestedFile(nested))), IsOk());
    for (const bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit VR meta header" : "explicit VR meta header");
        const auto plain = write("plain.dcm", quarncom::test::metaHeader(nested, syntax, {}, implicit) +
                                                  quarncom::test::nestedDataSet(nested));
        EXPECT_THAT(quarncom::checkNesting(plain), IsOk());
        auto uid = quarncom::getSOPInstanceUID(plain);
        ASSERT_TRUE(uid.hasValue()) << uid.error().what();
        EXPECT_EQ(*uid, nested.sopInstance);

        // Private Information (0002,0102): a value of defined length that begins
        // like an item. In Explicit VR its OB is a plain value; in Implicit VR the
        // VR comes from a dictionary, so it may be read as a sequence and is
        // refused as one.
        std::string privateInformation;
        quarncom::test::internal::put16(privateInformation, 0x0002, false);
        quarncom::test::internal::put16(privateInformation, 0x0102, false);
        if (!implicit) {
            privateInformation += "OB";
            quarncom::test::internal::put16(privateInformation, 0, false);
        }
        quarncom::test::internal::put32(privateInformation, 8, false);
        privateInformation += std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF",
                                          8); // bytes that look like an item
        const auto withValue =
            write("private.dcm", quarncom::test::metaHeader(nested, syntax, privateInformation, implicit) +
                                     quarncom::test::nestedDataSet(nested));
        if (implicit) {
            EXPECT_THAT(quarncom::checkNesting(withValue),
                        HasError(Code::InvalidRequest, HasSubstr("File meta header holds a sequence")));
        } else {
            EXPECT_THAT(quarncom::checkNesting(withValue), IsOk());
            EXPECT_TRUE(quarncom::loadFile(withValue).hasValue());
        }
    }
}

} // namespace
