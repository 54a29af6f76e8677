#include "quarnLib/error/Error.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/typeName.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// Types named in texts that live elsewhere. The library's own are used where their
// header exists; otherwise an empty stand-in of the same name is enough for a name.
#if __has_include("quarnLib/file/Path.h")
#include "quarnLib/file/Path.h"
#else
namespace quarn::file {
class Path {};
} // namespace quarn::file
#endif
#if __has_include("quarnLib/util/Size.h")
#include "quarnLib/util/Size.h"
#else
namespace quarn::util {
class Size {};
} // namespace quarn::util
#endif
#if __has_include("quarnLib/net/http/URI.h")
#include "quarnLib/net/http/URI.h"
#else
namespace quarn::net::http {
class URI {};
} // namespace quarn::net::http
#endif

// These belong to the product and DICOM libraries, which this program does not link.
namespace edge::hl7 {
class Message {};
} // namespace edge::hl7
namespace edge::service {
enum class DownlinkMode { Off };
} // namespace edge::service
namespace quarncom {
enum ProcessingMode { None };
} // namespace quarncom

// Names that the clean-up must not take for the standard library's or ours.
namespace fakestd {
struct Thing {};
} // namespace fakestd
namespace api_V2 {
struct Thing {};
} // namespace api_V2
namespace typename_test {
template <long N>
struct LongArg {};
template <class... T>
struct List {};
} // namespace typename_test

namespace {

struct Row {
    quarn::string::Str full, shortForm;
    const char* expectedFull;
    const char* expectedShort;
};

template <class T>
Row row(const char* expectedFull, const char* expectedShort) {
    return {quarn::util::typeName<T, false>(), quarn::util::typeName<T, true>(), expectedFull, expectedShort};
}

TEST(TypeName, NamesOfTheSystemsTypes) {
    const Row rows[] = {
        row<unsigned short>("unsigned short", "unsigned short"),
        row<unsigned int>("unsigned int", "unsigned int"),
        row<std::uint64_t>("unsigned __int64", "unsigned __int64"),
        row<bool>("bool", "bool"),
        row<quarn::string::Str>("quarn::string::Str<char,std::char_traits<char>,std::allocator<char>>",
                                "string::Str<char,char_traits<char>,allocator<char>>"),
        row<std::vector<quarn::log::Topic>>("std::vector<quarn::log::Topic,std::allocator<quarn::log::Topic>>",
                                            "vector<log::Topic,allocator<log::Topic>>"),
        row<std::chrono::steady_clock::time_point>(
            "std::chrono::time_point<std::chrono::steady_clock,std::chrono::duration<__int64,std::ratio<1,1000000000>>>",
            "chrono::time_point<chrono::steady_clock,chrono::duration<__int64,ratio<1,1000000000>>>"),
        row<quarn::time::Duration>("quarn::time::Duration", "time::Duration"),
        row<quarn::Error>("quarn::Error", "Error"),
        row<edge::hl7::Message>("edge::hl7::Message", "edge::hl7::Message"),
        row<quarn::file::Path>("quarn::file::Path", "file::Path"),
        row<quarn::util::Size>("quarn::util::Size", "util::Size"),
        row<quarn::net::http::URI>("quarn::net::http::URI", "net::http::URI"),
        row<quarn::log::ConsoleFormat>("quarn::log::ConsoleFormat", "log::ConsoleFormat"),
        row<edge::service::DownlinkMode>("edge::service::DownlinkMode", "edge::service::DownlinkMode"),
        row<quarn::log::Level>("quarn::log::Level", "log::Level"),
        row<quarncom::ProcessingMode>("quarncom::ProcessingMode", "quarncom::ProcessingMode"),
        row<quarn::log::Topic>("quarn::log::Topic", "log::Topic"),
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.full, r.expectedFull);
        EXPECT_EQ(r.shortForm, r.expectedShort);
    }
}

// The platform's own spelling of names is brought to one form: 64-bit integers as
// __int64, no blank after a comma, no literal suffixes, no inline namespaces.
TEST(TypeName, PlatformSpellingIsNormalised) {
    const Row rows[] = {
        row<unsigned long>("unsigned __int64", "unsigned __int64"),
        row<unsigned long long>("unsigned __int64", "unsigned __int64"),
        row<long>("__int64", "__int64"),
        row<long long>("__int64", "__int64"),
        row<long double>("long double", "long double"),
        row<typename_test::List<long, long double, unsigned long, char16_t>>(
            "typename_test::List<__int64,long double,unsigned __int64,char16_t>",
            "typename_test::List<__int64,long double,unsigned __int64,char16_t>"),
        row<typename_test::LongArg<-1>>("typename_test::LongArg<-1>", "typename_test::LongArg<-1>"),
        row<std::array<int, 3>>("std::array<int,3>", "array<int,3>"),
        row<std::string>("std::basic_string<char,std::char_traits<char>,std::allocator<char>>",
                         "basic_string<char,char_traits<char>,allocator<char>>"),
        row<std::error_category>("std::error_category", "error_category"),
        row<quarn::string::WStr>("quarn::string::Str<char16_t,std::char_traits<char16_t>,std::allocator<char16_t>>",
                                 "string::Str<char16_t,char_traits<char16_t>,allocator<char16_t>>"),
        row<typename_test::List<typename_test::List<typename_test::List<int>>>>(
            "typename_test::List<typename_test::List<typename_test::List<int>>>",
            "typename_test::List<typename_test::List<typename_test::List<int>>>"),
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.full, r.expectedFull);
        EXPECT_EQ(r.shortForm, r.expectedShort);
    }
}

// "quarn::" and "std::" go as plain substrings: a namespace that merely ends in
// "std" loses those letters in the short form, while other namespaces stay.
TEST(TypeName, ShortFormRemovesPlainSubstrings) {
    const Row rows[] = {
        row<fakestd::Thing>("fakestd::Thing", "fakeThing"),
        row<api_V2::Thing>("api_V2::Thing", "api_V2::Thing"),
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.full, r.expectedFull);
        EXPECT_EQ(r.shortForm, r.expectedShort);
    }
}

} // namespace
