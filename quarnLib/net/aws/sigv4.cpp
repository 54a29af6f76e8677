/*
 * Signs a request by reducing it to one canonical text, hashing that, and keying the hash with a
 * key derived from the secret. signRequest first sets the headers that belong to the signature,
 * then builds the text from the request's method, path, query, headers and body, and writes the
 * authorization header last. A later change to any of these signed parts makes the signature
 * invalid, so signing is the last step before sending. A request may be signed again, since an old
 * authorization header is removed first.
 */
#include "quarnLib/net/aws/sigv4.h"

#include "quarnLib/net/http/Message.h"
#include "quarnLib/net/urlEncoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace quarn::net::aws {

namespace {

using SigDigest = std::array<unsigned char, 32>;

// Two lower-case digits per byte, high half first: 0xA7 gives "a7". The case matters, because the
// digests become part of texts that are hashed again.
string::Str sigHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    string::Str out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

string::Str sigSha256Hex(string::StrView data) {
    SigDigest digest{};
    // No length is asked for, as SHA-256 always fills exactly the 32 bytes of SigDigest.
    if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return sigHex(digest.data(), digest.size());
}

SigDigest sigHmac(const unsigned char* key, std::size_t keySize, string::StrView data) {
    SigDigest out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(keySize), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out.data(), &size) == nullptr ||
        size != out.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

// Blanks at both ends dropped, inner runs of blanks made one.
string::Str sigHeaderValue(string::StrView value) {
    string::Str out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A blank is only remembered here and written before the next other character, so
            // leading and trailing runs vanish: "  a  b " gives "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Splits the query, sorts by key and then by value, and joins it again without changing the
// encoding. Empty pieces are dropped and a key without '=' gets one: "b=2&a&a=1" becomes
// "a=&a=1&b=2".
string::Str sigCanonicalQuery(string::StrView query) {
    std::vector<std::pair<string::Str, string::Str>> params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            params.emplace_back(string::Str(piece.substr(0, eq)),
                                eq == string::StrView::npos ? string::Str() : string::Str(piece.substr(eq + 1)));
        }
        if (amp == string::StrView::npos) break;
        query.remove_prefix(amp + 1);
    }
    std::sort(params.begin(), params.end());
    string::Str out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) out += '&';
        out += key + "=" + value;
    }
    return out;
}

// The path of the canonical request: each segment of the path as it goes on the
// wire encoded once more ("%2F" becomes "%252F"), as the services other than S3 expect.
string::Str sigCanonicalPath(string::StrView path) {
    string::Str out;
    // Splitting at '/' keeps the separators out of the encoding. The last segment may be empty, so
    // "/" stays "/" and a trailing slash is kept.
    while (true) {
        const auto slash = path.find('/');
        out += net::urlEncodeComponent(path.substr(0, slash));
        if (slash == string::StrView::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

// The match is exact, so it relies on lower-case names. A header not listed here is signed and
// must arrive with the value it has now.
bool sigUnsigned(string::StrView name) {
    return name == "user-agent" || name == "expect" || name == "x-amzn-trace-id" || name == "authorization";
}

} // namespace

Credentials::~Credentials() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (!secretAccessKey.empty()) OPENSSL_cleanse(secretAccessKey.data(), secretAccessKey.size());
}

void signRequest(http::Request& request, const Credentials& credentials, string::StrView region,
                 string::StrView service, std::chrono::system_clock::time_point now) {
    const auto& uri = request.uri();
    string::Str host = uri.authority();
    // The signed host must equal the one the server receives: port 8443 under https is added, 443
    // is not.
    if (uri.port() != http::defaultPort(uri.scheme())) host += ":" + std::to_string(uri.port());
    const std::time_t stamp = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r fills the local `utc`, whereas gmtime shares one static buffer between threads.
    if (gmtime_r(&stamp, &utc) == nullptr) throw std::runtime_error("The time cannot be shown in UTC");
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; the padding keeps the text
    // at a fixed width.
    const string::Str amzDate = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                            utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Cut from the same text, so the day in the scope can't differ from the one in x-amz-date,
    // even around midnight.
    const string::Str day = amzDate.substr(0, 8);

    // These headers must be in place before the loop below, which signs what it finds in the
    // request.
    request.removeHeader("authorization");
    request.setHeader("host", host);
    request.setHeader("x-amz-date", amzDate);
    if (!credentials.sessionToken.empty()) request.setHeader("x-amz-security-token", credentials.sessionToken);

    string::Str canonicalHeaders, signedHeaders;
    // One loop builds both texts, so the names in signedHeaders have the order of the lines in
    // canonicalHeaders. Each line ends in a newline; with the one in the format below, that leaves
    // the required empty line after the headers.
    for (const auto& [name, value] : request.headers()) { // names lower-case, in byte order
        if (sigUnsigned(name)) continue;
        canonicalHeaders += name + ":" + sigHeaderValue(value) + "\n";
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += name;
    }
    const string::Str canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", string::enumName(request.method()),
                                              sigCanonicalPath(uri.requestPath()).std(), sigCanonicalQuery(uri.query()).std(),
                                              canonicalHeaders.std(), signedHeaders.std(),
                                              sigSha256Hex(request.body()).std());
    const string::Str scope = fmt::format("{}/{}/{}/aws4_request", day.std(), region, service);
    const string::Str toSign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate.std(), scope.std(), sigSha256Hex(canonical).std());

    string::Str secretKey = "AWS4" + credentials.secretAccessKey;
    // Each HMAC result keys the next, in the fixed order day, region, service, "aws4_request". The
    // final key therefore fits only this scope, and the order must match the scope text above.
    SigDigest key = sigHmac(reinterpret_cast<const unsigned char*>(secretKey.data()), secretKey.size(), day);
    OPENSSL_cleanse(secretKey.data(), secretKey.size());
    for (const string::StrView part : {region, service, string::StrView("aws4_request")})
        key = sigHmac(key.data(), key.size(), part);
    const SigDigest signature = sigHmac(key.data(), key.size(), toSign);
    OPENSSL_cleanse(key.data(), key.size());

    request.setHeader("authorization",
                      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.accessKeyId.std(), scope.std(), signedHeaders.std(),
                                  sigHex(signature.data(), signature.size()).std()));
}

} // namespace quarn::net::aws
