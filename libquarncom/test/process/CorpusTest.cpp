// The whole test corpus through process in both modes: nothing crashes, an
// instance kept under retain_original is untouched, and under optimize every
// written copy is a DICOM file that dcmdump reads.
//
// The corpus comes from the shared corpus script (FERROW_CORPUS_SCRIPT, by
// default ../shared/testdata/make-corpus.sh beside the repository, as the build
// names it); without it the test is skipped.

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/process.h"
#include "libquarncom/test/process/Fixtures.h"
#include "libquarncom/dicom/Request.h"

#include "quarnLib/error/Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quarncom {
namespace {

namespace fs = std::filesystem;
using quarn::file::Path;
using test::readBytes;
using test::runWords;

fs::path corpusScript() {
    const char* set = std::getenv("FERROW_CORPUS_SCRIPT");
    return set != nullptr ? fs::path(set) : fs::path(FERROW_DEFAULT_CORPUS_SCRIPT);
}

TEST(Corpus, EveryFileThroughProcessInBothModes) {
    if (!fs::exists(corpusScript())) GTEST_SKIP() << "no corpus script at " << corpusScript();
    quarn::test::TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    const auto made = runWords({corpusScript().string(), (tmp / "corpus").string()});
    ASSERT_EQ(made.status, 0) << made.out;

    std::vector<fs::path> files;
    for (const char* folder : {"dicom", "dicom-duplicate-uid", "dicom-invalid"}) {
        for (const auto& entry : fs::directory_iterator(tmp / "corpus" / folder)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 40u);

    int rewritten = 0;
    for (const auto& file : files) {
        const bool valid = file.parent_path().filename() != "dicom-invalid";
        const auto before = readBytes(file);
        // No valid file has a value cut short; the truncated ones do.
        if (auto checked = loadFileChecked(Path(file)); checked.hasValue()) {
            if (valid) {
                EXPECT_FALSE(checked->cutShort.has_value())
                    << file.filename() << ": " << checked->cutShort->describe().std();
            }
            if (file.filename().string().starts_with("truncated_")) {
                EXPECT_TRUE(checked->cutShort.has_value()) << file.filename();
            }
        }
        for (const auto mode : {ProcessingMode::retain_original, ProcessingMode::optimize}) {
            SCOPED_TRACE(file.filename().string() + (mode == ProcessingMode::optimize ? " optimize" : " retain"));
            fs::remove_all(tmp / "work");
            fs::create_directory(tmp / "work");
            const auto output = tmp / "out.dcm";
            fs::remove(output);
            processing::Request request;
            request.inputPath = Path(file);
            request.mode = mode;
            request.outputPath = Path(output);
            request.tempDir = Path(tmp / "work");
            std::optional<bool> result;
            std::string failure;
            try {
                result = process(request);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_EQ(readBytes(file), before) << "the input is never changed";
            if (valid) {
                EXPECT_TRUE(result.has_value()) << failure;
            }
            if (!result) continue;
            EXPECT_EQ(*result, fs::exists(output));
            if (mode == ProcessingMode::retain_original) {
                EXPECT_FALSE(*result);
            }
            if (*result) {
                ++rewritten;
                const auto dumped = runWords({"dcmdump", "-q", output.string()});
                EXPECT_EQ(dumped.status, 0) << dumped.out;
            }
        }
    }
    EXPECT_GT(rewritten, 20);
}

} // namespace
} // namespace quarncom
