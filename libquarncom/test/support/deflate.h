#pragma once
// Data sets compressed as a deflated transfer syntax holds them: raw deflate
// (no zlib header), the whole stream behind the file meta header.
//
//     const std::string file = metaHeader(n, "1.2.840.10008.1.2.1.99") +
//     deflate(nestedDataSet(n));

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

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

} // namespace quarncom::test
