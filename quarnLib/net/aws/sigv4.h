#pragma once
// Signing HTTP requests with AWS Signature Version 4 (HMAC-SHA256).
//
//   aws::Credentials credentials = ...;             // see credentials.h
//   aws::signRequest(*request, credentials, "eu-west-1", "ssm", std::chrono::system_clock::now());
//
// The request gets "host" (the URI's authority, with the port when it is not the
// scheme's default), "x-amz-date" and, with a session token,
// "x-amz-security-token"; then "authorization":
//   AWS4-HMAC-SHA256 Credential=<key id>/<yyyymmdd>/<region>/<service>/aws4_request,
//   SignedHeaders=<names>, Signature=<64 hex digits>
// Every header but user-agent, expect and x-amzn-trace-id is signed. The
// canonical path is the URI's path as it goes on the wire with each segment
// percent-encoded once more (the rule of every service but S3); the query
// parameters are sorted as they stand. A signed request is never redirected by http::Client.
// The secret never leaves this file other than as the signature.

#include "quarnLib/string/Str.h"

#include <chrono>

namespace quarn::net::http {
class Request;
}

namespace quarn::net::aws {

/// Access key, secret and optional session token. No text form: none of it is
/// ever written anywhere but into a signature and the token header.
struct Credentials {
    string::Str accessKeyId;
    string::Str secretAccessKey;
    string::Str sessionToken;

    Credentials() = default;
    Credentials(string::Str id, string::Str secret, string::Str token = {})
        : accessKeyId(std::move(id)), secretAccessKey(std::move(secret)), sessionToken(std::move(token)) {}
    Credentials(const Credentials&) = default;
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(const Credentials&) = default;
    Credentials& operator=(Credentials&&) noexcept = default;
    /// Wipes the secret.
    ~Credentials();
};

/// Signs `request` for `region` and `service` at the time `now`.
void signRequest(http::Request& request, const Credentials& credentials, string::StrView region,
                 string::StrView service, std::chrono::system_clock::time_point now);

} // namespace quarn::net::aws
