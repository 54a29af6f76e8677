/*
 * Fetches configuration parameters page by page from the parameter store and keeps them in a table
 * that the whole process shares. load makes sure the HTTP layer runs and hands each prefix to
 * loadParams, which signs and sends one request per page and stores the values; get only reads the
 * table and never contacts the store. Both take the table's lock. Failures to get credentials or a
 * usable answer leave through zozFailure and carry the same error code.
 */
#include "quarnLib/net/aws/zoz/api.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/aws/credentials.h"
#include "quarnLib/net/aws/init.h"
#include "quarnLib/net/aws/options.h"
#include "quarnLib/net/aws/sigv4.h"
#include "quarnLib/net/http/Client.h"
#include "quarnLib/net/http/Factory.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>

namespace quarn::net::aws::zoz {

namespace {

struct ZozTable {
    std::recursive_mutex mutex;
    std::map<string::Str, string::Str> values;
};

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
ZozTable& zozTable() {
    static ZozTable table;
    return table;
}

[[noreturn]] void zozFailure(string::StrView name, string::StrView message) {
    throw makeError(error::Code::ZozParam, toMessage("Failed to query for ZOZ parameters", name, message),
                    log::Selector(log::Level::Debug));
}

// The error name and message of a failed store request ("__type" may be
// "<namespace>#<name>").
std::pair<string::Str, string::Str> zozErrorOf(const http::Response& response) {
    // The status code serves as the name when the body isn't a JSON object or has no "__type"
    // string.
    string::Str name = toMessage("HttpStatus", response.code());
    string::Str message;
    nlohmann::json doc;
    if (json::parseQuiet(response.body(), json::maxNesting, doc) == json::Parsed::Document && doc.is_object()) {
        if (auto type = doc.find("__type"); type != doc.end() && type->is_string()) {
            const auto text = type->get<std::string>();
            // "ns#Denied" gives "Denied"; a text without '#' is kept whole.
            name = string::Str(text.substr(text.find('#') == std::string::npos ? 0 : text.find('#') + 1));
        }
        // Either spelling is accepted; with both present "Message" wins, being read last.
        for (const char* key : {"message", "Message"})
            if (auto found = doc.find(key); found != doc.end() && found->is_string())
                message = found->get<std::string>();
    }
    return {name, message};
}

void loadParams(const string::Str& prefix) {
    auto& table = zozTable();
    std::lock_guard lock(table.mutex);
    auto config = clientConfiguration();
    // Thrown as it is, so a bad setting keeps its own error code and doesn't become ZozParam.
    if (!config.hasValue()) throw std::move(config).error();
    const http::Client client(std::move(*config));
    auto credentials = findCredentials();
    if (!credentials.hasValue()) zozFailure("MissingCredentials", credentials.error().message());
    const string::Str region = findRegion();
    http::URI endpoint = findEndpoint(region);
    // The operation is named in the x-amz-target header, so a path or query in a configured
    // endpoint is replaced.
    endpoint.setPath("/");
    endpoint.setQuery("");

    std::optional<string::Str> token;
    // A store that hands out a token it gave before would be asked for the same
    // pages without end, with the table's lock held.
    std::set<string::Str> tokensSeen;
    std::uint64_t count = 0;
    // `token` has three states: unset before the first page, non-empty while another page follows,
    // empty after the last. With two pages it goes from unset to, say, "t1" and then to "", and
    // the loop ends.
    while (!(token && token->empty())) {
        nlohmann::json body = {{"Path", prefix.std()}, {"WithDecryption", true}, {"MaxResults", 10}};
        if (token) body["NextToken"] = token->std();
        auto request = http::Factory::makeRequest(
            endpoint, http::Method::Post, body.dump(),
            {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", "AmazonSSM.GetParametersByPath"}});
        // Signed anew for every page, because the body carries the token and the signature covers
        // body and time.
        signRequest(*request, *credentials, region, "ssm", std::chrono::system_clock::now());
        auto response = client.send(*request);
        if (!response.hasValue()) zozFailure("NetworkError", response.error().message());
        if (response->code() != 200) {
            const auto [name, message] = zozErrorOf(*response);
            zozFailure(name, message);
        }
        nlohmann::json page;
        if (json::parseQuiet(response->body(), json::maxNesting, page) != json::Parsed::Document || !page.is_object())
            zozFailure("InvalidResponse", "The store's answer is not a JSON object");
        // Emptied first, so an answer without a NextToken string ends the loop and the old token
        // isn't sent again.
        token = string::Str();
        if (auto next = page.find("NextToken"); next != page.end() && next->is_string())
            token = string::Str(next->get<std::string>());
        // insert reports false for a token already in the set. The check comes before the values
        // are stored, so nothing of such a page enters the table.
        if (!token->empty() && !tokensSeen.insert(*token).second)
            zozFailure("InvalidResponse", "The store's answer repeats an earlier NextToken");
        if (auto parameters = page.find("Parameters"); parameters != page.end()) {
            if (!parameters->is_array()) zozFailure("InvalidResponse", "Parameters is not a list");
            for (const auto& parameter : *parameters) {
                // find on a JSON value that isn't an object returns end(), so it may run before
                // the is_object check. The condition tests for end() before it looks at the types.
                const auto name = parameter.find("Name");
                const auto value = parameter.find("Value");
                if (!parameter.is_object() || name == parameter.end() || value == parameter.end() ||
                    !name->is_string() || !value->is_string())
                    zozFailure("InvalidResponse", "A parameter without a name or a value");
                // Stored at once, so entries ahead of a malformed one in the same page stay in the
                // table after the failure.
                table.values[string::Str(name->get<std::string>())] = string::Str(value->get<std::string>());
                ++count;
            }
        }
    }
    QUARN_LOG(log::Level::Debug, "Loaded", count, "ZOZ parameters for prefix", prefix);
}

} // namespace

void load(const std::vector<string::Str>& prefixes) {
    // init stops a running layer before starting it, which would pull libcurl's global state from
    // under other clients; hence the check.
    if (!started()) ignore(init(), "a failed start shows in the first request");
    for (const auto& prefix : prefixes) loadParams(prefix);
}

std::optional<string::Str> get(string::StrView name) {
    auto& table = zozTable();
    std::lock_guard lock(table.mutex);
    const auto found = table.values.find(string::Str(name));
    if (found == table.values.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released and a later load replaces the
    // entry.
    return found->second;
}

} // namespace quarn::net::aws::zoz
