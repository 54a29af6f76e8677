// The bridge over a whole test corpus (made by make-corpus.sh, folder named by
// FERROW_DICOM_CORPUS; skipped without it): every file loads or fails cleanly,
// UIDs match the corpus manifest, and every compressed frame can be taken out.

#include "libquarncom/dcmtk/PrivateCreator.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/DicomFormat.h"
#include "libquarncom/dicom/document.h"
#include "libquarncom/dicom/frames.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using quarn::test::IsOk;

// Reads a tab-separated manifest into a map from relative path to Entry, then takes the listed
// .dcm files outside worklist/ through loading, UID reading, format choice, private-space search
// and frame extraction. SetUp finds the corpus folder in the environment, fills the manifest and
// initialises the library, and TearDown undoes that. An entry marked "valid" must load and must
// not throw, while other files may fail to load or throw quarn::Error.
struct Entry {
    std::string expect;
    std::string sopInstanceUid;
};

/// The manifest's lines by path.
std::map<std::string, Entry> readManifest(const std::filesystem::path& folder) {
    std::map<std::string, Entry> out;
    std::ifstream in(folder / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
        // Cells 0, 1 and 3 are path, expectation and UID. getline yields no cell after a trailing
        // tab, so "a<tab>b<tab>c<tab>" gives three cells and the row is dropped. A repeated path
        // keeps its last row.
        if (cells.size() >= 4) out[cells[0]] = {cells[1], cells[3]};
    }
    return out;
}

class CorpusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* folder = std::getenv("FERROW_DICOM_CORPUS");
        if (folder == nullptr) GTEST_SKIP() << "FERROW_DICOM_CORPUS names no corpus";
        root = folder;
        manifest = readManifest(root);
        // Without this an empty map would let the test pass with no file tried.
        ASSERT_FALSE(manifest.empty());
        quarncom::init();
    }
    void TearDown() override {
        // TearDown runs after a skip too; root is then still empty and init was not reached.
        if (!root.empty()) quarncom::deinit();
    }
    std::filesystem::path root;
    std::map<std::string, Entry> manifest;
};

TEST_F(CorpusTest, EveryFileThroughTheBridge) {
    for (const auto& [path, entry] : manifest) {
        if (!path.ends_with(".dcm") || path.starts_with("worklist/")) continue;
        SCOPED_TRACE(path);
        const quarn::file::Path file((root / path).string());
        auto loaded = quarncom::loadFile(file);
        auto uid = quarncom::getSOPInstanceUID(file);
        if (entry.expect == "valid") {
            ASSERT_THAT(loaded, IsOk());
            ASSERT_THAT(uid, IsOk());
            EXPECT_EQ(*uid, entry.sopInstanceUid);
            EXPECT_EQ(quarncom::getSOPInstanceUID(**loaded).value(), entry.sopInstanceUid);
        }
        if (!loaded.hasValue()) continue;
        DcmDataset& ds = *(*loaded)->getDataset();
        try {
            (void)quarncom::determineDicomFormat(ds);
            (void)quarncom::isEncapsulatedPDF(ds);
            const auto found = quarncom::findPrivateSpace(ds, 0x0035, "SOLVANE_PRIVATE");
            if (path == "dicom/ct_gateway_private_block_0035.dcm") {
                ASSERT_THAT(found, IsOk());
                EXPECT_TRUE(found->second);
            }
            // A video stream is one fragment for all frames: it has no frames of its own.
            const E_TransferSyntax syntax = ds.getCurrentXfer();
            // Relies on the toolkit numbering its MPEG-2, MPEG-4 and HEVC syntaxes without a gap.
            const bool video = syntax >= EXS_MPEG2MainProfileAtMainLevel && syntax <= EXS_HEVCMain10ProfileLevel5_1;
            if (ds.tagExists(DCM_PixelData) && DcmXfer(syntax).isEncapsulated() && !video) {
                const std::uint64_t frames = quarncom::getNumberOfFrames(ds);
                for (std::uint64_t n = 0; n < frames; ++n) {
                    const auto frame = quarncom::extractEncapsulatedFrame(ds, n);
                    EXPECT_FALSE(frame.empty()) << n;
                    if (ds.getCurrentXfer() == EXS_JPEGProcess1 && frame.size() >= 2) {
                        // A JPEG stream opens with the start-of-image marker FF D8, so a frame cut
                        // from the wrong place shows here.
                        EXPECT_EQ(frame[0], 0xFF);
                        EXPECT_EQ(frame[1], 0xD8);
                    }
                }
            }
        } catch (const quarn::Error& e) {
            // The failure is not fatal and the catch sits inside the loop, so the remaining files
            // are still tried.
            if (entry.expect == "valid") ADD_FAILURE() << e.what();
        }
    }
}

} // namespace
