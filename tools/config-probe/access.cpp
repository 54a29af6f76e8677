/*
 * Holds the accessor table, made on first call, whatever the static-initialisation order.
 */
#include "tools/config-probe/access.h"

namespace probe {

std::map<const quarn::conf::FieldBase*, Access>& accessors() {
    static std::map<const quarn::conf::FieldBase*, Access> table;
    return table;
}

} // namespace probe
