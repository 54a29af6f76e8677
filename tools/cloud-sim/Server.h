#pragma once
// The simulator's listening sockets, all on 127.0.0.1, each with an accept
// thread that hands every connection to a thread of its own. stop() ends the
// accept loops, shuts every open connection down and joins every thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace cloudsim {

class Server {
public:
    using Handler = std::function<void(int fd, const std::string& peer)>;

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Listens on 127.0.0.1:`port` (0: a free port) and serves each connection
    /// with `handler` on its own thread. Returns the port; throws std::runtime_error.
    std::uint16_t listen(std::uint16_t port, Handler handler);

    void stop();

private:
    struct Connection {
        std::thread thread;
        int fd = -1;
        std::atomic<bool> done{false};
    };

    void acceptLoop(int listenFd, Handler handler);
    void reap(bool all);

    int stopFd_ = -1;
    std::mutex m_;
    std::list<Connection> connections_;
    std::list<std::thread> acceptors_;
    std::list<int> listenFds_;
    bool stopped_ = false;
};

} // namespace cloudsim
