#include "libquarncom/dicom/network.h"

#include "libquarncom/dicom/associateRequest.h"
#include "libquarncom/dicom/commandScreen.h"
#include "libquarncom/dcmtk/error.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace edge::dicom {

namespace {

/// The toolkit keeps a connection's socket to itself (a protected member); a
/// pointer to that member, taken through a derived class, reads it.
struct SocketOf : DcmTransportConnection {
    static DcmNativeSocketType get(DcmTransportConnection& connection) {
        return (connection.*(&SocketOf::getSocket))();
    }
};

/// The association's socket, or InvalidState when it has no connection.
quarn::ErrorOr<int> socketOfAssociation(T_ASC_Association& association) {
    DcmTransportConnection* connection =
        association.DULassociation != nullptr ? DUL_getTransportConnection(association.DULassociation) : nullptr;
    if (connection == nullptr) return quarn::makeError(quarn::error::Code::InvalidState, "association has no connection");
    return SocketOf::get(*connection);
}

quarn::Error setSocketInt(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        return quarn::Error(quarn::error::systemCode(), fmt::format("Failed to set {}", what), std::nullopt);
    return quarn::Error();
}

/// SO_RCVTIMEO of `fd`: `seconds`, 0 for no time-out.
void setSocketReceiveTimeout(int fd, long seconds) {
    timeval value{};
    value.tv_sec = seconds;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// The toolkit takes a connection accepted elsewhere from one process-wide setting
// (dcmExternalSocketHandle), read when its receive begins. The hand-over lock
// guards that setting from the moment it is set until the toolkit has taken the
// socket: its transport layer's createConnection (HandOverLayer) is called on the
// receiving thread right after, before anything is read from the peer, and gives
// the setting and the lock back there.
std::mutex handOverMutex;

struct HandOver {
    std::unique_lock<std::mutex>& lock;
    long timeoutSeconds;
    std::uint32_t maxPDU;
    /// The request's bytes when they were read from the socket to be checked.
    const std::vector<unsigned char>& request;
    bool taken = false;
};
thread_local HandOver* currentHandOver = nullptr;

void endHandOver(HandOver& handOver) {
    if (!handOver.lock.owns_lock()) return;
    dcmExternalSocketHandle.set(-1);
    handOver.lock.unlock();
}

/// The A-ABORT reasons (service provider) sent here: not specified, invalid PDU parameter value.
constexpr unsigned char kAbortNotSpecified = 0x00;
constexpr unsigned char kAbortInvalidParameter = 0x06;

/// The PDU type of an A-ASSOCIATE-AC.
constexpr unsigned char kAssociateACType = 0x02;

// The toolkit (dcmnet 3.6's sendAssociationACTCP) writes an A-ASSOCIATE-AC
// larger than 4 KB from a buffer it allocates, and when that write fails (the
// peer reset the connection, the listener's stop shut it) it returns without
// freeing the buffer; on success it frees it. Whether a later toolkit frees it
// on failure too cannot be told from here, so the connection never lets the
// write of an acknowledgement fail: the toolkit takes its success path, frees
// what it allocated, and the failure comes back at the connection's next read
// or write (and from answerSent).

/// Sends an A-ABORT (service provider, `reason`) without waiting.
void sendAbortPDU(int fd, unsigned char reason) {
    const unsigned char abort[] = {0x07, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02, reason};
    (void)::send(fd, abort, sizeof abort, MSG_NOSIGNAL | MSG_DONTWAIT);
}

/// The toolkit's plain TCP connection with its reads screened (CommandScreen):
/// the toolkit reads what the screen hands on, never the socket itself. With a
/// PDU time limit, a PDU under way is waited for, whatever the toolkit's own
/// wait, until it is whole, until no byte of it has come for the limit, or until
/// it is slower than kSlowestPduBytesPerSecond: not whole the limit plus its
/// length at that rate after its first byte (a length beyond the maximum PDU
/// length announced counts as that maximum). A DIMSE message is held to the
/// rate too once its first PDU is in: it is cut when it is not whole the limit
/// plus its bytes so far at that rate after its first byte. Between the PDUs of
/// a message the toolkit's own wait holds, ended at the message's deadline.
class ScreenedConnection final : public DcmTCPConnection {
public:
    /// `taken`: bytes already read from the socket (a request checked whole),
    /// handed on before anything the socket has; kept here until they are.
    ScreenedConnection(DcmNativeSocketType socket, std::uint32_t maxPDU, const std::vector<unsigned char>& taken)
        : DcmTCPConnection(socket), screen_(maxPDU), maxPDU_(maxPDU), received_(receiveBytes), taken_(taken) {
        if (!taken_.empty())
            quarn::ignore(screen_.feed(taken_.data(), taken_.size()),
                          "an A-ASSOCIATE-RQ, which the screen hands on untouched");
    }

    void limitPduTime(std::chrono::milliseconds limit) noexcept { pduLimit_ = std::min(limit, kLongestPduLimit); }

    /// Writes as the toolkit's connection does. The toolkit writes each of its
    /// association PDUs whole in one call (again after EINTR), and an acceptor's
    /// first is its A-ASSOCIATE-AC or -RJ. An A-ASSOCIATE-AC that cannot be
    /// written whole is reported written and its failure kept: every later read
    /// or write of the connection fails with it (see the note at
    /// kAssociateACType).
    ssize_t write(void* buf, size_t nbyte) override {
        if (answerLost_ != 0) {
            errno = answerLost_;
            return -1;
        }
        const ssize_t written = DcmTCPConnection::write(buf, nbyte);
        if (!firstWritten_) {
            const int error = errno;
            if (written < 0 && error == EINTR) return written; // the toolkit writes it again
            firstWritten_ = true;
            if (written != static_cast<ssize_t>(nbyte) && isAcknowledgement(buf, nbyte)) {
                answerLost_ = written < 0 && error != 0 ? error : EPIPE;
                return static_cast<ssize_t>(nbyte);
            }
            errno = error;
        }
        return written;
    }

    /// The system's error from the write of the A-ASSOCIATE-AC, 0 when it went
    /// out whole or none was written.
    int answerLost() const noexcept { return answerLost_; }

    ssize_t read(void* buf, size_t nbyte) override {
        if (answerLost_ != 0) {
            errno = answerLost_;
            return -1;
        }
        if (screen_.pending() == 0) {
            if (cut_ || !waitWithinLimit()) return cutShort();
            const ssize_t got = DcmTCPConnection::read(received_.data(), received_.size());
            if (got <= 0) return got;
            lastByte_ = std::chrono::steady_clock::now();
            if (quarn::Error refused = screen_.feed(received_.data(), static_cast<std::size_t>(got))) {
                if (!told_) {
                    told_ = true;
                    QUARN_LOG(std::pair(quarn::log::Level::Warn, quarn::log::Topic::DICOM), "Refusing a command set",
                              refused);
                }
                errno = EPROTO;
                return -1;
            }
            if (const std::uint64_t pdu = screen_.pduUnderWay(); pdu != 0 && pdu != timedPdu_) {
                timedPdu_ = pdu;
                pduStart_ = lastByte_;
            }
            if (const std::uint64_t message = screen_.messageUnderWay(); message != 0 && message != timedMessage_) {
                timedMessage_ = message;
                messageStart_ = lastByte_;
            }
            if (screen_.pending() == 0) {
                // Nothing to hand on yet (a command set under way): the toolkit
                // reads again, waiting as long as its own time-out says.
                errno = EINTR;
                return -1;
            }
        }
        return static_cast<ssize_t>(screen_.take(static_cast<unsigned char*>(buf), nbyte));
    }

    OFBool networkDataAvailable(int timeout) override {
        if (screen_.pending() > 0 || cut_ || answerLost_ != 0) return OFTrue;
        // The toolkit's wait ends a PDU under way where it ends inside it: the
        // PDU's own limit holds instead, and a read at the limit cuts it short.
        if (timingPdu()) {
            (void)waitWithinLimit();
            return OFTrue;
        }
        // The toolkit's time left can run below zero between its reads; the
        // socket's wait would take that as "for ever".
        timeout = std::max(timeout, 0);
        // Between the PDUs of a message its deadline ends the toolkit's wait
        // where it comes first, and the read then cuts the message short.
        if (timingMessage()) {
            const auto deadline = messageDeadline();
            if (deadline <= std::chrono::steady_clock::now() + std::chrono::seconds(timeout)) {
                (void)waitUntil(deadline);
                return OFTrue;
            }
        }
        return DcmTCPConnection::networkDataAvailable(timeout);
    }

    /// Readiness is the screen's as well as the socket's.
    OFBool isTransparentConnection() override { return OFFalse; }

private:
    /// The rule that cuts a PDU or a message short.
    enum class Rule { Silent, SlowPdu, SlowMessage };

    /// Whether `bytes` are one whole A-ASSOCIATE-AC.
    static bool isAcknowledgement(const void* bytes, std::size_t size) noexcept {
        if (size < kPduHeaderBytes) return false;
        const auto* pdu = static_cast<const unsigned char*>(bytes);
        return pdu[0] == kAssociateACType &&
               pduSize(std::span<const unsigned char, kPduHeaderBytes>(pdu, kPduHeaderBytes)) == size;
    }

    /// Whether a PDU is under way under a time limit.
    bool timingPdu() const noexcept { return pduLimit_.count() > 0 && screen_.pduUnderWay() != 0; }
    /// Whether a message is under way under a time limit, its first PDU whole.
    bool timingMessage() const noexcept {
        return pduLimit_.count() > 0 && screen_.messageUnderWay() != 0 &&
               screen_.pduUnderWay() != screen_.messageFirstPdu();
    }

    /// When the PDU under way is cut short if it is not whole by then: the
    /// limit after its latest byte, or sooner the limit plus its length at the
    /// slowest rate after its first byte, or sooner still the message's
    /// deadline (messageDeadline) when that is timed.
    struct Deadline {
        std::chrono::steady_clock::time_point at;
        Rule rule;
    };
    Deadline pduDeadline() const noexcept {
        Deadline deadline{lastByte_ + pduLimit_, Rule::Silent};
        if (const auto slow = pduStart_ + pduLimit_ + timeAtSlowestRate(pduBytes()); slow < deadline.at)
            deadline = {slow, Rule::SlowPdu};
        if (timingMessage())
            if (const auto slow = messageDeadline(); slow < deadline.at) deadline = {slow, Rule::SlowMessage};
        return deadline;
    }
    /// When the message under way is cut short if it is not whole by then: the
    /// limit plus its bytes so far at the slowest rate after its first byte.
    std::chrono::steady_clock::time_point messageDeadline() const noexcept {
        return messageStart_ + pduLimit_ + timeAtSlowestRate(screen_.messageBytes());
    }

    /// The bytes of the PDU under way as its header declares them, at most the
    /// maximum PDU length announced (and the header); its header's own until
    /// that is whole.
    std::uint64_t pduBytes() const noexcept {
        std::uint64_t bytes = screen_.pduUnderWayLength();
        if (maxPDU_ != 0) bytes = std::min<std::uint64_t>(bytes, std::uint64_t{maxPDU_} + kPduHeaderBytes);
        return std::max<std::uint64_t>(bytes, kPduHeaderBytes);
    }
    /// How long `bytes` take at the slowest rate (no longer than the longest limit).
    static std::chrono::milliseconds timeAtSlowestRate(std::uint64_t bytes) noexcept {
        constexpr std::uint64_t longest = static_cast<std::uint64_t>(kLongestPduLimit.count());
        const std::uint64_t ms = bytes / kSlowestPduBytesPerSecond * 1000 +
                                 ((bytes % kSlowestPduBytesPerSecond) * 1000 + kSlowestPduBytesPerSecond - 1) /
                                     kSlowestPduBytesPerSecond;
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, longest)));
    }

    /// Before a read of the socket: false when what is timed went past its
    /// deadline. A PDU under way is waited for until the socket can be read or
    /// its deadline has passed; between the PDUs of a message the read waits
    /// as the toolkit's does.
    bool waitWithinLimit() {
        if (timingPdu()) return waitUntil(pduDeadline().at);
        if (timingMessage()) return std::chrono::steady_clock::now() < messageDeadline() || waitUntil(messageDeadline());
        return true;
    }

    /// Waits until the socket can be read (true) or `deadline` has passed
    /// (false). Past the deadline the socket is looked at once more: bytes that
    /// came while the listener was busy elsewhere are read, not held against
    /// the peer.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{getSocket(), POLLIN, 0};
            const int polled =
                ::poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
            // A failed wait is left to the read to report.
            if (polled > 0 || (polled < 0 && errno != EINTR)) return true;
            if (polled == 0 && left.count() <= 0) return false;
        }
    }

    /// Fails the read of a PDU or a message that went past its deadline, after
    /// an A-ABORT to the peer.
    ssize_t cutShort() {
        if (!cut_) {
            cut_ = true;
            const auto seconds = [](std::chrono::milliseconds t) { return static_cast<double>(t.count()) / 1000; };
            const double kib = static_cast<double>(kSlowestPduBytesPerSecond) / 1024;
            std::string text;
            switch (timingPdu() ? pduDeadline().rule : Rule::SlowMessage) {
            case Rule::Silent:
                text = fmt::format("Cutting short a PDU: no byte for {:g} s", seconds(pduLimit_));
                break;
            case Rule::SlowPdu:
                text = fmt::format("Cutting short a PDU slower than {:g} KiB/s: not whole {:g} s after its first "
                                   "byte ({} bytes)",
                                   kib, seconds(pduLimit_ + timeAtSlowestRate(pduBytes())), pduBytes());
                break;
            case Rule::SlowMessage:
                text = fmt::format("Cutting short a DIMSE message slower than {:g} KiB/s: not whole {:g} s after "
                                   "its first byte ({} bytes so far)",
                                   kib, seconds(pduLimit_ + timeAtSlowestRate(screen_.messageBytes())),
                                   screen_.messageBytes());
                break;
            }
            QUARN_LOG(std::pair(quarn::log::Level::Warn, quarn::log::Topic::DICOM), text);
            sendAbortPDU(getSocket(), kAbortNotSpecified);
        }
        errno = ETIMEDOUT;
        return -1;
    }

    static constexpr std::size_t receiveBytes = 65536;
    static constexpr std::uint64_t kPduHeaderBytes = 6;
    /// Far beyond any setting, and no deadline past the clock's range.
    static constexpr std::chrono::milliseconds kLongestPduLimit = std::chrono::hours(24 * 365 * 100);
    CommandScreen screen_;
    /// The maximum PDU length announced on the association (0: none).
    std::uint32_t maxPDU_;
    std::vector<unsigned char> received_;
    /// The bytes read before the toolkit took the connection (the screen hands
    /// them on from here).
    const std::vector<unsigned char> taken_;
    bool told_ = false;
    /// The limit of a PDU without a byte (zero: none), the PDU timed
    /// (CommandScreen::pduUnderWay), when its first byte was read, and when the
    /// latest bytes were; the message timed (CommandScreen::messageUnderWay) and
    /// when its first byte was read.
    std::chrono::milliseconds pduLimit_{0};
    std::uint64_t timedPdu_ = 0;
    std::chrono::steady_clock::time_point pduStart_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastByte_ = pduStart_;
    std::uint64_t timedMessage_ = 0;
    std::chrono::steady_clock::time_point messageStart_ = pduStart_;
    bool cut_ = false;
    /// Whether the first write was made (EINTR aside): until then a write may
    /// be the acceptor's answer.
    bool firstWritten_ = false;
    /// The system's error from the write of an A-ASSOCIATE-AC reported written
    /// (0: none).
    int answerLost_ = 0;
};

/// The toolkit's plain TCP connections, made for a connection handed over: the
/// hand-over ends, and the request is read under the hand-over's time-out.
class HandOverLayer final : public DcmTransportLayer {
    static inline const std::vector<unsigned char> noBytes;

public:
    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override {
        HandOver* handOver = currentHandOver;
        if (handOver != nullptr) {
            handOver->taken = true; // from here the toolkit owns (and closes) the socket
            endHandOver(*handOver);
        }
        DcmTransportConnection* connection =
            useSecureLayer ? DcmTransportLayer::createConnection(socket, useSecureLayer)
                           : new ScreenedConnection(socket, handOver != nullptr ? handOver->maxPDU : 0,
                                                    handOver != nullptr ? handOver->request : noBytes);
        if (connection != nullptr && handOver != nullptr) setSocketReceiveTimeout(socket, handOver->timeoutSeconds);
        return connection;
    }
};

/// Waits up to `seconds` until `size` bytes can be read from `fd` and returns
/// them without taking them; fewer when the peer closed or the wait ran out.
std::vector<unsigned char> peekIncoming(int fd, std::size_t size, long seconds) {
    const int wanted = static_cast<int>(size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted);
    pollfd ready{fd, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, static_cast<int>(seconds * 1000));
    } while (polled < 0 && errno == EINTR);
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    std::vector<unsigned char> bytes(size);
    ssize_t got = 0;
    do {
        got = ::recv(fd, bytes.data(), size, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

/// Reads `size` bytes from `fd` into `bytes` within `seconds` from now, in
/// pieces as they come (the room grows with what arrived); fewer when the peer
/// closed or went silent.
void takeIncoming(int fd, std::size_t size, long seconds, std::vector<unsigned char>& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<unsigned char> piece(std::min<std::size_t>(size, 1u << 16));
    while (bytes.size() < size) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        const ssize_t got = ::recv(fd, piece.data(), std::min(piece.size(), size - bytes.size()), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    }
}

/// Checks the first PDU on `fd` before the toolkit reads it: an A-ASSOCIATE-RQ
/// must be whole within `seconds`, well formed (the toolkit leaks what it parsed
/// of an ill-formed one) and no larger than the toolkit takes (its A-ASSOCIATE
/// PDU size limit, 1 MB unless set otherwise). It is read from the socket into
/// `request`, which the toolkit's connection hands on before anything else: the
/// toolkit parses the very bytes checked, whatever their size (a peek sees only
/// what the receive buffer holds at once).
quarn::Error screenAssociationRequest(int fd, long seconds, std::vector<unsigned char>& request) {
    const std::vector<unsigned char> header = peekIncoming(fd, 6, seconds);
    if (header.size() < 6)
        return quarn::makeError(quarn::error::Code::NetTimeout,
                                fmt::format("the peer closed or went silent after {} bytes of its association request",
                                            header.size()));
    if (header[0] != kAssociateRQType) return quarn::Error();
    const std::uint64_t size = pduSize(std::span<const unsigned char, 6>(header.data(), 6));
    if (const std::uint64_t limit = dcmAssociatePDUSizeLimit.get(); size > limit) {
        sendAbortPDU(fd, kAbortInvalidParameter);
        return quarn::makeError(quarn::error::Code::InvalidRequest,
                                fmt::format("association request of {} bytes, more than the {} taken", size, limit));
    }
    std::vector<unsigned char> pdu;
    takeIncoming(fd, static_cast<std::size_t>(size), seconds, pdu);
    if (pdu.size() < size)
        return quarn::makeError(quarn::error::Code::NetTimeout,
                                fmt::format("the peer closed or went silent after {} of the {} bytes of its association request",
                                            pdu.size(), size));
    if (quarn::Error e = checkAssociateRQ(pdu)) {
        sendAbortPDU(fd, kAbortInvalidParameter);
        return e;
    }
    request = std::move(pdu);
    return quarn::Error();
}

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
        quarn::ErrorOr<int> fd = socketOfAssociation(association);
        if (!fd) return std::move(fd).error();
        return setSocketInt(*fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    });
}

quarn::Error disableNagle(int socket) noexcept {
    return quarn::guarded([&]() -> quarn::Error { return setSocketInt(socket, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); });
}

quarn::Error enableKeepAlive(T_ASC_Association& association, const KeepAlive& keepAlive) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        quarn::ErrorOr<int> fd = socketOfAssociation(association);
        if (!fd) return std::move(fd).error();
        if (keepAlive.idle.count() <= 0) return setSocketInt(*fd, SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE");
        if (keepAlive.interval.count() < 1 || keepAlive.probes < 1)
            return quarn::makeError(quarn::error::Code::InvalidParam,
                                    fmt::format("keepalive interval {} s and probes {} must be at least 1",
                                                keepAlive.interval.count(), keepAlive.probes));
        // The system takes at most 32767 s for either time.
        const auto clamp = [](std::chrono::seconds s) { return static_cast<int>(std::min<long long>(s.count(), 32767)); };
        if (quarn::Error e = setSocketInt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, clamp(keepAlive.idle), "TCP_KEEPIDLE")) return e;
        if (quarn::Error e = setSocketInt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, clamp(keepAlive.interval), "TCP_KEEPINTVL"))
            return e;
        if (quarn::Error e = setSocketInt(*fd, IPPROTO_TCP, TCP_KEEPCNT, std::min(keepAlive.probes, 127), "TCP_KEEPCNT"))
            return e;
        return setSocketInt(*fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    });
}

DcmTransportConnection* newScreenedConnection(int socket, std::uint32_t maxPDU) {
    return new ScreenedConnection(socket, maxPDU, {});
}

quarn::Error answerSent(T_ASC_Association& association) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        auto* connection = dynamic_cast<ScreenedConnection*>(
            association.DULassociation != nullptr ? DUL_getTransportConnection(association.DULassociation) : nullptr);
        if (connection == nullptr || connection->answerLost() == 0) return quarn::Error();
        return quarn::Error(quarn::error::systemCode(connection->answerLost()),
                            "Failed to send the A-ASSOCIATE-AC: association dropped, not acknowledged", std::nullopt);
    });
}

quarn::Error limitPduTime(T_ASC_Association& association, std::chrono::milliseconds limit) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        auto* connection = dynamic_cast<ScreenedConnection*>(
            association.DULassociation != nullptr ? DUL_getTransportConnection(association.DULassociation) : nullptr);
        if (connection == nullptr)
            return quarn::makeError(quarn::error::Code::InvalidState, "association has no screened connection");
        connection->limitPduTime(limit);
        return quarn::Error();
    });
}

quarn::ErrorOr<T_ASC_Network*> openHandOverNetwork(std::chrono::seconds timeout) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<T_ASC_Network*> {
        const auto location = std::source_location::current();
        const int seconds = static_cast<int>(std::clamp<long long>(timeout.count(), 1, 86400));
        T_ASC_Network* network = nullptr;
        OFCondition opened;
        {
            // With a socket handed in, the toolkit opens no listening socket of its own.
            const std::lock_guard lock(handOverMutex);
            dcmExternalSocketHandle.set(STDERR_FILENO);
            opened = ASC_initializeNetwork(NET_ACCEPTOR, 0, seconds, &network);
            dcmExternalSocketHandle.set(-1);
        }
        if (opened.good()) opened = ASC_setTransportLayer(network, new HandOverLayer, 1);
        if (opened.bad()) {
            if (network != nullptr) ASC_dropNetwork(&network);
            return quarncom::makeDcmtkErr(opened, location);
        }
        return network;
    });
}

quarn::Error receiveAssociation(T_ASC_Network& network, quarn::io::Fd connection, long maxPDU,
                                std::chrono::seconds timeout, T_ASC_Association*& association) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        const auto location = std::source_location::current();
        association = nullptr;
        if (!connection.valid()) return quarn::makeError(quarn::error::Code::InvalidParam, "no connection to receive on");
        const int flags = ::fcntl(connection.get(), F_GETFL);
        if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return quarn::Error(quarn::error::systemCode(), "Failed to make the connection blocking", std::nullopt);
        const long seconds = std::clamp<long long>(timeout.count(), 1, 86400);
        // The toolkit waits for a request only as long as its network time-out:
        // the request's first bytes are waited for here.
        pollfd ready{connection.get(), POLLIN, 0};
        int polled = 0;
        do {
            polled = ::poll(&ready, 1, static_cast<int>(seconds * 1000));
        } while (polled < 0 && errno == EINTR);
        if (polled < 0) return quarn::Error(quarn::error::systemCode(), "Failed to wait for the association request", std::nullopt);
        if (polled == 0)
            return quarn::makeError(quarn::error::Code::NetTimeout,
                                    fmt::format("no association request within {} s", seconds));
        std::vector<unsigned char> request;
        if (quarn::Error e = screenAssociationRequest(connection.get(), seconds, request)) return e;

        std::unique_lock lock(handOverMutex);
        HandOver handOver{lock, seconds, static_cast<std::uint32_t>(std::max(maxPDU, 0L)), request};
        dcmExternalSocketHandle.set(connection.get());
        currentHandOver = &handOver;
        const quarn::Scope handedBack([&] {
            currentHandOver = nullptr;
            endHandOver(handOver);
            // Once the toolkit took the socket, its connection closes it.
            if (handOver.taken) (void)connection.release();
        });
        const OFCondition received = ASC_receiveAssociation(&network, &association, maxPDU, nullptr, nullptr, OFFalse,
                                                            DUL_NOBLOCK, static_cast<int>(seconds));
        // The toolkit can report success for a connection that closed or went
        // silent part-way through its request; every request names an
        // application context, so one without it was not read.
        if (received.good() && association != nullptr &&
            association->params->DULparams.applicationContextName[0] == '\0')
            return quarn::makeError(quarn::error::Code::InvalidRequest,
                                    "the association request was not read in full");
        if (received.good() && association != nullptr) {
            // From here on the connection's reads wait as the toolkit's receive time-out says.
            if (quarn::ErrorOr<int> fd = socketOfAssociation(*association)) {
                const Sint32 usual = dcmSocketReceiveTimeout.get();
                if (usual >= 0) setSocketReceiveTimeout(*fd, usual);
            }
        }
        return quarncom::makeDcmtkErr(received, location);
    });
}

} // namespace edge::dicom
