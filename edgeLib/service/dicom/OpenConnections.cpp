/*
 * Keeps a mutex-guarded map from ids to duplicated socket descriptors, so that one thread can shut
 * connections that others are serving. Adding stores a duplicate and hands back a move-only
 * handle, whose destruction erases the map entry again. The last shutdown mode is remembered under
 * the same mutex and applied to later additions.
 */
#include "edgeLib/service/dicom/OpenConnections.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <exception>
#include <utility>

namespace edge::service::dcm {
namespace {

int how(OpenConnections::Shut shut) noexcept { return shut == OpenConnections::Shut::Reading ? SHUT_RD : SHUT_RDWR; }

} // namespace

OpenConnections::Entry::Entry(Entry&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

OpenConnections::Entry& OpenConnections::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        // Drops the registration held so far; without this its descriptor would stay in the map
        // with no handle left to remove it.
        if (owner_ != nullptr) owner_->remove(id_);
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

OpenConnections::Entry::~Entry() {
    if (owner_ != nullptr) owner_->remove(id_);
}

OpenConnections::Entry OpenConnections::add(int socket) noexcept {
    quarn::io::Fd copy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return Entry();
    try {
        const std::lock_guard lock(mutex_);
        // Checked under the lock that covers the insertion, so a concurrent shutAll either finds
        // this socket in the map or has already set the mode read here.
        if (shut_) ::shutdown(copy.get(), how(*shut_));
        const std::uint64_t id = ++lastId_;
        sockets_.emplace(id, std::move(copy));
        return Entry(*this, id);
    } catch (const std::exception&) {
        return Entry();
    }
}

void OpenConnections::shutAll(Shut shut) noexcept {
    const std::lock_guard lock(mutex_);
    shut_ = shut;
    // Shutting acts on the socket, not on the descriptor: the toolkit's own
    // descriptor of each connection sees the end too.
    for (const auto& [id, fd] : sockets_) ::shutdown(fd.get(), how(shut));
}

std::size_t OpenConnections::size() const noexcept {
    const std::lock_guard lock(mutex_);
    return sockets_.size();
}

void OpenConnections::remove(std::uint64_t id) noexcept {
    // Declared before the lock, hence destroyed after it: the descriptor is released with the
    // mutex already free.
    quarn::io::Fd closing;
    const std::lock_guard lock(mutex_);
    const auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    closing = std::move(it->second);
    sockets_.erase(it);
}

} // namespace edge::service::dcm
