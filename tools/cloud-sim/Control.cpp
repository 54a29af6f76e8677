/*
 * Answers a line-based JSON protocol on one socket. Received bytes gather in a buffer, each
 * complete line is parsed and passed to handle, and the reply goes out before the next line is
 * looked at, so replies keep the order of the commands. handle acts on the State object it is
 * given and reports bad input by throwing; serveControl turns that into an error reply and keeps
 * the connection open. A command that waits therefore also holds up the later commands of its own
 * connection.
 */
#include "Control.h"

#include <openssl/evp.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <stdexcept>

namespace cloudsim {

namespace {

std::string decodeBase64(const std::string& text) {
    // Room for three bytes per four characters, plus three spare: "TWE=" gets a buffer of 6,
    // decodes to 3 and is cut to 2 for its one padding sign.
    std::string out(3 * (text.size() / 4) + 3, '\0');
    if (text.size() % 4 != 0) throw std::runtime_error("data_b64 is not padded base64");
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("data_b64 is not base64");
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (!text.empty() && text.back() == '=') --size;
    if (text.size() > 1 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// Missing fields and wrong types make at() or get() throw, and the exception's text becomes the
// error reply. A new command needs a branch here and can add its results to reply.
nlohmann::json handle(const Setup& setup, State& state, const nlohmann::json& request) {
    const std::string cmd = request.at("cmd").get<std::string>();
    // Success is the default, so "ping" needs no work of its own; the waiting commands overwrite
    // "ok" with their outcome.
    nlohmann::json reply = {{"ok", true}};
    if (cmd == "ping") {
    } else if (cmd == "reset") {
        state.reset();
    } else if (cmd == "push") {
        // Stays empty when the field is absent, which keeps "no count given" apart from a count of
        // 0.
        std::optional<std::uint64_t> forCount;
        if (request.contains("for_count")) forCount = request.at("for_count").get<std::uint64_t>();
        state.push(request.at("queue").get<std::string>(), request.at("item"), forCount);
    } else if (cmd == "file") {
        ServedFile file;
        if (request.contains("path")) {
            file.path = request.at("path").get<std::string>();
            // Only the size is read here, not the content. file_size throws for a missing file, so
            // a wrong path fails at this command and nothing is registered.
            file.size = std::filesystem::file_size(file.path);
        } else {
            file.bytes = decodeBase64(request.at("data_b64").get<std::string>());
            file.size = file.bytes.size();
        }
        state.setFile(request.at("uri").get<std::string>(), std::move(file));
    } else if (cmd == "heartbeat_reply") {
        state.setHeartbeatReply(request.at("text").get<std::string>());
    } else if (cmd == "fault") {
        // The whole request is handed over, as the fault's fields stand beside "cmd" and "verb" in
        // the same object.
        state.addFault(request.at("verb").get<std::string>(), Fault::fromJson(request));
    } else if (cmd == "clear_faults") {
        state.clearFaults();
    } else if (cmd == "repeats") {
        state.setRefuseRepeats(request.at("refuse").get<bool>());
    } else if (cmd == "keep_bodies") {
        const std::string folder = request.at("dir").get<std::string>();
        // An empty text skips the folder test because it switches the keeping of bodies off.
        if (!folder.empty() && !std::filesystem::is_directory(folder))
            throw std::runtime_error("keep_bodies: no folder " + folder);
        state.setBodyFolder(folder);
    } else if (cmd == "queues") {
        reply["queues"] = state.queueSizes();
    } else if (cmd == "received") {
        reply["received"] = state.received(request.value("clear", false), request.value("since", std::uint64_t{0}),
                                           request.value("bodies", true));
    } else if (cmd == "wait") {
        // A time-out is an ordinary reply with "ok" false, not an exception.
        reply["ok"] = state.waitFinished(request.at("count").get<std::size_t>(), request.value("timeout_ms", 10000));
        if (!reply["ok"].get<bool>()) reply["error"] = "timed out";
    } else if (cmd == "settle") {
        reply["ok"] = state.waitSettled(request.value("timeout_ms", 10000));
        if (!reply["ok"].get<bool>()) reply["error"] = "timed out";
    } else if (cmd == "psk") {
        reply["psk_hex"] = toHex(derivePsk(setup.keys, request.at("token").get<std::string>()));
    } else {
        throw std::runtime_error("unknown command " + cmd);
    }
    return reply;
}

// send may take only part of the line, so it is repeated from the first unsent byte. MSG_NOSIGNAL
// makes a closed peer show up as a failed call in place of a SIGPIPE that would end the process.
bool sendLine(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void serveControl(const Setup& setup, State& state, int fd) {
    // A test may leave its control channel quiet for longer than the time-out
    // that stalled peers get (a minute of traffic between two commands).
    const timeval noTimeout{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout);
    // Holds what has arrived but not yet been answered. A line may be split over several reads,
    // and one read may bring several lines; a last line without its newline gets no answer when
    // the peer closes.
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Blank lines get no reply, so a client must not count on one per newline.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            nlohmann::json reply;
            try {
                reply = handle(setup, state, nlohmann::json::parse(line));
            } catch (const std::exception& e) {
                reply = {{"ok", false}, {"error", e.what()}};
            }
            // Error texts can quote request bytes that are not valid UTF-8. The replace handler
            // writes a substitute character for them, where the default would throw, and this call
            // stands outside the try block.
            if (!sendLine(fd, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) return;
        }
    }
}

} // namespace cloudsim
