/*
 * Turns host names into IPv4 addresses and addresses into text. Both hostIps and resolve go
 * through lookUp, which calls resolveAddresses, formats each result with addressText and drops
 * repeats; hostIps then filters its list with isLoopback. The functions that return ErrorOr to
 * callers run their work inside guarded, while lookUp and addressText are left to throw into it.
 */
#include "quarnLib/net/address.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace quarn::net {

namespace {

/// The dotted texts of the IPv4 stream addresses of `name`, each once.
ErrorOr<std::vector<string::Str>> lookUp(const string::Str& name, string::StrView failure) {
    auto addresses = resolveAddresses(name, failure);
    if (!addresses.hasValue()) return std::move(addresses).error();
    std::vector<string::Str> texts;
    for (const sockaddr_in& address : *addresses) {
        auto text = addressText(address);
        // The port is 0 here, so the texts are bare addresses and equal texts mean equal
        // addresses. The linear search keeps the first occurrence in place.
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace

ErrorOr<std::vector<sockaddr_in>> resolveAddresses(const string::Str& name, string::StrView failure,
                                                   std::optional<log::Selector> logAs) noexcept {
    return guarded([&]() -> ErrorOr<std::vector<sockaddr_in>> {
        addrinfo hints{};
        // AF_INET makes every result a sockaddr_in, which the memcpy below relies on; SOCK_STREAM
        // stops the resolver from listing an address once per socket type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        // EAI_SYSTEM means the cause is in errno, so it is taken before anything else can
        // overwrite it.
        if (rc == EAI_SYSTEM) return Error(error::systemCode(), toMessage(failure, name), logAs);
        if (rc != 0) return makeError(error::Code::NetConnect, toMessage(failure, name, ::gai_strerror(rc)), logAs);
        // Frees the resolver's list on every way out, also when push_back throws.
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
        std::vector<sockaddr_in> addresses;
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            sockaddr_in address{};
            std::memcpy(&address, a->ai_addr, sizeof address);
            address.sin_port = 0;
            addresses.push_back(address);
        }
        return addresses;
    });
}

string::Str addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    const unsigned port = ntohs(address.sin_port);
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return string::Str("<unknown>:" + std::to_string(port));
    if (port == 0) return string::Str(text);
    // The inner parentheses make a std::string first; a char array and a literal cannot be added
    // directly.
    return string::Str(text + (":" + std::to_string(port)));
}

bool isLoopback(string::StrView text) noexcept {
    string::StrView host = text;
    const char* why = nullptr;
    if (const auto colon = text.find(':'); colon != string::StrView::npos) {
        host = text.substr(0, colon);
        const auto port = text.substr(colon + 1);
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so "443x" parses as 443 but leaves end short of
        // the text's end; "70000" overflows 16 bits and sets ec.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size()) why = "invalid port";
    }
    in_addr address{};
    if (why == nullptr && (host.size() >= INET_ADDRSTRLEN ||
                           ::inet_pton(AF_INET, string::Str(host).c_str(), &address) != 1))
        why = "invalid address";
    if (why != nullptr) {
        QUARN_LOG(log::Level::Debug, "Failed to parse address", text, why);
        return false;
    }
    return (ntohl(address.s_addr) >> 24) == 127;
}

ErrorOr<std::vector<string::Str>> hostIps() noexcept {
    return guarded([]() -> ErrorOr<std::vector<string::Str>> {
        char name[80] = {};
        // One byte is held back so the zeroed buffer stays terminated even if the name fills the
        // rest.
        if (::gethostname(name, sizeof name - 1) != 0)
            return Error(error::systemCode(), "Failed to get local hostname");
        auto all = lookUp(name, "Failed to lookup local hostname");
        if (!all.hasValue()) return all;
        std::erase_if(*all, [](const string::Str& ip) { return isLoopback(ip); });
        return all;
    });
}

ErrorOr<std::vector<string::Str>> resolve(string::StrView name) noexcept {
    return guarded([&] { return lookUp(string::Str(name), "Failed to resolve"); });
}

} // namespace quarn::net

namespace quarn {

string::Str __toString(const sockaddr_in& address, DisambigTag) { return net::addressText(address); }

} // namespace quarn
