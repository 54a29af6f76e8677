/*
 * Builds requests with their default headers already in place, and clients tied to the library's
 * CA file. Both request overloads end in the one that takes a parsed URI, so the defaults are set
 * in a single place.
 */
#include "quarnLib/net/http/Factory.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/Quarn/buildInfo.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/net/aws/options.h"
#include "quarnLib/net/http/Client.h"
#include "quarnLib/string/fromString.h"

#include <fmt/format.h>

namespace quarn::net::http {

string::Str Factory::userAgent() {
    if (const auto* app = Quarn::LibApp::running())
        return fmt::format("{}/{}", app->name().std(), app->version().std());
    return fmt::format("Ferrow/{}", Quarn::build::version());
}

std::shared_ptr<Request> Factory::makeRequest(const URI& uri, Method method, string::StrView body,
                                              const Headers& headers) {
    auto request = std::make_shared<Request>(uri, method);
    request->setHeader("user-agent", userAgent());
    if (!body.empty()) {
        request->setBody(string::Str(body));
        request->setHeader("content-length", std::to_string(body.size()));
    }
    // Runs last, and setHeader lower-cases the name, so an entry "User-Agent" lands on the
    // default's "user-agent" and wins. Of two names that differ only in case, the later in byte
    // order stays: "accept" beats "Accept".
    for (const auto& [name, value] : headers) request->setHeader(name, value);
    return request;
}

std::shared_ptr<Request> Factory::makeRequest(string::StrView uri, Method method) {
    URI parsed;
    URI::__fromString(uri, parsed);
    return makeRequest(parsed, method);
}

ErrorOr<std::shared_ptr<Client>> Factory::makeClient(ClientConfig config) noexcept {
    return guarded([&]() -> ErrorOr<std::shared_ptr<Client>> {
        auto library = aws::clientConfiguration();
        if (!library.hasValue()) return std::move(library).error();
        // Overwrites whatever CA file the caller put in config.
        config.caFile = std::move(library->caFile);
        return std::make_shared<Client>(std::move(config));
    });
}

} // namespace quarn::net::http
