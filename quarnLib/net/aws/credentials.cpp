/*
 * Looks up the key pair, region and endpoint for the parameter store's client, trying one source
 * after another until one gives a usable value. Nothing is cached: each call reads the environment
 * again, and findCredentials also reads the file when the variables don't hold a full pair. Only
 * the credentials can be missing; region and endpoint end in built-in defaults.
 */
#include "quarnLib/net/aws/credentials.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <openssl/crypto.h>

namespace quarn::net::aws {

namespace {

// A variable set to "" counts as unset, so the callers fall through to their next source.
std::optional<string::Str> nonEmptyEnv(string::StrView name) {
    auto value = plat::getEnv(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The [default] profile's keys of a credentials file.
Credentials credentialsFromProfile(string::StrView text) {
    Credentials found;
    bool inDefault = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = string::trim(text.substr(0, end));
        // Without a final newline `end` is npos and `end + 1` would wrap to 0, removing nothing
        // and looping forever; the whole rest is taken instead.
        text.remove_prefix(end == string::StrView::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // For "[default]" the bracket is at 8, so the seven characters from 1 are compared.
            inDefault = string::trim(line.substr(1, line.find(']') - 1)) == "default";
            continue;
        }
        if (!inDefault) continue;
        const auto eq = line.find('=');
        if (eq == string::StrView::npos) continue;
        const auto key = string::trim(line.substr(0, eq));
        // Only the first '=' splits, so a value that contains '=' stays whole. A key given twice
        // keeps its last value.
        const string::Str value(string::trim(line.substr(eq + 1)));
        if (key == "aws_access_key_id") found.accessKeyId = value;
        else if (key == "aws_secret_access_key") found.secretAccessKey = value;
        else if (key == "aws_session_token") found.sessionToken = value;
    }
    return found;
}

} // namespace

ErrorOr<Credentials> findCredentials() noexcept {
    return guarded([]() -> ErrorOr<Credentials> {
        auto id = nonEmptyEnv("AWS_ACCESS_KEY_ID");
        auto secret = nonEmptyEnv("AWS_SECRET_ACCESS_KEY");
        // A lone id or secret is ignored, so a pair never mixes the environment with the file.
        if (id && secret) {
            Credentials credentials(std::move(*id), std::move(*secret), nonEmptyEnv("AWS_SESSION_TOKEN").value_or(""));
            OPENSSL_cleanse(secret->data(), secret->size());
            return credentials;
        }
        string::Str file;
        if (auto named = nonEmptyEnv("AWS_SHARED_CREDENTIALS_FILE")) file = *named;
        else if (auto home = nonEmptyEnv("HOME")) file = *home + "/.aws/credentials";
        if (!file.empty()) {
            auto text = file::readAll(std::filesystem::path(file.std()));
            // An unreadable file is no error of its own; it ends in NotFound below.
            if (text.hasValue()) {
                Credentials credentials = credentialsFromProfile(*text);
                OPENSSL_cleanse(text->data(), text->size());
                if (!credentials.accessKeyId.empty() && !credentials.secretAccessKey.empty()) return credentials;
            }
        }
        return makeError(error::Code::NotFound,
                         toMessage("No AWS credentials found (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or the",
                                   "[default] profile of", file.empty() ? string::Str("~/.aws/credentials") : file,
                                   ")"));
    });
}

string::Str findRegion() {
    if (auto region = nonEmptyEnv("AWS_REGION")) return *region;
    if (auto region = nonEmptyEnv("AWS_DEFAULT_REGION")) return *region;
    return string::Str("us-east-1");
}

http::URI findEndpoint(string::StrView region) {
    // With either variable set, `region` plays no part in the endpoint.
    auto text = nonEmptyEnv("AWS_ENDPOINT_URL_SSM");
    if (!text) text = nonEmptyEnv("AWS_ENDPOINT_URL");
    if (!text) text = "https://ssm." + string::Str(region) + ".amazonaws.com";
    http::URI uri;
    http::URI::__fromString(*text, uri);
    return uri;
}

} // namespace quarn::net::aws
