// http-probe: drives the library's HTTP server, client and parameter-store reader
// from a shell, for the script tests and the benchmark.
//
//   http-probe serve [MAX_REQUEST_SIZE]   serves on 127.0.0.1 (a free port), prints
//                                          "port N", answers every request with a
//                                          JSON echo of it (secret header values
//                                          filtered); SIGTERM or SIGINT stops it
//   http-probe get URL [METHOD] [BODY]    sends one request through Factory::makeClient,
//                                          prints "status N" and the body
//   http-probe get-signed URL             a GET signed with the environment's
//                                          credentials (region us-east-1, service ssm)
//   http-probe sign URL BODY EPOCH        signs a POST of BODY to URL at EPOCH (seconds)
//                                          with the environment's credentials for
//                                          us-east-1/ssm; prints the headers
//   http-probe zoz PREFIX... [-- NAME...]  loads the prefixes and prints each NAME's
//                                          value ("NAME=VALUE", or "NAME absent")
//   http-probe bench-client URL SECONDS   sends GETs for SECONDS, prints requests/s
//
// Log records go to the console at level Debug with the topics HttpServer,
// HttpClient and HttpParse on. The application is named "Ferrow", so requests
// carry the user-agent "Ferrow/<version>". Exit status: 0, 3 on a failure, 2 on
// a usage error.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/net/aws/credentials.h"
#include "quarnLib/net/aws/init.h"
#include "quarnLib/net/aws/options.h"
#include "quarnLib/net/aws/sigv4.h"
#include "quarnLib/net/aws/zoz/api.h"
#include "quarnLib/net/http/Client.h"
#include "quarnLib/net/http/Factory.h"
#include "quarnLib/net/http/Server.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace http = quarn::net::http;
namespace aws = quarn::net::aws;
using namespace std::chrono_literals;

namespace {

// Returns the usage status itself, so a caller can report and leave in one statement. The text
// goes to standard error, which keeps standard output for the results a script reads.
int usage() {
    std::fprintf(stderr, "usage: http-probe serve [MAX] | get URL [METHOD] [BODY] | get-signed URL | "
                         "sign URL BODY EPOCH | zoz PREFIX... [-- NAME...] | bench-client URL SECONDS\n");
    return 2;
}

// Blocks the calling thread until a stop is requested. The condition is local, so no other code
// can notify it: the wake-up has to come through the thread's stop token passed as the last
// argument, and the predicate then confirms the stop.
void waitForStop() {
    quarn::async::ConditionMutex idle;
    auto lock = idle.lock();
    quarn::async::waitUntil(idle, lock, [] { return quarn::async::stopRequested(); },
                            quarn::async::currentStopToken());
}

// Returns 3 when the server cannot start, and 0 after a requested stop. The calling thread does
// nothing but wait in between; requests are answered by the handler given to the server.
int serve(std::uint64_t maxRequestSize) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The handler
    // captures nothing and keeps no state from one request to the next.
    http::Server server("http-probe", {"127.0.0.1", 0, quarn::net::Timeouts{10s, 10s, 10s}}, maxRequestSize,
                        [](std::string_view peer, std::shared_ptr<http::Request> request) {
                            nlohmann::json echo = {{"method", quarn::toString(request->method()).std()},
                                                   {"uri", quarn::toString(request->uri()).std()},
                                                   {"peer", std::string(peer)},
                                                   {"body", request->body().std()}};
                            // The echo is logged with the response: secrets stay out of it.
                            for (const auto& [name, value] : request->headers())
                                echo["headers"][name] =
                                    http::isSensitiveHeader(name) ? std::string("[FILTERED]") : value.std();
                            auto response = std::make_shared<http::Response>(*request, 200);
                            response->setHeader("Content-Type", "application/json");
                            // An indent of -1 gives compact output on one line. The replace
                            // handler substitutes invalid UTF-8 with U+FFFD; the default handler
                            // would throw on a request body that is not valid UTF-8.
                            response->setBody(echo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                            return response;
                        });
    if (quarn::Error failed = server.start(128)) {
        std::fprintf(stderr, "start failed: %s\n", failed.what());
        return 3;
    }
    // The real port is asked of the server only after a successful start, because the configured
    // value was 0.
    std::printf("port %u\n", static_cast<unsigned>(server.localPort()));
    // Standard output is fully buffered when it is a pipe. Without the flush, a script waiting for
    // the port line would see nothing while the server runs.
    std::fflush(stdout);
    waitForStop();
    server.stop();
    return 0;
}

// Each step can fail on its own, and a failure prints one "error" line on standard output and
// returns 3. Any HTTP response counts as success here: a 404 prints "status 404" and still returns
// 0.
int get(const std::string& url, const std::string& method, const std::string& body, bool sign) {
    auto config = aws::clientConfiguration();
    if (!config.hasValue()) {
        std::printf("error %s\n", config.error().message().c_str());
        return 3;
    }
    auto client = http::Factory::makeClient(*config);
    if (!client.hasValue()) {
        std::printf("error %s\n", client.error().message().c_str());
        return 3;
    }
    // The checked conversion turns an unknown method into a reported error before a request is
    // built.
    auto parsedMethod = quarn::fromStringChecked<http::Method>(method);
    if (!parsedMethod.hasValue()) {
        std::printf("error %s\n", parsedMethod.error().message().c_str());
        return 3;
    }
    auto request = http::Factory::makeRequest(quarn::fromString<http::URI>(url), *parsedMethod, body);
    if (sign) {
        auto credentials = aws::findCredentials();
        if (!credentials.hasValue()) {
            std::printf("error %s\n", credentials.error().message().c_str());
            return 3;
        }
        // Signing comes last, once method, URI and body are in place, because a SigV4 signature
        // covers them; a later change to a signed part would invalidate it.
        aws::signRequest(*request, *credentials, "us-east-1", "ssm", std::chrono::system_clock::now());
    }
    auto response = (*client)->send(*request);
    if (!response.hasValue()) {
        std::printf("error %s\n", response.error().message().c_str());
        return 3;
    }
    std::printf("status %d\n%s\n", response->code(), response->body().c_str());
    return 0;
}

// Builds and signs a request but never sends it. Taking the time from the caller instead of the
// clock lets a script compare the signature with a known one; an epoch of 86400 signs for exactly
// one day after the Unix epoch.
int sign(const std::string& url, const std::string& body, long long epoch) {
    auto credentials = aws::findCredentials();
    if (!credentials.hasValue()) {
        std::printf("error %s\n", credentials.error().message().c_str());
        return 3;
    }
    // Both headers are given at construction so that they are already present when the request is
    // signed.
    auto request = http::Factory::makeRequest(
        quarn::fromString<http::URI>(url), http::Method::Post, body,
        {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", "AmazonSSM.GetParametersByPath"}});
    aws::signRequest(*request, *credentials, "us-east-1", "ssm",
                     std::chrono::system_clock::time_point(std::chrono::seconds(epoch)));
    for (const auto& [name, value] : request->headers()) std::printf("%s: %s\n", name.c_str(), value.c_str());
    return 0;
}

// A failed load does not end the function: the names are still looked up and printed, and the
// status stays 3. An absent name is only printed and leaves the status alone.
int zoz(const std::vector<quarn::string::Str>& prefixes, const std::vector<std::string>& names) {
    int status = 0;
    try {
        aws::zoz::load(prefixes);
        std::printf("loaded\n");
    } catch (const std::exception& e) {
        std::printf("failed %s\n", e.what());
        status = 3;
    }
    for (const auto& name : names) {
        if (auto value = aws::zoz::get(name)) std::printf("%s=%s\n", name.c_str(), value->c_str());
        else std::printf("%s absent\n", name.c_str());
    }
    return status;
}

// Sends one request at a time from this thread, reusing a single client and a single request. Both
// are built before the clock starts, so their setup is not measured.
int benchClient(const std::string& url, double seconds) {
    auto config = aws::clientConfiguration();
    if (!config.hasValue()) return 3;
    const http::Client client(*config);
    const auto request = http::Factory::makeRequest(quarn::fromString<http::URI>(url), http::Method::Get);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long count = 0, failures = 0;
    // The deadline is checked only between requests, so a request under way at the end is allowed
    // to finish. A stop request also ends the loop early.
    while (std::chrono::steady_clock::now() < end && !quarn::async::stopRequested()) {
        auto response = client.send(*request);
        // Only status 200 counts as a success; a 204 or a redirect is a failure here, just like a
        // missing response.
        if (response.hasValue() && response->code() == 200) ++count;
        else ++failures;
    }
    // The time is measured again because the loop may end before or after the deadline. With 5000
    // successes in 2.5 s the rate is 2000; failures are left out of it.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("client requests/s %.0f (%ld requests, %ld failures, %.1f s)\n", count / elapsed, count, failures,
                elapsed);
    return failures == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // The application object gets the program name alone, so it never sees the probe's command and
    // operands. The array ends with a null pointer, as argv does.
    char* programOnly[] = {argv[0], nullptr};
    const quarn::Quarn::LibApp app("Ferrow", 1, programOnly);
    if (quarn::Error e = quarn::init(); e.failed()) {
        std::fprintf(stderr, "init failed: %s\n", e.what());
        return 2;
    }
    // Debug records would distort a measurement, so benchmarks skip them. For serve, the variable
    // only has to be set; its value is not looked at, so even "0" silences the log.
    const bool bench = command == "bench-client" || (command == "serve" && std::getenv("HTTP_PROBE_QUIET"));
    if (!bench) {
        quarn::log::setLevel(quarn::log::Level::Debug);
        for (auto topic : {quarn::log::Topic::HttpServer, quarn::log::Topic::HttpClient, quarn::log::Topic::HttpParse})
            quarn::log::setTopic(topic, true);
    }
    int status = 2;
    {
        // The inner block makes this object end before the library is torn down below, while still
        // covering every command.
        auto started = aws::initScope();
        // Each branch tests the operand count along with the name, so a known command with the
        // wrong count ends in the usage branch: "sign URL BODY" has two operands instead of three
        // and returns 2.
        if (command == "serve" && args.size() <= 1) {
            status = serve(args.empty() ? 64 * 1024 : std::stoull(args[0]));
        } else if (command == "get" && !args.empty() && args.size() <= 3) {
            status = get(args[0], args.size() > 1 ? args[1] : "GET", args.size() > 2 ? args[2] : "", false);
        } else if (command == "get-signed" && args.size() == 1) {
            status = get(args[0], "GET", "", true);
        } else if (command == "sign" && args.size() == 3) {
            status = sign(args[0], args[1], std::stoll(args[2]));
        } else if (command == "zoz" && !args.empty()) {
            std::vector<quarn::string::Str> prefixes;
            std::vector<std::string> names;
            // The first "--" switches from prefixes to names: "/a /b -- X Y" loads /a and /b, then
            // looks up X and Y. Further "--" arguments are dropped.
            bool inNames = false;
            for (const auto& arg : args) {
                if (arg == "--") inNames = true;
                else if (inNames) names.push_back(arg);
                else prefixes.emplace_back(arg);
            }
            status = zoz(prefixes, names);
        } else if (command == "bench-client" && args.size() == 2) {
            status = benchClient(args[0], std::stod(args[1]));
        } else {
            status = usage();
        }
    }
    // Pushes the results out before the teardown starts.
    std::fflush(stdout);
    quarn::deinit();
    return status;
}
