/*
 * Makes certificates in memory and runs the openssl program as a child process that a test can
 * feed, watch and signal. A TestCA keeps its key and certificate for as long as it lives and signs
 * its leaves with them; callers get PEM text only. An OpenSSL object starts its child and then a
 * reader thread, which appends the child's output to text_ under m_, while waitFor polls that
 * text. Server builds on it, trying ports until a child listens.
 */
#include "quarnLib/test/net/tlsFixture.h"
#include "quarnLib/test/support/freePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace quarn::test::tls {

namespace {

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied before BIO_free
// releases it. The void pointers let one helper serve both certificates and keys.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

std::string certPem(X509* cert) {
    return pemOf([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, cert);
}

std::string keyPem(EVP_PKEY* key) {
    return pemOf(
        [](BIO* b, void* o) {
            // Without a cipher the key is written unencrypted, so a peer can load it without a
            // passphrase.
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey) {
    // Shared by all CAs of the process, so two certificates of one issuer differ in their serial.
    static long serial = 1;
    X509* cert = X509_new();
    // The field counts from zero: 2 means version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Copies the subject, so the CN entry must be in place by now for the self-signed case.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (issuer == nullptr) {
        addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
    }
    // The signature covers the fields set above, so it comes last.
    X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

} // namespace

struct TestCA::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestCA::TestCA(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    impl_->cert = makeCert(impl_->key, name, nullptr, nullptr);
    pem_ = {certPem(impl_->cert), keyPem(impl_->key)};
}

TestCA::~TestCA() {
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
}

Pem TestCA::leaf(const std::string& commonName, bool rsa) const {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* cert = makeCert(key, commonName, impl_->cert, impl_->key);
    Pem pem{certPem(cert), keyPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

std::string writeFile(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    const auto path = folder / name;
    std::ofstream(path) << text;
    return path.string();
}

std::string hex(const std::string& text) {
    std::string out;
    char two[3];
    // Unsigned, since a negative char would be widened to eight digits where two are wanted. "Az"
    // becomes "417a".
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

OpenSSL::OpenSSL(std::vector<std::string> arguments) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies at 0, 1 and 2
    // don't carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    arguments.insert(arguments.begin(), "openssl");
    std::vector<char*> argv;
    // argv points into these strings, so the program name is inserted before this loop and the
    // vector stays unchanged until the spawn.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = ::posix_spawn(&pid_, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ);
    // With the parent's copy of out[1] closed below, the reader gets end of file when the child
    // ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (r != 0) throw std::runtime_error("posix_spawn openssl");
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            // Read without the lock, so that output() and waitFor() aren't held up while the child
            // is silent.
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            const std::lock_guard g(m_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    });
}

OpenSSL::~OpenSSL() {
    // A reaped pid may belong to another process by now, so it's not signalled. Otherwise the kill
    // also ends the reader's blocking read, which the join below relies on.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
    reader_.join();
    ::close(output_);
}

// Searches the whole output from its start, so text printed before the call counts too.
bool OpenSSL::waitFor(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            const std::lock_guard g(m_);
            if (text_.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string OpenSSL::output() const {
    const std::lock_guard g(m_);
    return text_;
}

void OpenSSL::send(const std::string& text) const { (void)::write(input_, text.data(), text.size()); }

void OpenSSL::signal(int signal) const { ::kill(pid_, signal); }

int OpenSSL::wait(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // A death by signal is told as a shell does it: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child stays unreaped, so wait can be called again and the destructor still kills it.
    return -1;
}

Server::Server(std::initializer_list<std::string> extra) : Server(std::vector<std::string>(extra)) {}

Server::Server(const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = quarn::test::freePort();
        std::vector<std::string> arguments{"s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process = std::make_unique<OpenSSL>(arguments);
        if (std::find(extra.begin(), extra.end(), "-quiet") == extra.end()) {
            if (process->waitFor("ACCEPT")) return;
            continue;
        }
        // A quiet server tells nothing: it is ready once it takes a connection.
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            // Up to 1000 tries 10 ms apart, about ten seconds as in waitFor. The server sees the
            // successful probe as a connection of its own.
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ADD_FAILURE() << "s_server did not start: " << process->output();
}

} // namespace quarn::test::tls
