/*
 * Binds the listener's and the watched folder's cloud calls to real connections. Each lambda opens
 * a connection, makes one request and lets quarn::guarded turn an exception into a returned error.
 * The lambdas capture nothing, so a link holds no connection between calls.
 */
#include "edgeLib/service/dicom/CloudLink.h"

#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/net/Timeouts.h"

#include <nlohmann/json.hpp>

namespace edge::service::dcm {

namespace {

/// One conversation with the cloud service, with the time-outs configured now.
quarn::conn::Connection connection() {
    // Runs inside the caller's guard, so a failure to read the time-outs is returned too.
    return quarn::conn::Connection(quarn::conn::defaultOptions(), *quarn::fromConf<quarn::net::Timeouts>());
}

} // namespace

CloudLink cloudLink() {
    return CloudLink{
        [](const quarn::conn::AETitles& aeTitles) {
            return quarn::guarded([&] { connection().checkCECHO(aeTitles); });
        },
        [](quarn::file::Stream& stream, quarn::string::StrView name, const quarn::conn::AETitles& aeTitles,
           quarn::string::StrView peer) {
            // A retry with the same stream must seek back first, as sending moves its position.
            return quarn::guarded([&] { connection().sendDICOM(stream, name, aeTitles, peer); });
        },
        [](quarn::string::StrView query) {
            // The connection lives for this one search.
            return quarn::guarded(
                [&]() -> quarn::ErrorOr<std::vector<nlohmann::json>> { return connection().searchWorklist(query); });
        }};
}

DocumentLink documentLink() {
    return DocumentLink{
        [](quarn::file::Stream& stream, const nlohmann::json& description) {
            return quarn::guarded([&] { connection().sendNonDICOM(stream, description); });
        },
        [](std::chrono::system_clock::time_point since) {
            // Returning the studies makes the result an ErrorOr, not a plain Error.
            return quarn::guarded([&] { return connection().getStudiesSince(since); });
        }};
}

} // namespace edge::service::dcm
