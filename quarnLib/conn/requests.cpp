// The requests of the cloud line protocol, one member of Connection each.

#include "quarnLib/conn/Connection.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/Quarn/buildInfo.h"
#include "quarnLib/conn/requestLine.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/io/copy.h"
#include "quarnLib/json/fromJson.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/plat/systemInfo.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace quarn::conn {

namespace {

// Stands in both AE title fields of a non-DICOM upload.
constexpr string::StrView exportTitle = "Export";

/// The bytes of `file` from its position to its end, measured once.
std::uint64_t remainingBytes(file::Stream& file) {
    auto length = file::stream::length(file.handle());
    if (!length.hasValue()) throw Error(length.error());
    // A position at or past the end gives 0 instead of a wrapped unsigned difference: length 100
    // at position 40 leaves 60, at position 120 leaves 0.
    return *length > file.position() ? *length - file.position() : 0;
}

/// A file read for an upload: one that ends before the announced length fails
/// with a clear error instead of leaving the peer waiting for bytes.
struct UploadSource {
    file::Stream& file;

    memory::View<unsigned char> __ioRead(memory::View<unsigned char> buffer) {
        try {
            return file.__ioRead(buffer);
        } catch (const Error& e) {
            // Other errors pass on unchanged; only the end of the file gets the new text, which
            // names the path.
            if (!e.is(error::Code::EndOfFile)) throw;
            throw makeError(error::Code::EndOfFile,
                            toMessage("The file became shorter while it was sent:", file.path()));
        }
    }
};

// Falls back to the library's build version when no LibApp is running, so a heartbeat carries a
// version either way.
string::Str applicationVersion() {
    if (const Quarn::LibApp* app = Quarn::LibApp::running(); app != nullptr) return app->version();
    return string::Str(Quarn::build::version());
}

/// The operating system as the registration reports it, taken once per process.
const string::Str& osText() {
    // A function-local static is initialised once even when threads race here, and the returned
    // reference stays valid after the call.
    static const string::Str text = plat::osId();
    return text;
}

/// A sized JSON reply is read whole: its size is bounded before anything is allocated.
void refuseOversizedJson(util::Size size) {
    // A size equal to the limit still passes.
    if (size.count() > jsonReplyLimit)
        throw makeError(error::Code::ReadLimitExceeded,
                        toMessage("Reply of", size.count(), "bytes refused: the limit is", jsonReplyLimit));
}

/// The array `member` of a parsed reply, moved out of it: a long list is held
/// once, not once in the reply and again in its copy.
std::vector<nlohmann::json> jsonList(nlohmann::json&& member) {
    // Also catches a member looked up with [] that the reply lacks, since it arrives here as null.
    if (!member.is_array())
        throw makeError(error::Code::FromJson, "Attempt to parse vector from a non-array JSON value");
    // get_ref reaches the array inside the JSON value without copying it; the check above makes
    // sure that it is one.
    return std::move(member.get_ref<nlohmann::json::array_t&>());
}

// Converts a whole JSON array or throws: on an Error the partly filled vector is dropped and never
// reaches the caller.
template <class T>
std::vector<T> converted(const nlohmann::json& member) {
    std::vector<T> out;
    if (Error e = json::convertFromJson(out, member); e) throw e;
    return out;
}

} // namespace

// Runs the handshake before a request writes its line. Only ConnNo is translated, to ConnectFailed
// with the original error in its text; other errors keep their code. The requests build their line
// first, so a refused value fails before the handshake starts.
void Connection::requestHandshake() {
    try {
        handshake();
    } catch (const Error& e) {
        if (!e.is(error::Code::ConnNo)) throw;
        throw makeError(error::Code::ConnectFailed, toMessage("The cloud service refused the handshake:", e));
    }
}

// Sends a request with a body: the line, the peer's "OK", exactly `size` body bytes, then the
// closing answer. The caller must have done the handshake, and `size` must be the number announced
// in `line`, because the peer learns the body's length from there.
template <class Body>
void Connection::upload(string::StrView line, Body& body, std::uint64_t size, bool viaPSK) {
    write(line);
    readExpect(string::StrView("OK"));
    // The switch belongs between the "OK" and the first body byte: the line and its answer still
    // use the session of the handshake, the body and the closing answer use the pre-shared-key
    // one.
    if (viaPSK) switchToPSK();
    io::copy(body, *this, size);
    // The closing answer is lower case after a switch to the pre-shared key and upper case without
    // it.
    readExpect(string::StrView(viaPSK ? "ok" : "OK"));
}

// Uploads the file from its current position over the pre-shared-key session. The size is measured
// before the handshake and announced in the line, so the file must not shrink until the upload
// ends.
void Connection::sendDICOM(file::Stream& file, string::StrView name, AETitles titles, string::StrView peerAddress) {
    const std::uint64_t size = remainingBytes(file);
    // With token T, peer P, name N, 2048 bytes and titles CALLED and CALLING the line is
    // "T/P|N.dcm|2048|CALLED|CALLING|~~|1|".
    const string::Str line =
        fmt::format("{}/{}|{}.dcm|{}|{}|{}|~~|{}|", lineValue("device token", identity()),
                    lineValue("peer address", peerAddress), lineValue("instance name", name), size,
                    lineValue("called AE title", titles.called), lineValue("calling AE title", titles.calling), 1);
    requestHandshake();
    UploadSource source{file};
    upload(line, source, size, true);
}

void Connection::sendNonDICOM(file::Stream& file, const nlohmann::json& description) {
    const std::uint64_t size = remainingBytes(file);
    // Same layout as in sendDICOM, with the JSON description in place of the instance name.
    // lineJson escapes a "|" instead of refusing it, so a description may hold one.
    const string::Str line = fmt::format("{}/{}|{}|{}|{}|{}|~~|{}|", lineValue("device token", identity()),
                                         "127.0.0.1", lineJson(description), size, exportTitle, exportTitle, 1);
    requestHandshake();
    UploadSource source{file};
    upload(line, source, size, true);
}

std::optional<rpc::ExternalRoutedInstance> Connection::checkExternalRouting() {
    const string::StrView token = lineValue("device token", identity());
    // The token appears twice, as the first field and as the value of deviceId; it is checked once
    // above.
    const string::Str line = fmt::format("{}|qDicom1|deviceId|{}|~~", token, token);
    requestHandshake();
    write(line);
    const string::StrView reply(readAll(externalRoutingReplyLimit));
    // Must be tested before parsing: the text has three fields and would otherwise be read as an
    // instance with id "0", title "title" and uri "NONE".
    if (reply == "0|title|NONE") return std::nullopt;
    rpc::ExternalRoutedInstance instance;
    if (Error e = string::convertFromString(instance, reply); e) throw e;
    return instance;
}

// Shared by the requests whose reply is a size followed by a JSON object with one list in it.
// `checkedAccess` selects how the reply is parsed and which error a missing `member` gives.
std::vector<nlohmann::json> Connection::sizedJsonList(string::StrView line, const char* member, bool checkedAccess) {
    requestHandshake();
    write(line);
    const util::Size size = readOkAndResponseSize();
    refuseOversizedJson(size);
    if (!checkedAccess) {
        // Here [] turns a missing member into null, which jsonList reports as a FromJson error.
        nlohmann::json reply = readFull<nlohmann::json>(size.count());
        return jsonList(std::move(reply[member]));
    }
    const memory::Data<unsigned char> bytes = readFull<memory::Data<unsigned char>>(size.count());
    // The parser gets a view of `bytes`, so the buffer has to live until parsing is done.
    auto reply = json::parse(string::StrView(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!reply.hasValue()) throw Error(reply.error());
    // Here a missing member throws the JSON library's out-of-range error instead.
    return jsonList(std::move(reply->at(member)));
}

std::vector<rpc::DownlinkRoutedInstance> Connection::checkDownlinkRoutings(std::uint64_t wanted) {
    // `wanted` goes into the request only; the length of the returned list is whatever the reply
    // holds.
    const string::Str line =
        fmt::format("{}|CheckDownlinkRoutings|wanted|{}|~~", lineValue("device token", identity()), wanted);
    requestHandshake();
    write(line);
    const util::Size size = readOkAndResponseSize();
    refuseOversizedJson(size);
    nlohmann::json reply = readFull<nlohmann::json>(size.count());
    return converted<rpc::DownlinkRoutedInstance>(reply["routings"]);
}

util::Size Connection::fetchDICOM(const rpc::RoutedInstance& instance, file::Stream& file) {
    const string::Str line = fmt::format("{}|DICOM|uri|{}|~~", lineValue("device token", identity()),
                                         lineValue("instance uri", instance.uri));
    requestHandshake();
    write(line);
    const util::Size size = readOkAndResponseSize();
    // Streamed straight into the file, so the limit for JSON replies does not apply. A failure
    // midway can leave part of the instance in `file`.
    io::copy(*this, file, size.count());
    // Flushing here reports a late write error before the size is returned as a success.
    if (Error e = file.flush(); e) throw e;
    return size;
}

void Connection::confirmRouting(const rpc::RoutedInstance& instance) {
    const string::Str line = fmt::format("{}|dDicom|id|{}|~~", lineValue("device token", identity()),
                                         lineValue("routing id", instance.id));
    requestHandshake();
    write(line);
    readExpect(string::StrView("ok"));
}

// Uses the same request as confirmRouting; the reason appended to the id is what marks a failure.
// Id 17 with reason "disk|full" is sent as "17-disk full", because the reason is blanked where the
// id would be refused.
void Connection::failedRouting(const rpc::RoutedInstance& instance, string::StrView reason) {
    const string::Str line = fmt::format("{}|dDicom|id|{}-{}|~~", lineValue("device token", identity()),
                                         lineValue("routing id", instance.id), blankedLineText(reason));
    requestHandshake();
    write(line);
    readExpect(string::StrView("ok"));
}

std::vector<nlohmann::json> Connection::getStudiesSince(std::chrono::system_clock::time_point since) {
    // Cut to whole seconds, then sent in milliseconds: 1.9 s after the epoch goes out as 1000.
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
    const string::Str line =
        fmt::format("{}|STUDIES|time-since|{}|~~", lineValue("device token", identity()), seconds * 1000);
    return sizedJsonList(line, "studies", false);
}

std::vector<nlohmann::json> Connection::searchWorklist(string::StrView query) {
    const string::Str line =
        fmt::format("{}|WORKLIST|keys|{}|~~", lineValue("device token", identity()), lineQuery(query));
    // Unlike getStudiesSince, this asks for checked access, so a reply without the list gives the
    // out-of-range error.
    return sizedJsonList(line, "worklist_response", true);
}

void Connection::checkCECHO(AETitles titles) {
    // The called title stands before the calling one, and the token comes near the end instead of
    // first.
    const string::Str line = fmt::format("echo|{}|{}|{}|1|~~", lineValue("called AE title", titles.called),
                                         lineValue("calling AE title", titles.calling),
                                         lineValue("device token", identity()));
    requestHandshake();
    write(line);
    readExpect(string::StrView("ok"));
}

void Connection::sendInboundHL7(memory::View<const unsigned char> message, string::StrView name) {
    // The size is written in hexadecimal with at least eight digits: 300 bytes become "0000012c".
    const string::Str line = fmt::format("inbound-HL7|{}|{}|{:08x}", lineValue("device token", identity()),
                                         lineValue("message name", name), message.size());
    requestHandshake();
    // The bytes are in memory already, so they serve as the body directly, without an
    // UploadSource, and stay on the session of the handshake.
    upload(line, message, message.size(), false);
}

void Connection::sendInboundHL7(file::Stream& file, string::StrView name) {
    const std::uint64_t size = remainingBytes(file);
    const string::Str line = fmt::format("inbound-HL7|{}|{}|{:08x}", lineValue("device token", identity()),
                                         lineValue("message name", name), size);
    requestHandshake();
    UploadSource source{file};
    // The last argument keeps the body on the session of the handshake, as in the overload for
    // memory.
    upload(line, source, size, false);
}

std::vector<rpc::HL7OutboundMessage> Connection::checkOutboundHL7(std::uint16_t wanted) {
    const string::Str line = fmt::format("outbound-HL7|{}|{:08x}", lineValue("device token", identity()), wanted);
    requestHandshake();
    write(line);
    // The read limit grows with the number of messages asked for; `wanted` is widened first so
    // that the product is computed in 64 bits.
    const string::StrView reply(readAll(std::uint64_t{wanted} * outboundHL7LimitPerMessage));
    // An empty reply means no messages and has to be caught here, as empty text is not valid JSON.
    if (reply.empty()) return {};
    auto parsed = json::parse(reply);
    if (!parsed.hasValue()) throw Error(parsed.error());
    return converted<rpc::HL7OutboundMessage>(parsed->at("hl7_outbound_messages"));
}

void Connection::confirmOutboundHL7(const rpc::HL7OutboundMessage& message) {
    const string::Str line = fmt::format("outbound-confirm-HL7|{}|{}", lineValue("device token", identity()),
                                         lineValue("outbound message id", message.id));
    requestHandshake();
    write(line);
    readExpect(string::StrView("OK"));
}

// Takes `params` by value, so the three entries set below stay out of the caller's copy.
rpc::Heartbeat Connection::heartbeat(net::QueryParams params) {
    params.set("version", applicationVersion());
    params.set("fqdn", string::Str(identity()));
    params.set("os", osText());
    // Runs after the entries are set, so these are checked too. A key may hold neither "&" nor
    // "=", while a value may hold "=". The "fqdn" value is the device token and is named so in the
    // error.
    for (const auto& [key, value] : params.params()) {
        lineValue("heartbeat key", key, "&=");
        lineValue(key == "fqdn" ? string::StrView("device token") : string::StrView("heartbeat value"), value, "&");
    }
    const string::Str line = fmt::format("heartbeat|{}|~~", net::packQueryString(params.params()));
    requestHandshake();
    write(line);
    return readHeartbeat(heartbeatReplyLimit);
}

} // namespace quarn::conn
