#pragma once
// The simulated cloud service (tools/cloud-sim) for a test: a data folder laid
// out as the gateway's ("server_ca.crt" of a fresh test CA, "cloud-keys.json"
// with test keys, mode 0600), the simulator started on free loopback ports with
// the CA's leaf, and its control channel (Control.h in tools/cloud-sim).
//
//     quarn::test::CloudSim sim;
//     ASSERT_TRUE(sim.ok());
//     sim.control({{"cmd", "push"}, {"queue", "external"}, {"item", "12|AE1|uri"}});
//     ... connect the gateway's client to 127.0.0.1:sim.port() ...
//     const auto received = sim.control({{"cmd", "received"}})["received"];
//     ... or, after waiting on the gateway's log of an answer, once settled() ...
//
// A test program that uses it is given the simulator's and the CA script's
// paths by the build (FERROW_CLOUD_SIM, FERROW_CLOUD_SIM_CA_SCRIPT; see
// tools/cloud-sim/CMakeLists.txt). The simulator is ended (SIGTERM) and waited
// for when the object goes away; a failure to start is a test failure at once.

#include "quarnLib/test/support/ShellOutput.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace quarn::test {

class CloudSim {
public:
    /// The test keys written into the data folder's key file.
    static constexpr const char* desKey1 = "0e329232ea6d0d73";
    static constexpr const char* pskSecret = "cloud-sim-secret";

    /// `pskToken` is the token whose key the PSK-only port expects.
    explicit CloudSim(const std::string& pskToken = "sim-token") {
#if defined(FERROW_CLOUD_SIM) && defined(FERROW_CLOUD_SIM_CA_SCRIPT)
        start(FERROW_CLOUD_SIM, FERROW_CLOUD_SIM_CA_SCRIPT, pskToken);
#else
        (void)pskToken;
        ADD_FAILURE() << "this test program was not given the cloud simulator (FERROW_CLOUD_SIM)";
#endif
    }

    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    ~CloudSim() {
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cloud-sim ended with status " << status;
        }
        if (stdout_ != nullptr) std::fclose(stdout_);
    }

    bool ok() const { return control_ >= 0; }

    /// The data folder: server_ca.crt, cloud-keys.json (and leaf.crt, leaf.key, ca.key).
    const std::filesystem::path& dataFolder() const { return data_.path(); }
    std::filesystem::path caFile() const { return data_ / "server_ca.crt"; }
    std::filesystem::path keyFile() const { return data_ / "cloud-keys.json"; }

    std::uint16_t port() const { return port_; }
    std::uint16_t pskPort() const { return pskPort_; }

    /// Sends one command and returns its reply; a reply that is not ok is a test failure.
    nlohmann::json control(const nlohmann::json& request) {
        nlohmann::json reply = tryControl(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }

    /// The same, without judging the reply.
    nlohmann::json tryControl(const nlohmann::json& request) {
        const std::string line = request.dump() + "\n";
        if (control_ < 0 || ::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return {{"ok", false}, {"error", "control channel down"}};
        std::string reply;
        for (char c; reply.empty() || reply.back() != '\n';) {
            if (::recv(control_, &c, 1, 0) != 1) return {{"ok", false}, {"error", "control channel closed"}};
            reply.push_back(c);
        }
        return nlohmann::json::parse(reply);
    }

    /// The records of the connections, after waiting until `count` of them ended.
    nlohmann::json received(std::size_t count) {
        control({{"cmd", "wait"}, {"count", count}, {"timeout_ms", 20000}});
        return control({{"cmd", "received"}})["received"];
    }

    /// Waits up to 20 s until every connection the simulator took so far has
    /// ended, and returns whether they all did (a test failure if not). The
    /// simulator finishes a conversation's record only after the TLS close
    /// exchange that follows its reply, so a client can have its answer, and log
    /// it, before the record shows it: a test that waited on such a log reads
    /// the records after settled().
    bool settled() { return control({{"cmd", "settle"}, {"timeout_ms", 20000}}).value("ok", false); }

private:
    void start(const std::string& binary, const std::string& caScript, const std::string& pskToken) {
        if (!data_.ok()) return;
        if (!shellOutput("bash '" + caScript + "' '" + data_.path().string() + "'")) {
            ADD_FAILURE() << "cannot make the test CA with " << caScript;
            return;
        }
        {
            std::ofstream(keyFile()) << nlohmann::json{{"des_key_1", desKey1}, {"psk_secret", pskSecret}}.dump();
        }
        ::chmod(keyFile().c_str(), 0600);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::vector<std::string> args = {binary,       "--cert",     (data_ / "leaf.crt").string(),
                                               "--key",      (data_ / "leaf.key").string(),
                                               "--keys",     keyFile().string(),
                                               "--psk-token", pskToken};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << binary;
            return;
        }
        stdout_ = ::fdopen(out[0], "r");
        char line[256] = {};
        if (stdout_ == nullptr || std::fgets(line, sizeof line, stdout_) == nullptr) {
            ADD_FAILURE() << "cloud-sim did not start";
            return;
        }
        const nlohmann::json ports = nlohmann::json::parse(line, nullptr, false);
        if (!ports.is_object()) {
            ADD_FAILURE() << "cloud-sim wrote " << line;
            return;
        }
        port_ = ports.value("port", std::uint16_t{0});
        pskPort_ = ports.value("psk_port", std::uint16_t{0});
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ports.value("control_port", std::uint16_t{0}));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            ADD_FAILURE() << "cannot reach the control channel of cloud-sim";
            return;
        }
        control_ = fd;
    }

    TempFolder data_;
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    int control_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t pskPort_ = 0;
};

} // namespace quarn::test
