#pragma once
// Glue between the DICOM listener and the toolkit's network layer: refusing an
// association, dropping the network object, and turning Nagle's algorithm off on
// an association's connection.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/enumNames.h"

#include <cstdint>

namespace edge::dicom {

/// The refusals the system sends, with their A-ASSOCIATE-RJ result, source and reason.
enum class AssociationRefusal : std::int32_t {
    ApplicationContextNameNotSupported = 0, ///< 1 rejected-permanent, 1 service-user, 2
    NoReasonGiven = 1,                      ///< 1 rejected-permanent, 1 service-user, 1
    LocalLimitExceeded = 2,                 ///< 2 rejected-transient, 3 service-provider (presentation), 2
};

/// Sends the A-ASSOCIATE-RJ of `refusal`; the association is neither dropped nor
/// destroyed here. The toolkit's failure is a DcmtkLib Error; a value outside the
/// enumeration ends the program ("invalid association refusal value" and the number).
quarn::Error refuseAssociation(T_ASC_Association& association, AssociationRefusal refusal) noexcept;

/// Drops (and frees) the network object, if there is one; the toolkit's failure is
/// a DcmtkLib Error.
quarn::Error shutdown(T_ASC_Network* network) noexcept;

/// Turns Nagle's algorithm off (TCP_NODELAY) on the association's connection, so
/// that small PDUs such as C-STORE responses leave at once instead of waiting for
/// the peer's delayed ACK. Every association, accepted and initiated, calls it as
/// soon as its connection exists. InvalidState "association has no connection"
/// without one; the system's error when the option cannot be set.
quarn::Error disableNagle(T_ASC_Association& association) noexcept;

} // namespace edge::dicom

template <>
struct quarn::string::EnumNames<edge::dicom::AssociationRefusal> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>(
        {"ApplicationContextNameNotSupported", "NoReasonGiven", "LocalLimitExceeded"});
};
static_assert(quarn::string::namesEndAt(edge::dicom::AssociationRefusal::LocalLimitExceeded));
