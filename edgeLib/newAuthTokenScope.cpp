/*
 * Puts a fresh token into the configuration, guarded by a scope that unsets it unless released.
 */
#include "edgeLib/newAuthTokenScope.h"

#include "edgeLib/Config.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/util/random.h"

namespace edge {

quarn::Scope<> newAuthTokenScope() {
    // Armed before the assignment, so a throw there unsets the token too.
    quarn::Scope<> scope([] { quarn::conf::globalDoc().unset(config::auth::token, true); });
    config::auth::token = quarn::util::randomToken();
    return scope;
}

} // namespace edge
