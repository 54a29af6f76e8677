#pragma once
// What the TLS tests of the net folder share: a test CA with leaves made with
// the OpenSSL API, free loopback ports, and `openssl` command-line peers
// (s_server, s_client) run as child processes whose output the test reads.

#include "quarnLib/test/support/TempFolder.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test::tls {

/// A certificate and its private key in PEM.
struct Pem {
    std::string cert;
    std::string key;
};

/// A self-signed CA that signs leaves.
class TestCA {
public:
    explicit TestCA(const std::string& name);
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const Pem& pem() const { return pem_; }
    /// A leaf for `commonName` signed by this CA: EC P-256, or RSA 2048.
    Pem leaf(const std::string& commonName, bool rsa = false) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Pem pem_;
};

/// Writes `text` into `folder`/`name` and returns the path.
std::string writeFile(const std::filesystem::path& folder, const std::string& name, const std::string& text);

/// The hex text of the bytes of `text` (what openssl's -psk takes).
std::string hex(const std::string& text);

/// `openssl` with arguments, its output (standard output and error) gathered by
/// a thread, its standard input open for the test. Killed (SIGKILL) and reaped
/// when it goes.
class OpenSSL {
public:
    explicit OpenSSL(std::vector<std::string> arguments);
    ~OpenSSL();
    OpenSSL(const OpenSSL&) = delete;
    OpenSSL& operator=(const OpenSSL&) = delete;

    /// Waits until the output holds `text`; false after `limit`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// The output so far.
    std::string output() const;
    /// Writes to the standard input.
    void send(const std::string& text) const;
    /// Sends `signal` to the child.
    void signal(int signal) const;
    /// Waits for the child's end and returns its exit status (-1 after `limit`).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    mutable std::mutex m_;
    std::string text_;
    std::thread reader_;
};

/// `openssl s_server` on 127.0.0.1 at a free port with `extra` arguments, ready
/// once it reports ACCEPT, or with -quiet once it takes a connection (a port
/// taken in the meantime is tried anew).
struct Server {
    std::uint16_t port = 0;
    std::unique_ptr<OpenSSL> process;

    explicit Server(std::initializer_list<std::string> extra);
    explicit Server(const std::vector<std::string>& extra);
};

} // namespace quarn::test::tls
