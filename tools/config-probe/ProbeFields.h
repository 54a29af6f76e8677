#pragma once
// The probe's own configuration keys, beside the library's (the log section and
// the network timeouts): a text, a number, a secret and the schema version, so
// that reading, overrides, secrets and saving can be tried from a shell.

#include "quarnLib/conf/Field.h"

#include <cstdint>
#include <string_view>

namespace probe {

namespace conf = quarn::conf;
using quarn::string::Str;

struct Root : conf::SectionDef<""> {};
struct Net : conf::SectionDef<"net", Root> {};
struct Auth : conf::SectionDef<"auth", Root, conf::Secret> {};
struct Meta : conf::SectionDef<"meta", Root> {};

inline conf::Field<"host", Str, Net> netHost{"Host of the cloud endpoint", Str("localhost")};
inline conf::Field<"port", std::uint16_t, Net> netPort{"Port of the cloud endpoint", std::uint16_t{443}};
inline conf::Field<"token", Str, Auth> authToken{"Device token", Str("")};
inline conf::Field<"version", std::uint32_t, Meta> metaVersion{"Version of the configuration schema", 2u};

} // namespace probe
