#include "quarnLib/net/Server.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/numCast.h"

#include <chrono>
#include <utility>

namespace quarn::net {

Server::Server(string::Str name, Options options) noexcept
    : host_(std::move(options.host)), port_(options.port), timeouts_(options.timeouts), name_(std::move(name)) {}

Server::~Server() { deinit(); }

Error Server::init(AcceptHandler onAccept, std::uint64_t backlog) noexcept {
    const auto queue = numCast<std::uint32_t>(backlog);
    Scope cleanUp([this] { deinit(); });
    if (auto failed = listen(queue)) return failed;
    onAccept_ = std::move(onAccept);
    thread_ = async::startThread(name_, [this] { acceptorLoop(); }, std::stop_source());
    if (!thread_->hasValue()) return thread_->error();
    cleanUp.release();
    return Error();
}

Error Server::listen(std::uint32_t backlog) noexcept {
    if (auto failed = acceptor_.listen(host_, port_, backlog, timeouts_)) return failed;
    QUARN_LOG(log::Topic::NetServer, "Listening on", host_, acceptor_.localPort()); // the port bound
    return Error();
}

void Server::acceptorLoop() noexcept {
    QUARN_LOG(log::Topic::NetServer, "Listening for new connections");
    while (!async::stopRequested()) {
        auto socket = acceptor_.accept();
        if (!socket.hasValue()) {
            QUARN_LOG(log::Topic::NetServer, "Failed to accept", socket.error());
            // A stop ends the loop at once; any other failure pauses it.
            if (!async::stopRequested()) async::sleepFor(std::chrono::milliseconds(100));
            continue;
        }
        QUARN_LOG(log::Topic::NetServer, "Client", socket, "connected");
        Stream client(std::move(*socket), false);
        // An empty handler throws too (std::bad_function_call).
        if (Error thrown = guarded([&] { onAccept_(std::move(client)); }))
            QUARN_LOG(log::Level::Warn, "Accept handler threw", thrown);
        client.close(false);
    }
}

void Server::deinit() noexcept {
    // The thread ends before the listening socket is closed: closing first could
    // let its accept run on a descriptor that meanwhile belongs to someone else.
    if (thread_) {
        if (thread_->hasValue()) (**thread_)->requestStop();
        thread_.reset(); // the Thread's end joins it
    }
    acceptor_.close();
    onAccept_ = nullptr;
}

} // namespace quarn::net
