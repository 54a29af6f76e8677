#pragma once
// Data sets compressed as a deflated transfer syntax holds them: raw deflate
// (no zlib header), the whole stream behind the file meta header.
//
//     const std::string file = metaHeader(n, "1.2.840.10008.1.2.1.99") +
//     deflate(nestedDataSet(n));
//
// deflateRuns deflates data sets with values of zeros far larger than a test
// may hold in memory (a gigabyte of them deflates to about a megabyte), in
// milliseconds:
//
//     deflateRuns({{header, 1u << 30}, {trailer, 0}})

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarncom::test {

/// `bytes` compressed with raw deflate.
inline std::string deflate(const std::string& bytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

/// `dataSet` as a deflated transfer syntax carries it: compressed with raw
/// deflate, padded to an even length.
inline std::string deflatedDataSet(const std::string& dataSet) {
    std::string out = deflate(dataSet);
    if (out.size() % 2 != 0) out.push_back('\0');
    return out;
}

namespace internal {

/// Feeds `size` bytes at `data` (zeros where null) to the raw deflate stream
/// `z`, then flushes it as `flush` says, appending what it makes to `out`.
inline void deflateOn(z_stream& z, const char* data, std::size_t size, int flush, std::string& out) {
    static const std::string zeros(64 * 1024, '\0');
    char buffer[64 * 1024];
    do {
        const std::size_t n = data != nullptr ? size : std::min(size, zeros.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data != nullptr ? data : zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        const int step = n == size ? flush : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            EXPECT_NE(::deflate(&z, step), Z_STREAM_ERROR);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
        size -= n;
    } while (size > 0);
}

/// A new raw deflate stream; `afterZeros`: one whose history is 32 KiB of zeros,
/// as it is behind any run of them.
inline void newStream(z_stream& z, bool afterZeros) {
    z = z_stream{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!afterZeros) return;
    const std::string window(32 * 1024, '\0');
    EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size())),
              Z_OK);
}

} // namespace internal

/// The bytes of each run followed by its count of zeros, run after run,
/// compressed with raw deflate. Behind the first 64 KiB of a run of zeros every
/// mebibyte of it compresses to the same bytes (its references reach back into
/// zeros only), so that piece is made once and repeated.
inline std::string deflateRuns(const std::vector<std::pair<std::string, std::uint64_t>>& runs) {
    constexpr std::uint64_t lead = 64 * 1024, piece = 1024 * 1024;
    std::string out, one;
    z_stream z;
    internal::newStream(z, false);
    for (const auto& [bytes, zeros] : runs) {
        internal::deflateOn(z, bytes.data(), bytes.size(), Z_NO_FLUSH, out);
        if (zeros <= lead + piece) {
            internal::deflateOn(z, nullptr, static_cast<std::size_t>(zeros), Z_NO_FLUSH, out);
            continue;
        }
        internal::deflateOn(z, nullptr, lead, Z_SYNC_FLUSH, out);
        deflateEnd(&z);
        if (one.empty()) {
            internal::newStream(z, true);
            internal::deflateOn(z, nullptr, piece, Z_SYNC_FLUSH, one);
            deflateEnd(&z);
        }
        std::uint64_t left = zeros - lead;
        for (; left >= piece; left -= piece) out += one;
        internal::newStream(z, true);
        internal::deflateOn(z, nullptr, static_cast<std::size_t>(left), Z_NO_FLUSH, out);
    }
    internal::deflateOn(z, nullptr, 0, Z_FINISH, out);
    deflateEnd(&z);
    return out;
}

} // namespace quarncom::test
