#pragma once
// The DICOM listener's calls to the cloud service, as a seam: C-ECHO asks
// whether the cloud answers for a modality, the upload stage sends a file, and a
// worklist C-FIND searches the cloud's worklist.
//
// Each call opens its own connection and returns the quarn::Error of any
// failure; a refusal by the cloud service ("NO" where "OK" is expected) has the
// code ConnNo. Tests hand the listener a fake; the service uses cloudLink().

#include "quarnLib/conn/AETitles.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace quarn::file {
class Stream;
} // namespace quarn::file

namespace edge::service::dcm {

struct CloudLink {
    /// Checks that the cloud service is reachable and answers for a modality's
    /// verification request from `aeTitles`; no error only when it answered "ok".
    std::function<quarn::Error(const quarn::conn::AETitles& aeTitles)> checkCECHO;

    /// Uploads the file open in `stream`, from its current position to its end,
    /// under `name` + ".dcm", with both AE titles and the modality's address.
    std::function<quarn::Error(quarn::file::Stream& stream, quarn::string::StrView name,
                               const quarn::conn::AETitles& aeTitles, quarn::string::StrView peer)>
        sendDICOM;

    /// The worklist items the cloud service holds for `query` ("key=value" pairs
    /// joined by "&", each value percent-encoded), its whole reply.
    std::function<quarn::ErrorOr<std::vector<nlohmann::json>>(quarn::string::StrView query)> searchWorklist;
};

/// The link the service uses: one connection per call, built from the
/// process-wide connection options and the network time-outs of the configuration.
CloudLink cloudLink();

/// The watched folder's two further calls for documents (PDF reports), as a seam
/// of the same kind.
struct DocumentLink {
    /// Uploads the file open in `stream`, from its current position to its end,
    /// as a document described by `description` (peer "127.0.0.1", both AE titles
    /// "Export"). A refusal is ConnNo.
    std::function<quarn::Error(quarn::file::Stream& stream, const nlohmann::json& description)> sendNonDICOM;

    /// The studies the cloud service received since `since`.
    std::function<quarn::ErrorOr<std::vector<nlohmann::json>>(std::chrono::system_clock::time_point since)>
        getStudiesSince;
};

/// The document calls the service uses, made as cloudLink()'s are.
DocumentLink documentLink();

} // namespace edge::service::dcm
