/*
 * Declares a small tree of sections and typed fields whose names join into key paths such as
 * "ftest.auth.token", and wraps the library's application object for tests. The fields are inline
 * variables, so all files including this header share one object for each.
 */
#pragma once
// A small configuration schema and an application object for the configuration tests.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Field.h"
#include "quarnLib/log/parse.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ftest {
namespace conf = quarn::conf;
using quarn::string::Str;
using namespace std::chrono_literals;

// The empty name adds nothing to a path: the keys are "fversion" and "ftest.host", without a
// leading dot.
struct Root : conf::SectionDef<""> {};
struct Sec : conf::SectionDef<"ftest", Root> {};
// The Secret flag stands on the section and reaches its fields, so the help shows their type but
// not their default.
struct Auth : conf::SectionDef<"auth", Sec, conf::Secret> {};
struct Svc : conf::SectionDef<"svc-a", Sec> {};

inline conf::Field<"fversion", std::uint32_t, Root> rootKey{"Schema version", 2u};
inline conf::Field<"associations.threads", std::uint64_t, Svc> threads{"Worker threads", 200u};
inline conf::Field<"host", Str, Sec> host{"Cloud host", Str("cloud.example")};
inline conf::Field<"empty", Str, Sec> empty{"Empty default", Str("")};
inline conf::Field<"level", quarn::log::Level, Sec, conf::Zoz> level{"Level", quarn::log::Level::Info};
inline conf::Field<"port", std::uint16_t, Sec> port{"Port", std::uint16_t{443}};
inline conf::Field<"token", Str, Auth> token{"Device token", Str("")};
// Has no initial value, unlike token, whose default is an empty string.
inline conf::Field<"user", Str, Auth> user{"Device user"};
inline conf::Field<"timeout", quarn::time::Duration, Sec> timeout{"Read timeout", quarn::time::Duration(100s)};
inline conf::Field<"size", quarn::util::Size, Sec> size{"Limit", quarn::util::Size(1536)};
inline conf::Field<"topics", std::vector<quarn::log::Topic>, Sec> topics{
    "Topics", std::vector<quarn::log::Topic>{quarn::log::Topic::Conn}};
// The macro names the key ftest.host in upper case with an underscore, so the default reads
// "cloud.example/data".
inline conf::Field<"folder", Str, Sec> folder{"Folder", Str("%CFG:FTEST_HOST%/data")};
inline conf::Field<"leak", Str, Sec> leak{"Secret through a macro", Str("[%CFG:FTEST_AUTH_TOKEN%]")};
// Counts its calls, so a repeated evaluation shows as a different value.
inline conf::Field<"computed", std::uint32_t, Sec> computed{"Computed", std::function<std::uint32_t()>([] {
                                                         static std::atomic<std::uint32_t> calls{0};
                                                         return ++calls;
                                                     })};

// The application object the reads see, with the given arguments.
class App {
public:
    explicit App(std::vector<std::string> args) : args_(std::move(args)) {
        // The pointers refer to the strings in args_, which must not change from here on.
        for (const auto& a : args_) argv_.push_back(a.c_str());
        app_ = std::make_unique<quarn::Quarn::LibApp>("Ferrow", static_cast<int>(argv_.size()), argv_.data());
    }

private:
    // app_ is declared last and so destroyed first, while the argument strings still exist.
    std::vector<std::string> args_;
    std::vector<const char*> argv_;
    std::unique_ptr<quarn::Quarn::LibApp> app_;
};

} // namespace ftest
