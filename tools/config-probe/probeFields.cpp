// The probe's own configuration keys, beside the library's: a text, a number, a
// secret and the schema version, so that reading, overrides, secrets and saving
// can be tried from a shell. They stand in for keys of the gateway's schema: a
// program that links that schema leaves this file out (see CMakeLists.txt).
#include "tools/config-probe/access.h"

#include "quarnLib/conf/Field.h"

#include <cstdint>

namespace probe {
namespace {

namespace conf = quarn::conf;

struct Root : conf::SectionDef<""> {};
struct Net : conf::SectionDef<"net", Root> {};
struct Auth : conf::SectionDef<"auth", Root, conf::Secret> {};
struct Meta : conf::SectionDef<"meta", Root> {};

conf::Field<"host", Str, Net> netHost{"Host of the cloud endpoint", Str("localhost")};
conf::Field<"port", std::uint16_t, Net> netPort{"Port of the cloud endpoint", std::uint16_t{443}};
conf::Field<"token", Str, Auth> authToken{"Device token", Str("")};
conf::Field<"version", std::uint32_t, Meta> metaVersion{"Version of the configuration schema", 2u};

const Registration own{netHost, netPort, authToken, metaVersion};

} // namespace
} // namespace probe
