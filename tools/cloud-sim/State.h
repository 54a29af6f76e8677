#pragma once
// What the simulated cloud holds: the queues it hands out, the files it serves
// by uri, the faults it is told to play, and a record of every connection (the
// request line verbatim, what came with it and how it ended). Shared by every
// connection thread and the control channel; every member function locks.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cloudsim {

/// What a fault changes in one conversation; every field is optional.
struct Fault {
    std::optional<std::string> reply;       // written in place of the first reply, then the session ends
    std::optional<std::string> sizeText;    // the text after "OK|" in place of the body's size
    std::optional<std::string> body;        // the body of a sized or free-text reply
    std::optional<std::uint64_t> bodySize;  // a body of this many 'a' bytes
    std::optional<std::uint64_t> shortBy;   // send this many bytes fewer than announced
    std::optional<std::string> finalReply;  // in place of the last "ok"/"OK" of an upload
    bool wrongSecret = false;               // derive the pre-shared key from another secret
    bool close = false;                     // close without an answer (a request: after its line)
    std::optional<std::string> pskMaxTls;   // "1.2": the pre-shared-key session at most TLS 1.2
    std::uint64_t delayMs = 0;              // wait before the reply
    std::uint64_t recordDelayMs = 0;        // wait after the session before its record shows how it ended
    std::int64_t count = -1;                // times left; -1 forever

    static Fault fromJson(const nlohmann::json& j);
};

/// A file served by uri: bytes held here, or a file on disk streamed from there.
struct ServedFile {
    std::string bytes;
    std::string path;
    std::uint64_t size = 0;
};

/// One connection as the simulator saw it.
struct Record {
    std::uint64_t seq = 0;
    std::string peer;
    std::string port;          // "main" or "psk"
    std::string verb;
    std::string line;          // the request line exactly as received
    std::string token;
    std::uint64_t bodySize = 0;
    std::string bodySha256;
    std::optional<std::string> body;  // kept when at most 1 MiB; "body_b64" in JSON
    std::string bodyPath;      // the body's copy on disk ("body_path"), when bodies are kept there
    std::string psk;           // "TLSv1.3" / "TLSv1.2" once a pre-shared-key session was up
    std::string pskIdentity;
    std::string result = "open";
    std::string error;

    nlohmann::json toJson() const;
};

class State {
public:
    /// Adds a record and returns it; fill it through update().
    std::shared_ptr<Record> open(std::string peer, std::string port);
    /// Runs `change` on `record` under the lock and wakes waiters.
    template <class F>
    void update(const std::shared_ptr<Record>& record, F&& change) {
        {
            std::lock_guard g(m_);
            change(*record);
        }
        cv_.notify_all();
    }
    /// Every record as JSON (optionally clearing them): only those numbered
    /// `since` or later, and without their bodies unless `bodies`.
    nlohmann::json received(bool clear, std::uint64_t since = 0, bool bodies = true);
    /// Waits until at least `count` records have a result other than "open".
    bool waitFinished(std::size_t count, int timeoutMs);
    /// Waits until every connection taken before the call has ended: its record
    /// has a result other than "open" (those taken meanwhile are not waited for).
    bool waitSettled(int timeoutMs);

    /// Queues: "external" (texts), "downlink", "outbound_hl7" (popped when
    /// handed out), "studies", "worklist" (handed out whole, kept). An item
    /// pushed with `forCount` goes only to a request asking for exactly that many
    /// items: two services polling one queue with different batch sizes can so
    /// each be handed items of their own.
    void push(const std::string& queue, nlohmann::json item, std::optional<std::uint64_t> forCount = {});
    /// Up to `count` items, oldest first, of those an ask for `count` may take.
    std::vector<nlohmann::json> take(const std::string& queue, std::uint64_t count);
    std::vector<nlohmann::json> all(const std::string& queue);
    nlohmann::json queueSizes();

    void setFile(const std::string& uri, ServedFile file);
    std::optional<ServedFile> file(const std::string& uri);

    void setHeartbeatReply(std::string text);
    std::string heartbeatReply();

    /// Adds a fault for `verb` ("prelude", "psk_port" or a request verb).
    void addFault(const std::string& verb, Fault fault);
    /// The fault for `verb` that applies now (counting it down), if any.
    std::optional<Fault> takeFault(const std::string& verb);
    void clearFaults();

    /// Whether an upload of a DICOM instance whose name (its SOP Instance UID)
    /// was delivered before is answered NO, as the cloud service answers a
    /// repeat; off by default (every upload is taken).
    void setRefuseRepeats(bool refuse);
    /// True when the upload of `name` is to be refused as a repeat.
    bool refusesRepeat(const std::string& name);
    /// Remembers `name` as delivered (a whole DICOM upload answered "ok").
    void delivered(const std::string& name);

    /// A folder where every upload's body is written whole ("<seq>.body"),
    /// whatever its size; empty (the default): bodies are not written.
    void setBodyFolder(std::string folder);
    std::string bodyFolder();

    void reset();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t nextSeq_ = 1;
    std::deque<std::shared_ptr<Record>> records_;
    struct Queued {
        nlohmann::json item;
        std::optional<std::uint64_t> forCount;
    };
    std::map<std::string, std::deque<Queued>> queues_;
    std::map<std::string, ServedFile> files_;
    std::map<std::string, std::deque<Fault>> faults_;
    std::string heartbeatReply_ = "acct=sim-account&display_name=Cloud Simulator";
    bool refuseRepeats_ = false;
    std::set<std::string> delivered_;  // DICOM uploads answered "ok", by name; kept across `received` clears
    std::string bodyFolder_;
};

} // namespace cloudsim
