// cloud-sim: a simulated cloud service for the gateway's tests, benchmarks and
// demo. It speaks the cloud's line protocol on 127.0.0.1 only and is written
// apart from the gateway's own networking and cloud-link code (raw OpenSSL and
// POSIX sockets), so that each side checks the other.
//
//   cloud-sim --cert leaf.crt --key leaf.key --keys cloud-keys.json
//             [--port N] [--psk-port N] [--control-port N] [--psk-token T]
//
// Ports of 0 (the default) are chosen by the system. When it is ready it writes
// one line to standard output: {"port": N, "psk_port": N, "control_port": N}.
// SIGINT or SIGTERM end it. The control channel is described in Control.h.

#include "Control.h"
#include "Server.h"
#include "Session.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

namespace {

int usage(const std::string& why) {
    std::cerr << "cloud-sim: " << why << "\n"
              << "usage: cloud-sim --cert FILE --key FILE --keys FILE [--port N] [--psk-port N] "
                 "[--control-port N] [--psk-token TEXT]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options = {
        {"--port", "0"}, {"--psk-port", "0"}, {"--control-port", "0"}, {"--psk-token", "sim-token"}};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") return usage("a simulated cloud service on 127.0.0.1");
        if (i + 1 >= argc || name.rfind("--", 0) != 0) return usage("bad argument " + name);
        options[name] = argv[++i];
    }
    for (const char* required : {"--cert", "--key", "--keys"})
        if (!options.count(required)) return usage(std::string("missing ") + required);

    // Signals are taken by this thread alone; a peer that goes away is no signal.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        cloudsim::Setup setup;
        setup.keys = cloudsim::readKeyFile(options["--keys"]);
        setup.pskToken = options["--psk-token"];
        setup.certContext = cloudsim::makeCertContext(options["--cert"], options["--key"]);
        setup.pskContext = cloudsim::makePskContext();
        cloudsim::State state;
        cloudsim::Server server;
        const auto port = [&](const char* name) { return static_cast<std::uint16_t>(std::stoul(options[name])); };
        const auto mainPort = server.listen(port("--port"), [&](int fd, const std::string& peer) {
            cloudsim::serveMain(setup, state, fd, peer);
        });
        const auto pskPort = server.listen(port("--psk-port"), [&](int fd, const std::string& peer) {
            cloudsim::servePskOnly(setup, state, fd, peer);
        });
        const auto controlPort = server.listen(port("--control-port"), [&](int fd, const std::string&) {
            cloudsim::serveControl(setup, state, fd);
        });
        std::cout << nlohmann::json{{"port", mainPort}, {"psk_port", pskPort}, {"control_port", controlPort}}.dump()
                  << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "cloud-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
