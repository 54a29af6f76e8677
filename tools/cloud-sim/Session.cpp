/*
 * Plays the cloud's side of one accepted socket and records how the conversation went. run() opens
 * a Record and drives a Conversation, which either reads a plain prelude, a TLS request line and
 * hands it to dispatch(), or echoes data in a pre-shared-key session. Faults are taken from State
 * at fixed points; the one kept in fault_ then alters the later steps. Errors in the conversation
 * are mostly thrown as Failed and become the record's "failed" result in run(), while the other
 * endings go through finish().
 */
#include "Session.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace cloudsim {

namespace {

constexpr std::size_t maxLine = 1 << 20;
// Compared with the announced size: a body of exactly 1 MiB is kept in the record, one byte more
// leaves only its size and hash there.
constexpr std::size_t keptBody = 1 << 20;
constexpr std::size_t chunk = 1 << 20;

/// A failure of the conversation; its text goes into the record.
struct Failed {
    std::string what;
};

// Loops because recv() may return fewer bytes than asked for. An interrupted call is repeated; a
// closed connection or another error gives false, and bytes already read are gone from the socket.
bool recvExact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // would by default end the whole simulator.
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll() return a positive number, so the read that
    // follows is what reports it. A timeout gives false.
    return ::poll(&p, 1, timeoutMs) > 0;
}

// Keeps empty fields and returns at least one field, so f[0] exists for any input: "a||b|" gives
// "a", "", "b" and "".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

bool isHex(const std::string& s) {
    // The minimum of eight digits lets complete() tell a finished number from one still arriving:
    // "0000020" is not accepted, "00000200" is.
    return s.size() >= 8 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

/// Whether `line` is a whole request by its own grammar (lines have no end mark).
bool complete(const std::string& line) {
    if (endsWith(line, "|~~") || endsWith(line, "|~~|1|")) return true;
    const std::vector<std::string> f = split(line, '|');
    if (startsWith(line, "inbound-HL7|")) return f.size() == 4 && isHex(f[3]);
    if (startsWith(line, "outbound-HL7|")) return f.size() == 3 && isHex(f[2]);
    if (startsWith(line, "outbound-confirm-HL7|")) return f.size() >= 3;
    // Lines of any other form are ended by the silence timeout in readLine().
    return false;
}

// The whole text must be digits of `base`: "1a" is 26 in base 16 but throws in base 10. Empty
// text, a sign, a "0x" prefix and a value over 64 bits throw as well.
std::uint64_t number(const std::string& text, int base) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) throw Failed{"not a number: " + text};
    return v;
}

/// The request's verb and the device token it carries.
std::pair<std::string, std::string> classify(const std::string& line) {
    const std::vector<std::string> f = split(line, '|');
    if (startsWith(line, "echo|")) return {"echo", f.size() > 3 ? f[3] : ""};
    if (startsWith(line, "heartbeat|")) {
        std::string token;
        // The last "fqdn=" entry wins. Without one the token stays empty, and runMain() falls back
        // to the configured token.
        for (const std::string& entry : split(f.size() > 1 ? f[1] : "", '&'))
            if (startsWith(entry, "fqdn=")) token = entry.substr(5);
        return {"heartbeat", token};
    }
    // The prefix includes its bar, so split() has produced at least two fields and f[1] exists.
    if (startsWith(line, "inbound-HL7|")) return {"inbound_hl7", f[1]};
    if (startsWith(line, "outbound-HL7|")) return {"outbound_hl7", f[1]};
    if (startsWith(line, "outbound-confirm-HL7|")) return {"confirm_hl7", f[1]};
    // Uploads are known by position: "T1/in|1.2.dcm|500|a|b|~~|1|" splits into eight fields with
    // "~~" at index 5, giving verb "dicom" and token "T1".
    if (f.size() >= 8 && f[5] == "~~" && f[0].find('/') != std::string::npos)
        return {endsWith(f[1], ".dcm") ? "dicom" : "document", f[0].substr(0, f[0].find('/'))};
    // With five or more fields and "~~" as the last, f[3] is a real field; dispatch() relies on
    // this when it reads f[3] for "downlink" and "fetch".
    if (f.size() >= 5 && f.back() == "~~") {
        if (f[1] == "qDicom1") return {"external", f[0]};
        if (f[1] == "CheckDownlinkRoutings") return {"downlink", f[0]};
        if (f[1] == "DICOM") return {"fetch", f[0]};
        // A dash in the fourth field marks a failed routing: "12" there is a confirmation, "12-3"
        // a failure.
        if (f[1] == "dDicom") return {f[3].find('-') == std::string::npos ? "confirm_routing" : "failed_routing", f[0]};
        if (f[1] == "STUDIES") return {"studies", f[0]};
        if (f[1] == "WORKLIST") return {"worklist", f[0]};
    }
    return {"unknown", f[0]};
}

// The state of one connection, used by one thread for a single runMain() or runPskOnly() call. The
// record is shared with State, so it is changed only through State::update(), which holds the
// lock.
class Conversation {
public:
    Conversation(const Setup& setup, State& state, int fd, std::shared_ptr<Record> record)
        : setup_(setup), state_(state), fd_(fd), record_(std::move(record)) {}

    void runMain() {
        // Taken before the client has sent anything, so a counted fault is used up even if no
        // prelude arrives.
        const std::optional<Fault> prelude = state_.takeFault("prelude");
        char command[8];
        if (!recvExact(fd_, command, sizeof command)) throw Failed{"no prelude"};
        // The buffer has no terminating zero, so the string is built with an explicit length.
        if (std::string(command, 8) != "!COMMAND") throw Failed{"prelude was not !COMMAND"};
        if (prelude) {
            sleep(prelude->delayMs);
            if (prelude->close) return finish("closed at the prelude");
            if (prelude->reply) {
                sendAll(fd_, *prelude->reply);
                waitForClose();
                return finish("prelude answered " + *prelude->reply);
            }
        }
        if (!sendAll(fd_, "OK")) throw Failed{"cannot answer the prelude"};
        // This is the member accept(), not the socket call; a null key selects the certificate
        // handshake.
        ssl_ = accept(setup_.certContext.get(), nullptr);
        const std::string line = readLine();
        auto [verb, token] = classify(line);
        // Stored before any reply is made, so a conversation that fails later still shows what was
        // asked.
        state_.update(record_, [&](Record& r) {
            r.line = line;
            r.verb = verb;
            r.token = token;
        });
        // The key for a later switch is derived from token_. The record keeps the empty token when
        // the fallback is used.
        token_ = token.empty() ? setup_.pskToken : token;
        fault_ = state_.takeFault(verb);
        if (fault_) sleep(fault_->delayMs);
        // A cloud that hangs up on the request: no answer, not even a TLS close.
        if (fault_ && fault_->close) return finish("closed at the request");
        // A fault reply ends the conversation before dispatch(), so no queue item is taken for
        // this request.
        if (fault_ && fault_->reply) {
            write(*fault_->reply);
            closeNotifyExchange(ssl_.get());
            return finish("fault reply " + *fault_->reply);
        }
        dispatch(verb, line);
    }

    void runPskOnly() {
        const std::optional<Fault> fault = state_.takeFault("psk_port");
        if (fault) {
            // Set before the handshake, because acceptPsk() and accept() read fault_ for the wrong
            // secret and the TLS limit.
            sleep(fault->delayMs);
            fault_ = fault;
        }
        token_ = setup_.pskToken;
        ssl_ = acceptPsk();
        char buffer[16384];
        std::uint64_t total = 0;
        for (;;) {
            const long n = sslRead(ssl_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            // Counted before the echo, so a block that could not be sent back is still part of the
            // recorded size.
            total += static_cast<std::uint64_t>(n);
            if (!sslWriteAll(ssl_.get(), buffer, static_cast<std::size_t>(n))) break;
        }
        SSL_shutdown(ssl_.get());
        state_.update(record_, [&](Record& r) { r.bodySize = total; });
        finish("ok");
    }

private:
    static void sleep(std::uint64_t ms) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    void finish(const std::string& result) {
        // The delay comes before the update, so anyone waiting on the record sees it "open" for
        // that long. Failures are recorded in run() without this delay.
        if (fault_) sleep(fault_->recordDelayMs);
        state_.update(record_, [&](Record& r) { r.result = result; });
    }

    // Drains the socket until the client closes or is silent for five seconds. Closing with unread
    // data could reset the connection and lose the plain reply just sent.
    void waitForClose() {
        char buffer[4096];
        while (readable(fd_, 5000) && ::recv(fd_, buffer, sizeof buffer, 0) > 0) {
        }
    }

    // Runs either handshake on fd_. SSL_set_fd() does not hand over ownership of the descriptor,
    // so freeing the session leaves the socket open, and a second session can start on it.
    SslPtr accept(SSL_CTX* ctx, const std::string* key) {
        SslPtr ssl(SSL_new(ctx));
        if (!ssl) throw Failed{"SSL_new failed: " + takeSslErrors()};
        if (key != nullptr) setPskKey(ssl.get(), key);
        // The version is negotiated inside SSL_accept(), so the limit has to be set before it; the
        // certificate session is never limited.
        if (fault_ && fault_->pskMaxTls == "1.2" && key != nullptr)
            SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
        SSL_set_fd(ssl.get(), fd_);
        if (SSL_accept(ssl.get()) != 1)
            throw Failed{std::string(key ? "pre-shared-key" : "certificate") + " handshake failed: " + takeSslErrors()};
        return ssl;
    }

    /// The pre-shared-key session on the same socket, keyed for this connection's token.
    SslPtr acceptPsk() {
        static const std::string wrong = "not-the-secret";
        // Kept in a member so that the pointer given to accept() stays valid after this method
        // returns.
        pskKey_ = derivePsk(setup_.keys, token_, fault_ && fault_->wrongSecret ? &wrong : nullptr);
        SslPtr ssl = accept(setup_.pskContext.get(), &pskKey_);
        const bool is13 = SSL_version(ssl.get()) == TLS1_3_VERSION;
        // OpenSSL reports a TLS 1.3 pre-shared key as a resumed session, so "not reused" means
        // that the handshake went through without the key.
        if (is13 && !SSL_session_reused(ssl.get())) throw Failed{"TLS 1.3 session without the pre-shared key"};
        const char* identity = SSL_get_psk_identity(ssl.get());
        state_.update(record_, [&](Record& r) {
            r.psk = SSL_get_version(ssl.get());
            // The identity may be null. A TLS 1.3 session then records the fixed text, an older
            // one an empty string.
            r.pskIdentity = identity ? identity : (is13 ? "Client_identity" : "");
        });
        return ssl;
    }

    /// Ends the certificate session (close_notify both ways) and starts the
    /// pre-shared-key session on the same socket.
    void switchToPsk() {
        // The client's close_notify must be consumed first; otherwise it would reach the new
        // session in place of a handshake message.
        if (!closeNotifyExchange(ssl_.get())) throw Failed{"no close_notify from the client before the switch"};
        ssl_.reset();
        ssl_ = acceptPsk();
    }

    // A single TLS read yields at most one record, so a long line arrives in pieces. Reading goes
    // on until complete() accepts the text, maxLine is reached, the client is silent for 300 ms or
    // the session ends; only a failure of the first read is an error.
    std::string readLine() {
        std::string line;
        std::vector<char> buffer(65536);
        long n = sslRead(ssl_.get(), buffer.data(), buffer.size());
        if (n <= 0) throw Failed{"no request line"};
        line.append(buffer.data(), static_cast<std::size_t>(n));
        while (!complete(line) && line.size() < maxLine) {
            // Bytes already decrypted inside OpenSSL do not make the socket readable, so
            // SSL_pending() is asked before poll().
            if (SSL_pending(ssl_.get()) == 0 && !readable(fd_, 300)) break;
            n = sslRead(ssl_.get(), buffer.data(), buffer.size());
            if (n <= 0) break;
            line.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return line;
    }

    void write(const std::string& text) {
        if (!sslWriteAll(ssl_.get(), text)) throw Failed{"write failed: " + takeSslErrors()};
    }

    /// Reads `size` bytes of body from the current session into the record.
    void readBody(std::uint64_t size) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        std::string kept;
        // With a body folder set, the whole body also goes to disk, whatever its size.
        const std::string folder = state_.bodyFolder();
        const std::string path = folder.empty() ? std::string() : folder + "/" + std::to_string(record_->seq) + ".body";
        std::ofstream copy;
        if (!path.empty()) {
            copy.open(path, std::ios::binary | std::ios::trunc);
            if (!copy) throw Failed{"cannot write " + path};
            state_.update(record_, [&](Record& r) { r.bodyPath = path; });
        }
        // Between one byte and 1 MiB. For size 0 the loop below does not run, and the recorded
        // hash is that of empty input.
        std::vector<char> buffer(std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), chunk));
        std::uint64_t got = 0;
        while (got < size) {
            // Never asks for more than the announced rest, so later bytes stay in the session.
            const long n = sslRead(ssl_.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size - got));
            if (n <= 0) {
                // Shows how far a broken upload came; its hash and kept body remain unset.
                state_.update(record_, [&](Record& r) { r.bodySize = got; });
                throw Failed{"body ended after " + std::to_string(got) + " of " + std::to_string(size) + " bytes"};
            }
            EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
            if (size <= keptBody) kept.append(buffer.data(), static_cast<std::size_t>(n));
            if (copy.is_open() && !copy.write(buffer.data(), n)) throw Failed{"cannot write " + path};
            got += static_cast<std::uint64_t>(n);
        }
        // The stream buffers its writes, so a full disk may show only here, before upload() sends
        // the last answer.
        if (copy.is_open() && !copy.flush()) throw Failed{"cannot write " + path};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md.get(), digest, &length);
        const std::string hash = toHex(std::string(reinterpret_cast<char*>(digest), length));
        // Size, hash and body change in one update, so a reader of the record sees them together
        // or not at all.
        state_.update(record_, [&](Record& r) {
            r.bodySize = got;
            r.bodySha256 = hash;
            if (size <= keptBody) r.body = std::move(kept);
        });
    }

    /// The body a fault puts in place of `normal`.
    std::string bodyOr(std::string normal) const {
        // An explicit body wins over bodySize, and an empty string still counts as a body.
        if (fault_ && fault_->body) return *fault_->body;
        if (fault_ && fault_->bodySize) return std::string(*fault_->bodySize, 'a');
        return normal;
    }

    /// A short fixed answer ("ok", "OK", "NO"), then the end of the session.
    void shortReply(const std::string& normal) {
        write(bodyOr(normal));
        // The result is ignored because the answer is already out; only switchToPsk() depends on
        // the client's close_notify.
        closeNotifyExchange(ssl_.get());
        finish("ok");
    }

    /// Free text up to the end of the session.
    void freeText(const std::string& normal) {
        write(bodyOr(normal));
        closeNotifyExchange(ssl_.get());
        finish("ok");
    }

    /// "OK|<size>", the switch, and the body in the pre-shared-key session: the
    /// text `normal` or, when `file` is given, that file's bytes.
    void sized(const std::string& normal, const ServedFile* file = nullptr) {
        const bool replaced = fault_ && (fault_->body || fault_->bodySize);
        const std::string text = replaced || !file ? bodyOr(normal) : std::string();
        const std::uint64_t size = replaced || !file ? text.size() : file->size;
        // A sizeText fault changes only the announcement: the body that follows keeps its real
        // length.
        write("OK|" + (fault_ && fault_->sizeText ? *fault_->sizeText : std::to_string(size)));
        switchToPsk();
        // The min() keeps the subtraction from wrapping: with size 10, shortBy 3 sends 7 bytes and
        // shortBy 25 sends none.
        const std::uint64_t toSend = fault_ && fault_->shortBy ? size - std::min(size, *fault_->shortBy) : size;
        // An empty path means that the bytes are held in memory. ServedFile::size must then equal
        // bytes.size(), because the length sent is taken from it.
        if (replaced || !file || file->path.empty()) {
            const std::string& bytes = replaced || !file ? text : file->bytes;
            if (toSend > 0 && !sslWriteAll(ssl_.get(), bytes.data(), toSend)) throw Failed{"body write failed"};
        } else {
            std::ifstream in(file->path, std::ios::binary);
            std::vector<char> buffer(chunk);
            std::uint64_t sent = 0;
            while (sent < toSend) {
                const std::size_t want = std::min<std::uint64_t>(buffer.size(), toSend - sent);
                // A file that is missing or has become shorter than its stated size ends here,
                // after the client was told that size.
                if (!in.read(buffer.data(), static_cast<std::streamsize>(want))) throw Failed{"cannot read " + file->path};
                if (!sslWriteAll(ssl_.get(), buffer.data(), want)) throw Failed{"body write failed"};
                sent += want;
            }
        }
        state_.update(record_, [&](Record& r) { r.bodySize = toSend; });
        closeNotifyExchange(ssl_.get());
        finish("ok");
    }

    /// An upload: "OK", the switch (documents and DICOM files only), the body,
    /// then the last answer.
    void upload(std::uint64_t size, bool viaPsk, const std::string& last) {
        write("OK");
        // An HL7 upload skips the switch, so its body is read from the certificate session that
        // carried the request.
        if (viaPsk) switchToPsk();
        readBody(size);
        write(fault_ && fault_->finalReply ? *fault_->finalReply : last);
        closeNotifyExchange(ssl_.get());
        finish("ok");
    }

    static std::string textOf(const nlohmann::json& item) {
        // dump() on a JSON string would add quotes and escapes, so strings are taken as they are.
        return item.is_string() ? item.get<std::string>() : item.dump();
    }

    void dispatch(const std::string& verb, const std::string& line) {
        const std::vector<std::string> f = split(line, '|');
        if (verb == "echo" || verb == "confirm_routing" || verb == "failed_routing") return shortReply("ok");
        if (verb == "confirm_hl7") return shortReply("OK");
        if (verb == "heartbeat") return freeText(state_.heartbeatReply());
        if (verb == "dicom") {
            // The instance's name is its SOP Instance UID with ".dcm".
            const std::string name = f[1].substr(0, f[1].size() - 4);
            // Checked before upload() writes "OK", so a refused client gets "NO" without a session
            // switch or a body.
            if (state_.refusesRepeat(name)) {
                write("NO");
                closeNotifyExchange(ssl_.get());
                return finish("repeat refused");
            }
            upload(number(f[2], 10), true, "ok");
            // Reached only when upload() did not throw, so a broken upload can be sent again under
            // the same name.
            state_.delivered(name);
            return;
        }
        if (verb == "document") return upload(number(f[2], 10), true, "ok");
        // The size is hexadecimal here, unlike in the other uploads: "00000200" means 512 bytes.
        if (verb == "inbound_hl7") return upload(number(f[3], 16), false, "OK");
        if (verb == "external") {
            const auto items = state_.take("external", 1);
            return freeText(items.empty() ? "0|title|NONE" : textOf(items.front()));
        }
        if (verb == "outbound_hl7") {
            // The requested count is hexadecimal and also selects items pushed for exactly that
            // count.
            const auto items = state_.take("outbound_hl7", number(f[2], 16));
            return freeText(nlohmann::json{{"hl7_outbound_messages", items}}.dump());
        }
        if (verb == "downlink") {
            const auto items = state_.take("downlink", number(f[3], 10));
            // An empty queue still gives a sized reply, with an empty "routings" array.
            return sized(nlohmann::json{{"routings", items}}.dump());
        }
        if (verb == "studies") return sized(nlohmann::json{{"studies", state_.all("studies")}}.dump());
        if (verb == "worklist") return sized(nlohmann::json{{"worklist_response", state_.all("worklist")}}.dump());
        if (verb == "fetch") {
            const std::optional<ServedFile> file = state_.file(f[3]);
            const bool faulted = fault_ && (fault_->sizeText || fault_->body || fault_->bodySize);
            // A size or body fault can play a fetch without any stored file; bodyOr() then
            // supplies the bytes, or an empty body.
            if (!file && faulted) return sized("");
            if (!file) {
                write("NO");
                closeNotifyExchange(ssl_.get());
                return finish("no file for uri " + f[3]);
            }
            return sized("", &*file);
        }
        write("NO");
        closeNotifyExchange(ssl_.get());
        finish("unknown request");
    }

    // Held by reference, so the setup and the state must outlive every connection thread.
    const Setup& setup_;
    State& state_;
    int fd_;
    std::shared_ptr<Record> record_;
    // The current session: first the certificate one, then the pre-shared-key one after a switch.
    SslPtr ssl_;
    std::optional<Fault> fault_;
    std::string token_;
    std::string pskKey_;
};

// Opens the record first, so even a connection that sends nothing is listed. Both handlers set a
// result other than "open", without which State's waiting calls would run into their timeout.
void run(const Setup& setup, State& state, int fd, const std::string& peer, const char* port, bool pskOnly) {
    const std::shared_ptr<Record> record = state.open(peer, port);
    Conversation c(setup, state, fd, record);
    try {
        if (pskOnly) c.runPskOnly();
        else c.runMain();
    } catch (const Failed& f) {
        state.update(record, [&](Record& r) {
            r.result = "failed";
            r.error = f.what;
        });
    } catch (const std::exception& e) {
        state.update(record, [&](Record& r) {
            r.result = "failed";
            r.error = e.what();
        });
    }
    // OpenSSL's error queue belongs to the thread, so leftovers of this conversation are dropped
    // before returning.
    ERR_clear_error();
}

} // namespace

void serveMain(const Setup& setup, State& state, int fd, const std::string& peer) {
    run(setup, state, fd, peer, "main", false);
}

void servePskOnly(const Setup& setup, State& state, int fd, const std::string& peer) {
    run(setup, state, fd, peer, "psk", true);
}

} // namespace cloudsim
