#pragma once
// edge::service::dcm::OpenConnections: the connections of the listener's open
// associations, so that a stop can end them.
//
// The toolkit's reads of an association wait on its socket and see no stop
// request: a sender that trickles its data set would hold its worker, and with it
// the stop, until the read's own time-out. At a stop the listener shuts every
// registered connection for reading, so that the reads fail at once and the
// workers end their associations, then for writing as well.
//
//     OpenConnections open;
//     {
//         OpenConnections::Entry entry = open.add(connection.get());
//         ... the association is served on `connection` ...
//     }                        // unregistered
//     open.shutAll(OpenConnections::Shut::Reading);   // on the stopping thread

#include "quarnLib/io/Fd.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace edge::service::dcm {

class OpenConnections {
public:
    /// One registered connection; unregisters it when destroyed.
    class Entry {
    public:
        Entry() noexcept = default;
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

    private:
        friend class OpenConnections;
        Entry(OpenConnections& owner, std::uint64_t id) noexcept : owner_(&owner), id_(id) {}

        OpenConnections* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    OpenConnections() = default;
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;
    /// Every Entry must be gone first.
    ~OpenConnections() = default;

    /// Registers the connection on `socket` for as long as the returned Entry
    /// lives. A duplicate of the descriptor is kept, so the socket is never
    /// confused with a later one that reuses the number after the original is
    /// closed. After shutAll the connection is shut at once. When the descriptor
    /// cannot be duplicated (or memory runs out) nothing is registered and the
    /// Entry is empty: that connection then ends only by its own time-outs.
    Entry add(int socket) noexcept;

    /// How far shutAll shuts a connection.
    enum class Shut {
        /// Reads end at once as at the peer's close; what is still to be sent (an
        /// A-ABORT, say) can be.
        Reading,
        /// Writes end as well, a write blocked on a peer that reads nothing among them.
        Both,
    };
    /// Shuts every registered connection as `how` says, and every one registered
    /// from now on. Never throws.
    void shutAll(Shut how) noexcept;

    /// How many connections are registered.
    std::size_t size() const noexcept;

private:
    void remove(std::uint64_t id) noexcept;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, quarn::io::Fd> sockets_;
    std::uint64_t lastId_ = 0;
    std::optional<Shut> shut_;
};

} // namespace edge::service::dcm
