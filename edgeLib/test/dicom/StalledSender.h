#pragma once
// A modality whose transfer stalls, for the DICOM listener's tests: on a thread
// of its own it opens an association (calling AE title "MODALITY"), sends the
// C-STORE-RQ of a file and the first piece of its data set, and then waits until
// cut() closes its connection, as a sender that hangs and is given up would.
//
//     StalledSender first(listenerPort, file, sopClassUid, sopInstanceUid);
//     ASSERT_TRUE(first.waitStalled());
//     ... a re-send on another association ...
//     first.cut();          // the listener sees the connection end mid data set
//     EXPECT_TRUE(first.join());

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace edge::test {

class StalledSender {
public:
    StalledSender(int port, std::filesystem::path file, std::string sopClass, std::string sopInstance)
        : port_(port), file_(std::move(file)), sopClass_(std::move(sopClass)), sopInstance_(std::move(sopInstance)) {
        thread_ = std::thread([this] { send(); });
    }
    StalledSender(const StalledSender&) = delete;
    StalledSender& operator=(const StalledSender&) = delete;
    ~StalledSender() {
        cut();
        if (thread_.joinable()) thread_.join();
    }

    /// Waits (up to 30 s) until the command and a first part of the data set are sent.
    bool waitStalled() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stalled_ || done_; }) && stalled_;
    }

    /// Closes the connection under the stalled transfer and lets the sender go on
    /// (and fail).
    void cut() {
        {
            const std::lock_guard lock(mutex_);
            if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
            released_ = true;
        }
        changed_.notify_all();
    }

    /// Waits (up to 60 s) for the sender to end; true when it ended without a
    /// response to its C-STORE.
    bool join() {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) return false;
        }
        if (thread_.joinable()) thread_.join();
        return !answered_;
    }

private:
    /// The descriptor of this process's connection to the listener's port.
    int findSocket() const {
        DIR* fds = ::opendir("/proc/self/fd");
        if (fds == nullptr) return -1;
        int found = -1;
        while (const dirent* e = ::readdir(fds)) {
            const int fd = std::atoi(e->d_name);
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
            sockaddr_in self{};
            len = sizeof self;
            if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port_ &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && ntohs(self.sin_port) != port_)
                found = fd;
        }
        ::closedir(fds);
        return found;
    }

    static void progress(void* data, T_DIMSE_StoreProgress* state, T_DIMSE_C_StoreRQ*) {
        auto* self = static_cast<StalledSender*>(data);
        if (state->state != DIMSE_StoreProgressing || state->progressBytes <= 0) return;
        std::unique_lock lock(self->mutex_);
        if (!self->stalled_) {
            self->stalled_ = true;
            self->changed_.notify_all();
        }
        self->changed_.wait_for(lock, std::chrono::seconds(120), [&] { return self->released_; });
    }

    void send() {
        T_ASC_Network* net = nullptr;
        T_ASC_Association* association = nullptr;
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net).good()) {
            T_ASC_Parameters* params = nullptr;
            ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
            ASC_setAPTitles(params, "MODALITY", "ANY-SCP", nullptr);
            ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port_)).c_str());
            const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax};
            ASC_addPresentationContext(params, 1, sopClass_.c_str(), syntaxes, 1);
            if (ASC_requestAssociation(net, params, &association).good() &&
                ASC_countAcceptedPresentationContexts(association->params) == 1) {
                {
                    const std::lock_guard lock(mutex_);
                    socket_ = findSocket();
                }
                T_DIMSE_C_StoreRQ request{};
                request.MessageID = association->nextMsgID++;
                OFStandard::strlcpy(request.AffectedSOPClassUID, sopClass_.c_str(), sizeof request.AffectedSOPClassUID);
                OFStandard::strlcpy(request.AffectedSOPInstanceUID, sopInstance_.c_str(),
                                    sizeof request.AffectedSOPInstanceUID);
                request.DataSetType = DIMSE_DATASET_PRESENT;
                request.Priority = DIMSE_PRIORITY_MEDIUM;
                T_DIMSE_C_StoreRSP response{};
                DcmDataset* detail = nullptr;
                const OFCondition stored = DIMSE_storeUser(association, 1, &request, file_.c_str(), nullptr, progress,
                                                           this, DIMSE_BLOCKING, 0, &response, &detail);
                delete detail;
                answered_ = stored.good();
            }
            if (association != nullptr) {
                ASC_abortAssociation(association);
                ASC_destroyAssociation(&association);
            }
            ASC_dropNetwork(&net);
        }
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    const int port_;
    const std::filesystem::path file_;
    const std::string sopClass_;
    const std::string sopInstance_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int socket_ = -1;
    bool stalled_ = false;
    bool released_ = false;
    bool done_ = false;
    bool answered_ = false;
    std::thread thread_;
};

} // namespace edge::test
