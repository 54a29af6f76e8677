#pragma once
// The DICOM listener's two calls to the cloud service, as a seam: C-ECHO asks
// whether the cloud answers for a modality, the upload stage sends a file.
//
// Each call opens its own connection and throws a quarn::Error on any failure;
// a refusal by the cloud service ("NO" where "OK" is expected) has the code
// ConnNo. Tests hand the listener a fake; the service uses cloudLink().

#include "quarnLib/conn/AETitles.h"
#include "quarnLib/string/Str.h"

#include <functional>

namespace quarn::file {
class Stream;
} // namespace quarn::file

namespace edge::service::dcm {

struct CloudLink {
    /// Checks that the cloud service is reachable and answers for a modality's
    /// verification request from `aeTitles`; returns only when it answered "ok".
    std::function<void(const quarn::conn::AETitles& aeTitles)> checkCECHO;

    /// Uploads the file open in `stream`, from its current position to its end,
    /// under `name` + ".dcm", with both AE titles and the modality's address.
    std::function<void(quarn::file::Stream& stream, quarn::string::StrView name, const quarn::conn::AETitles& aeTitles,
                       quarn::string::StrView peer)>
        sendDICOM;
};

/// The link the service uses: one connection per call, built from the
/// process-wide connection options and the network time-outs of the configuration.
CloudLink cloudLink();

} // namespace edge::service::dcm
