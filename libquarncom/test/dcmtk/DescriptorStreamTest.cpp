// The streams over an open file give the toolkit the file's bytes in whatever
// mix of reads, skips and putbacks it makes: small reads come from a window read
// ahead, long ones from the file, and neither may show a byte out of place.

#include "libquarncom/dcmtk/descriptorStream.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using quarncom::DescriptorInputStream;
using quarncom::DescriptorProducer;

constexpr offile_off_t window = DescriptorProducer::bufferBytes;

std::string fileBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(11);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::shared_ptr<const quarn::io::Fd> written(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return std::make_shared<const quarn::io::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(DescriptorStreamTest, EveryMixOfReadsSkipsAndPutbacksGivesTheFilesBytes) {
    quarn::test::TempFolder tmp;
    const std::string bytes = fileBytes(static_cast<std::size_t>(5 * window + 123));
    const auto fd = written((tmp.path() / "file").native(), bytes);
    ASSERT_TRUE(fd && fd->valid());
    const auto size = static_cast<offile_off_t>(bytes.size());
    // Reads of a few bytes (element headers), of up to a window and of more,
    // skips within and past a window, putbacks to a mark before the window, from
    // the start and from an offset, to the end of the file and past it.
    for (const offile_off_t start : {offile_off_t{0}, offile_off_t{132}, window - 3}) {
        SCOPED_TRACE(start);
        std::mt19937 random(static_cast<unsigned>(start) + 1);
        std::unique_ptr<DescriptorInputStream> in;
        offile_off_t at = size;
        offile_off_t mark = -1;
        std::vector<char> buffer(static_cast<std::size_t>(3 * window));
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE(step);
            if (at >= size && mark < 0) {
                // Through to the end: a new stream from the start.
                in = std::make_unique<DescriptorInputStream>(fd, start);
                ASSERT_TRUE(in->good());
                at = start;
            }
            const unsigned kind = random() % 10;
            if (kind < 5 || kind == 9) {
                const offile_off_t lengths[] = {1, 2, 4, 6, 8, 12, window - 1, window, window + 1, 2 * window + 5};
                const offile_off_t want = kind == 9 ? lengths[6 + random() % 4] : lengths[random() % 6];
                const offile_off_t got = in->read(buffer.data(), want);
                ASSERT_EQ(got, std::min(want, size - at));
                ASSERT_EQ(std::string(buffer.data(), static_cast<std::size_t>(got)),
                          bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(got)));
                at += got;
            } else if (kind < 7) {
                const auto below = [&](unsigned n) { return static_cast<offile_off_t>(random() % n); };
                const offile_off_t want = random() % 2 == 0 ? below(100) : window + below(3000);
                const offile_off_t skipped = in->skip(want);
                ASSERT_EQ(skipped, std::min(want, size - at));
                at += skipped;
            } else if (kind == 7) {
                in->mark();
                mark = at;
            } else if (mark >= 0) {
                in->putback();
                at = mark;
                mark = -1;
            }
            ASSERT_EQ(in->tell(), at - start);
            ASSERT_EQ(in->eos(), at >= size);
            ASSERT_EQ(in->avail(), size - at);
            ASSERT_TRUE(in->good());
        }
    }
}

TEST(DescriptorStreamTest, AFileCutShorterAfterTheStreamWasMadeEndsWhereItEnds) {
    quarn::test::TempFolder tmp;
    const std::string path = (tmp.path() / "file").native();
    const std::string bytes = fileBytes(static_cast<std::size_t>(3 * window));
    const auto fd = written(path, bytes);
    ASSERT_TRUE(fd && fd->valid());
    DescriptorInputStream in(fd);
    const offile_off_t kept = window + 10;
    ASSERT_EQ(::truncate(path.c_str(), kept), 0);
    std::string got;
    char piece[7];
    for (offile_off_t n; (n = in.read(piece, sizeof piece)) > 0;) got.append(piece, static_cast<std::size_t>(n));
    // What the file still holds, then the end: no error, as the toolkit's file
    // stream reports a file that ended early.
    EXPECT_EQ(got, bytes.substr(0, static_cast<std::size_t>(kept)));
    EXPECT_TRUE(in.eos());
    EXPECT_TRUE(in.good());
}

} // namespace
