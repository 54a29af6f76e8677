#pragma once
// Glue between the DICOM listener and the toolkit's network layer: refusing an
// association, dropping the network object, the options of an association's
// connection (Nagle's algorithm off, TCP keepalive), and the hand-over of a
// connection the listener accepted itself to the toolkit, which then reads its
// association request.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/enumNames.h"

#include <chrono>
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
/// The same on a connected TCP socket, for connections the toolkit is about to
/// take over (an initiated association's socket, handed to a transport layer
/// before the association request goes out).
quarn::Error disableNagle(int socket) noexcept;

/// TCP keepalive of a connection: the first probe after `idle` without traffic,
/// then one every `interval`; after `probes` unanswered probes the system ends the
/// connection, and the next read or write on it fails.
struct KeepAlive {
    std::chrono::seconds idle{60};
    std::chrono::seconds interval{10};
    int probes = 6;
};

/// Turns TCP keepalive on with `keepAlive` on the association's connection (off
/// when `keepAlive.idle` is zero or below), so that a peer that vanished without
/// closing (a pulled cable, a powered-off modality) is noticed. InvalidState
/// "association has no connection" without one; InvalidParam for an interval below
/// one second or a count below one; the system's error when an option cannot be set.
quarn::Error enableKeepAlive(T_ASC_Association& association, const KeepAlive& keepAlive) noexcept;

/// The toolkit's plain TCP connection over `socket`, whose reads go through a
/// CommandScreen for an association on which this side announced `maxPDU` (0:
/// no limit): a command set nested too deep for the toolkit (or too large) fails
/// the read that would complete it, with a Warn record "Refusing a command set",
/// so that the association ends before the toolkit parses any of it; the toolkit
/// reads P-DATA-TF PDUs of one PDV each. The listener's associations and the
/// routing's use it. The toolkit owns the result. An A-ASSOCIATE-AC that
/// cannot be written whole (the peer reset the connection first) is reported
/// to the toolkit as written, so that it frees what it made for it as after
/// any answer sent (dcmnet 3.6 leaks its buffer on a failed write); every later
/// read and write of the connection fails with the system's error of that
/// write, and answerSent reports it.
DcmTransportConnection* newScreenedConnection(int socket, std::uint32_t maxPDU);

/// After the toolkit acknowledged the association: the system's error "Failed
/// to send the A-ASSOCIATE-AC: association dropped, not acknowledged" when its
/// screened connection (newScreenedConnection) could not write the
/// acknowledgement, to be dropped then; no error when it went out, or for
/// another connection.
quarn::Error answerSent(T_ASC_Association& association) noexcept;

/// The slowest a PDU's bytes, or a DIMSE message's, may come on a connection
/// whose PDUs are timed (limitPduTime), in bytes per second.
inline constexpr std::uint64_t kSlowestPduBytesPerSecond = 1024;

/// Times each PDU on the association's screened connection (from
/// newScreenedConnection) from its first byte to its last: the read that waits
/// on a PDU still not whole fails when no byte of it has come for `limit`, or
/// when it is slower than kSlowestPduBytesPerSecond, that is, not whole `limit`
/// plus its length at that rate after its first byte (the length its 6-byte
/// header declares, the header counted, but no more than the maximum PDU length
/// announced on the connection and the header; only the header's 6 bytes until
/// that is whole). Each DIMSE message (a command set or a data set, its PDVs up
/// to the one with the last-fragment bit) is timed the same way once its first
/// PDU is in: a read fails when the message is not whole `limit` plus its bytes
/// so far (every header counted) at that rate after its first byte, so a
/// message trickled in small whole PDUs holds its association no longer than
/// one trickled inside a PDU. Such a read fails after an A-ABORT (service
/// provider, reason not specified) and a Warn record "Cutting short a PDU" or
/// "Cutting short a DIMSE message" that names the rule, and the association
/// ends; so does every later read. A PDU or a message whose bytes keep coming
/// at that rate or faster is never cut, whatever the sizes of its PDUs, and up
/// to its deadline a PDU under way is waited for, however short the wait the
/// toolkit asked for; between the PDUs of a message the toolkit's own wait
/// holds, ended at the message's deadline. Zero or below: no limit (the
/// toolkit's waits end a PDU, as without a call). InvalidState "association has
/// no screened connection" for another connection, or none.
quarn::Error limitPduTime(T_ASC_Association& association, std::chrono::milliseconds limit) noexcept;

/// The toolkit's acceptor network without a listening socket of its own: the
/// caller accepts connections itself and hands each to `receiveAssociation`.
/// `timeout` (whole seconds, at least 1) is the network time-out of the toolkit:
/// how long it waits for a PDU's header on an association before giving up, which
/// bounds the read of an association request and the wait for the peer after an
/// abort. The toolkit's failure is a DcmtkLib Error. Close it with `shutdown`.
quarn::ErrorOr<T_ASC_Network*> openHandOverNetwork(std::chrono::seconds timeout) noexcept;

/// Reads the association request on `connection`, a connected TCP socket that
/// the toolkit takes over (made blocking, as the toolkit reads it), through
/// `network` (from openHandOverNetwork), with requests of up to `maxPDU` bytes per
/// PDU. The request must begin within `timeout` (else NetTimeout "no association
/// request within" the seconds), the rest of its header must follow within the
/// network's time-out, and no read of its body may wait longer than `timeout`;
/// afterwards the connection's reads wait as the toolkit's receive time-out says.
/// An A-ASSOCIATE-RQ is read in full and checked (checkAssociateRQ) before the
/// toolkit parses it: an ill-formed one is answered with an A-ABORT and its
/// InvalidRequest error, and one that stops part-way gives NetTimeout.
/// `association` is set whenever the toolkit made one, on failure too: the caller
/// drops and destroys it. The toolkit's failure (a peer that closed or went
/// silent part-way, a request it cannot parse) is a DcmtkLib Error.
///
/// Any number of threads may receive at once: the hand-over itself is serialised
/// (the toolkit takes the socket from a process-wide setting), but only up to the
/// point where the toolkit has taken the socket, before it reads from the peer.
quarn::Error receiveAssociation(T_ASC_Network& network, quarn::io::Fd connection, long maxPDU,
                                std::chrono::seconds timeout, T_ASC_Association*& association) noexcept;

} // namespace edge::dicom

template <>
struct quarn::string::EnumNames<edge::dicom::AssociationRefusal> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>(
        {"ApplicationContextNameNotSupported", "NoReasonGiven", "LocalLimitExceeded"});
};
static_assert(quarn::string::namesEndAt(edge::dicom::AssociationRefusal::LocalLimitExceeded));
