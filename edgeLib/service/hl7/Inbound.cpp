#include "edgeLib/service/hl7/Inbound.h"

#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/toString.h"

#include <fmt/format.h>

#include <exception>
#include <source_location>

namespace edge::service::hl7 {

Inbound::Inbound(quarn::string::Str name) : DirMonitor(std::move(name)) {}

Inbound::~Inbound() { deinit(); }

quarn::ErrorOr<bool> Inbound::handleFile(const quarn::file::Path& path, quarn::file::Stream& stream,
                                         std::uint32_t /*attempts*/) {
    try {
        quarn::conn::Connection connection(quarn::conn::defaultOptions(),
                                           quarn::fromConf<quarn::net::Timeouts>().value());
        // An earlier attempt may have read part of the file.
        if (quarn::Error e = stream.seek(0); e.failed()) throw e;
        connection.sendInboundHL7(stream, "file");
        stream.close();
        QUARN_LOG(std::pair(quarn::log::Level::Info, quarn::log::Topic::HL7Inbound),
                  fmt::format("Successfully uploaded message {}", quarn::string::StrView(quarn::toString(path))));
        return true;
    } catch (const std::exception& caught) {
        const quarn::Error e = quarn::Error::fromStdException(caught, std::nullopt, std::source_location::current());
        // Only a refusal of the message itself rejects the file; a refused
        // handshake (ConnectFailed) is tried again like any other failure.
        if (e.is(quarn::error::Code::ConnNo)) return false;
        return e;
    }
}

} // namespace edge::service::hl7
