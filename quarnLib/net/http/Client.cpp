/*
 * Sends one HTTP request with libcurl and turns the outcome into a Response or an Error.
 * Client::send checks the request, sets up a fresh curl handle and blocks in curl_easy_perform;
 * meanwhile curl calls the three callbacks, which fill the HttpTransfer on send's stack or end the
 * transfer. Afterwards send reads the flags in it before curl's own result, because they say why a
 * callback gave up. The callbacks are noexcept and catch what they might throw, since an exception
 * must not pass through curl's C code.
 */
#include "quarnLib/net/http/Client.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>

namespace quarn::net::http {

namespace {

struct CurlEasyDelete {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlListDelete {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// What the transfer's callbacks fill in.
struct HttpTransfer {
    // The code stays -1 until send sets the real status after the transfer.
    explicit HttpTransfer(Scheme scheme) noexcept : response(scheme, -1) {}
    Response response;
    string::Str body;
    bool tooLarge = false;
    // Set when the progress callback ended the transfer, so that send can tell a requested stop
    // from a network failure.
    bool stopped = false;
};

// Called once per received chunk. Returning any number other than `bytes` makes curl end the
// transfer.
std::size_t httpClientWriteBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const std::size_t bytes = size * count;
    auto& body = transfer->body;
    // Tested before the append, so the buffer never grows past the limit; a body of exactly
    // maxResponseBody bytes still passes.
    if (body.size() + bytes > Client::maxResponseBody) {
        transfer->tooLarge = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    try {
        body.append(data, bytes);
    } catch (...) {
        // tooLarge stays false here, so send reports curl's write error and not an oversized body.
        return 0;
    }
    return bytes;
}

// curl passes one complete header line per call, status lines and the closing empty line included;
// the empty one has no colon and is skipped.
std::size_t httpClientHeaderLine(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const std::size_t bytes = size * count;
    try {
        const string::StrView line = string::trim(string::StrView(data, bytes), "\r\n");
        if (string::startsWith(line, "HTTP/")) {
            // A new status line (after a redirect or a 100 Continue): the headers start over.
            transfer->response = Response(transfer->response.scheme());
            transfer->body.clear();
        } else if (const auto colon = line.find(':'); colon != string::StrView::npos) {
            // The first colon splits, so "X-Time: 10:30" gives "X-Time" and "10:30".
            transfer->response.addHeader(line.substr(0, colon), string::trim(line.substr(colon + 1), " \t"));
        }
    } catch (...) {
        return 0;
    }
    return bytes;
}

// curl calls this repeatedly during the transfer, also while no data arrives, so a stalled request
// notices a stop too. It runs on the thread that called send, the one whose stop request counts.
int httpClientProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* transfer = static_cast<HttpTransfer*>(user);
    if (async::stopRequested()) {
        transfer->stopped = true;
        return 1; // aborts with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

bool holdsLineBreak(string::StrView text) noexcept { return text.find_first_of("\r\n") != string::StrView::npos; }

Error curlFailure(CURLcode code, const char* detail) {
    return makeError(error::Code::HttpClient,
                     toMessage("Http request failed:", curl_easy_strerror(code), detail && *detail ? detail : ""));
}

} // namespace

ErrorOr<Response> Client::send(const Request& request) const noexcept {
    return guarded([&]() -> ErrorOr<Response> {
        const URI& uri = request.uri();
        if (uri.authority().empty())
            return makeError(error::Code::HttpClient, toMessage("Http request without a host:", uri));
        if (uri.scheme() == Scheme::Https) {
            std::error_code ec;
            // Checked up front to give an error that names the file. The error_code overload
            // doesn't throw; a path that can't be examined counts as not found.
            if (config_.caFile.empty() || !std::filesystem::is_regular_file(config_.caFile.std(), ec))
                return makeError(error::Code::HttpClient, toMessage("CA file not found:", config_.caFile));
        }
        // curl keeps only a pointer to this list. Declared before the handle, it is freed after
        // it.
        std::unique_ptr<curl_slist, CurlListDelete> headerList;
        for (const auto& [name, value] : request.headers()) {
            // A line break inside a header would end it early and turn the rest into a header line
            // of its own.
            if (holdsLineBreak(name) || holdsLineBreak(value) || name.empty())
                return makeError(error::Code::HttpClient, toMessage("Refused a header with a line break:", name));
            if (name == "content-length") continue; // curl sends the body's length itself
            // "name;" is curl's notation for a header with an empty value; "name:" would tell curl
            // to leave the header out.
            const string::Str line = value.empty() ? name + ";" : name + ": " + value;
            // On failure curl_slist_append returns null and leaves the old list alone, so
            // headerList still owns and frees it. On success the result includes the old nodes, so
            // ownership is released before the reset, which would otherwise free them.
            curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
            if (grown == nullptr) throw std::bad_alloc();
            (void)headerList.release();
            headerList.reset(grown);
        }
        // No "Expect: 100-continue" round trip for bodies.
        if (curl_slist* grown = curl_slist_append(headerList.get(), "Expect:")) {
            (void)headerList.release();
            headerList.reset(grown);
        }

        std::unique_ptr<CURL, CurlEasyDelete> handle(curl_easy_init());
        if (!handle) return makeError(error::Code::HttpClient, string::Str("Failed to create a curl handle"));
        CURL* h = handle.get();
        char errorText[CURL_ERROR_SIZE] = {};
        HttpTransfer transfer(uri.scheme());
        const string::Str url = uri.text(true);

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Any other scheme that curl supports, such as file, is refused.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_CAINFO, config_.caFile.c_str());
        // The first option checks the certificate chain against the CA file; the second, with 2,
        // requires the certificate to match the host name.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, config_.tcpKeepAlive ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(config_.maxConnections));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connectTimeoutMs));
        // Covers the whole request, connecting included; for curl 0 means no limit.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.httpRequestTimeoutMs));
        // Both values are needed; with either at 0 a slow transfer is bounded only by the overall
        // timeout.
        if (config_.lowSpeedLimit > 0 && config_.requestTimeoutMs > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(config_.lowSpeedLimit));
            // curl takes whole seconds here: 2500 ms becomes 2, and 400 ms becomes 1, since 0
            // would switch the check off.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(config_.requestTimeoutMs < 1000 ? 1 : config_.requestTimeoutMs / 1000));
        }
        // A signature covers the host and path, so it wouldn't fit the redirect's target. The
        // caller then receives the 3xx response itself.
        const bool follow = config_.followRedirects && !request.hasHeader("authorization");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
        if (follow) {
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        }
        // The body first: setting it switches curl to POST, which the method then overrides.
        const bool withBody = !request.body().empty() || request.method() == Method::Post;
        if (withBody) {
            // The size is given explicitly because the body may contain zero bytes, where curl
            // would otherwise stop counting. curl doesn't copy the data; `request` holds it until
            // the transfer is over.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body().data());
        }
        // NOBODY keeps curl from waiting for a body that a HEAD response never has. A GET with a
        // body goes to the last branch, which puts "GET" over the POST set above. POST needs
        // nothing more, as withBody is always true for it.
        if (request.method() == Method::Head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else if (request.method() == Method::Get && !withBody) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        else if (request.method() != Method::Post)
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, string::enumName(request.method()).data());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, httpClientWriteBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, httpClientHeaderLine);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, httpClientProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        // curl's progress reporting is off by default, and without this the stop check would never
        // run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

        QUARN_LOG(log::Topic::HttpClient, "Sending request", request);
        const CURLcode result = curl_easy_perform(h);
        // Both flags come before `result`, which in these cases holds only curl's general abort or
        // write error.
        if (transfer.stopped) return makeError(error::Code::Cancelled, string::Str("Stop requested"));
        if (transfer.tooLarge)
            return makeError(error::Code::HttpClient,
                             toMessage("Http response body exceeds", Client::maxResponseBody, "bytes"));
        if (result != CURLE_OK) return curlFailure(result, errorText);
        // A status such as 404 is no failure here; it reaches the caller as a normal Response.
        long code = -1;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        transfer.response.setCode(static_cast<int>(code));
        QUARN_LOG(log::Topic::HttpClient, "Received response", code, "with", transfer.body.size(),
                  "body bytes");
        // Moved only after the log line above has read the body's size.
        transfer.response.setBody(std::move(transfer.body));
        return std::move(transfer.response);
    });
}

} // namespace quarn::net::http
