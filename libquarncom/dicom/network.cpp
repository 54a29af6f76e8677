#include "libquarncom/dicom/network.h"

#include "libquarncom/dcmtk/error.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace edge::dicom {

namespace {

/// The toolkit keeps a connection's socket to itself (a protected member); a
/// pointer to that member, taken through a derived class, reads it.
struct SocketOf : DcmTransportConnection {
    static DcmNativeSocketType get(DcmTransportConnection& connection) {
        return (connection.*(&SocketOf::getSocket))();
    }
};

} // namespace

quarn::Error refuseAssociation(T_ASC_Association& association, AssociationRefusal refusal) noexcept {
    const auto location = std::source_location::current();
    T_ASC_RejectParameters parameters{};
    switch (refusal) {
    case AssociationRefusal::ApplicationContextNameNotSupported:
        parameters = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED};
        break;
    case AssociationRefusal::NoReasonGiven:
        parameters = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON};
        break;
    case AssociationRefusal::LocalLimitExceeded:
        parameters = {ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
                      ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED};
        break;
    default:
        quarn::error::fatality(
            fmt::format("invalid association refusal value {}", static_cast<std::int32_t>(refusal)), location);
    }
    return quarn::guarded([&] { return quarncom::makeDcmtkErr(ASC_rejectAssociation(&association, &parameters), location); });
}

quarn::Error shutdown(T_ASC_Network* network) noexcept {
    const auto location = std::source_location::current();
    if (network == nullptr) return quarn::Error(location);
    return quarn::guarded([&] { return quarncom::makeDcmtkErr(ASC_dropNetwork(&network), location); });
}

quarn::Error disableNagle(T_ASC_Association& association) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        DcmTransportConnection* connection =
            association.DULassociation != nullptr ? DUL_getTransportConnection(association.DULassociation) : nullptr;
        if (connection == nullptr)
            return quarn::makeError(quarn::error::Code::InvalidState, "association has no connection");
        const int on = 1;
        if (::setsockopt(SocketOf::get(*connection), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            return quarn::Error(quarn::error::systemCode(), "Failed to set TCP_NODELAY", std::nullopt);
        }
        return quarn::Error();
    });
}

} // namespace edge::dicom
