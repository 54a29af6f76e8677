/*
 * Holds the data shared by all connections behind one mutex, reads faults from JSON and turns
 * records into JSON. A connection opens a record, changes it through update(), and takes queue
 * items and faults as it goes; update() also wakes the two waiting calls. Apart from the record
 * that open() shares, results are returned by value, so callers keep no reference into the locked
 * data.
 */
#include "State.h"

#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

namespace cloudsim {

namespace {

// The names push() accepts and queueSizes() reports; a new queue has to be added here first.
const char* const queueNames[] = {"external", "downlink", "outbound_hl7", "studies", "worklist"};

void checkQueue(const std::string& queue) {
    for (const char* q : queueNames)
        if (queue == q) return;
    throw std::runtime_error("unknown queue " + queue);
}

template <class T>
std::optional<T> optionalMember(const nlohmann::json& j, const char* name) {
    // Only an absent member gives nullopt. One that is present with the wrong type, null included,
    // makes get() throw.
    if (!j.contains(name)) return std::nullopt;
    return j.at(name).get<T>();
}

} // namespace

// Rejects unknown fields, so a misspelt one is reported instead of silently having no effect.
// "verb" and "cmd" are accepted but not stored in the Fault.
Fault Fault::fromJson(const nlohmann::json& j) {
    static const char* const known[] = {"verb",      "reply",        "size_text",    "body",  "body_size",
                                        "short_by",  "final_reply",  "wrong_secret", "close", "psk_max_tls",
                                        "delay_ms",  "record_delay_ms", "count",  "cmd"};
    for (const auto& [name, value] : j.items()) {
        bool found = false;
        for (const char* k : known) found = found || name == k;
        if (!found) throw std::runtime_error("unknown fault field " + name);
    }
    Fault f;
    f.reply = optionalMember<std::string>(j, "reply");
    f.sizeText = optionalMember<std::string>(j, "size_text");
    f.body = optionalMember<std::string>(j, "body");
    f.bodySize = optionalMember<std::uint64_t>(j, "body_size");
    f.shortBy = optionalMember<std::uint64_t>(j, "short_by");
    f.finalReply = optionalMember<std::string>(j, "final_reply");
    f.wrongSecret = j.value("wrong_secret", false);
    f.close = j.value("close", false);
    f.pskMaxTls = optionalMember<std::string>(j, "psk_max_tls");
    f.delayMs = j.value("delay_ms", std::uint64_t{0});
    f.recordDelayMs = j.value("record_delay_ms", std::uint64_t{0});
    f.count = j.value("count", std::int64_t{-1});
    return f;
}

// Takes no lock itself; received() calls it while holding the mutex.
nlohmann::json Record::toJson() const {
    nlohmann::json j = {{"seq", seq},   {"peer", peer},       {"port", port},         {"verb", verb},
                        {"line", line}, {"token", token},     {"body_size", bodySize}, {"body_sha256", bodySha256},
                        {"psk", psk},   {"psk_identity", pskIdentity}, {"result", result}, {"error", error}};
    if (!bodyPath.empty()) j["body_path"] = bodyPath;
    if (body) {
        // Base64 needs four characters per started group of three bytes, plus one for the zero
        // that EVP_EncodeBlock() appends. Five bytes give 4 * 2 + 1 = 9, and the resize below cuts
        // this to the 8 returned.
        std::string text(4 * ((body->size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(body->data()), static_cast<int>(body->size()));
        text.resize(static_cast<std::size_t>(n));
        j["body_b64"] = text;
    }
    return j;
}

std::shared_ptr<Record> State::open(std::string peer, std::string port) {
    auto r = std::make_shared<Record>();
    r->peer = std::move(peer);
    r->port = std::move(port);
    std::lock_guard g(m_);
    // Numbered and appended under the same lock, so records_ stays in rising order of seq.
    r->seq = nextSeq_++;
    records_.push_back(r);
    return r;
}

nlohmann::json State::received(bool clear, std::uint64_t since, bool bodies) {
    std::lock_guard g(m_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : records_) {
        if (r->seq < since) continue;
        out.push_back(r->toJson());
        if (!bodies) out.back().erase("body_b64");
    }
    // Drops every record, also those below `since`. A running connection keeps its own through the
    // shared pointer, but it is no longer listed or waited for.
    if (clear) records_.clear();
    return out;
}

bool State::waitFinished(std::size_t count, int timeoutMs) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t finished = 0;
        // Counts only the records still held, so finished ones that were cleared do not help to
        // reach `count`.
        for (const auto& r : records_) finished += r->result != "open" ? 1 : 0;
        return finished >= count;
    });
}

bool State::waitSettled(int timeoutMs) {
    std::unique_lock g(m_);
    // The number the next connection will get: if it is 5, records 1 to 4 are waited for and 5
    // onwards are ignored.
    const std::uint64_t taken = nextSeq_;
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& r : records_)
            if (r->seq < taken && r->result == "open") return false;
        return true;
    });
}

void State::push(const std::string& queue, nlohmann::json item, std::optional<std::uint64_t> forCount) {
    checkQueue(queue);
    std::lock_guard g(m_);
    queues_[queue].push_back({std::move(item), forCount});
}

// Items reserved for another count are passed over and keep their place. With A (for 10), B (for
// any) and C (for 10) queued, an ask for 1 gets B, and a following ask for 10 gets A and C.
std::vector<nlohmann::json> State::take(const std::string& queue, std::uint64_t count) {
    std::lock_guard g(m_);
    auto& q = queues_[queue];
    std::vector<nlohmann::json> out;
    for (auto it = q.begin(); it != q.end() && out.size() < count;) {
        if (it->forCount && *it->forCount != count) {
            ++it;
            continue;
        }
        out.push_back(std::move(it->item));
        it = q.erase(it);
    }
    return out;
}

// Copies the items and leaves them queued; `forCount` plays no part here.
std::vector<nlohmann::json> State::all(const std::string& queue) {
    std::lock_guard g(m_);
    std::vector<nlohmann::json> out;
    for (const Queued& queued : queues_[queue]) out.push_back(queued.item);
    return out;
}

nlohmann::json State::queueSizes() {
    std::lock_guard g(m_);
    nlohmann::json out = nlohmann::json::object();
    for (const char* q : queueNames) out[q] = queues_[q].size();
    return out;
}

void State::setFile(const std::string& uri, ServedFile file) {
    std::lock_guard g(m_);
    files_[uri] = std::move(file);
}

std::optional<ServedFile> State::file(const std::string& uri) {
    std::lock_guard g(m_);
    const auto it = files_.find(uri);
    if (it == files_.end()) return std::nullopt;
    // A copy, so a later setFile() for the same uri does not change a reply under way.
    return it->second;
}

void State::setHeartbeatReply(std::string text) {
    std::lock_guard g(m_);
    heartbeatReply_ = std::move(text);
}

std::string State::heartbeatReply() {
    std::lock_guard g(m_);
    return heartbeatReply_;
}

void State::addFault(const std::string& verb, Fault fault) {
    std::lock_guard g(m_);
    faults_[verb].push_back(std::move(fault));
}

// Only the oldest fault of a verb applies. One with count 2 is handed out twice and then makes
// room for the next; one with -1 is never counted down, so those behind it wait until the faults
// are cleared.
std::optional<Fault> State::takeFault(const std::string& verb) {
    std::lock_guard g(m_);
    auto it = faults_.find(verb);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Fault& f = it->second.front();
    // Copied first, because pop_front() below destroys the element `f` refers to.
    Fault out = f;
    if (f.count > 0 && --f.count == 0) it->second.pop_front();
    return out;
}

void State::clearFaults() {
    std::lock_guard g(m_);
    faults_.clear();
}

void State::setRefuseRepeats(bool refuse) {
    std::lock_guard g(m_);
    refuseRepeats_ = refuse;
}

bool State::refusesRepeat(const std::string& name) {
    std::lock_guard g(m_);
    return refuseRepeats_ && delivered_.count(name) > 0;
}

void State::delivered(const std::string& name) {
    std::lock_guard g(m_);
    delivered_.insert(name);
}

void State::setBodyFolder(std::string folder) {
    std::lock_guard g(m_);
    bodyFolder_ = std::move(folder);
}

std::string State::bodyFolder() {
    std::lock_guard g(m_);
    return bodyFolder_;
}

// nextSeq_ is left alone, so later records, and the body files named after them, do not reuse a
// number.
void State::reset() {
    std::lock_guard g(m_);
    refuseRepeats_ = false;
    delivered_.clear();
    bodyFolder_.clear();
    records_.clear();
    queues_.clear();
    files_.clear();
    faults_.clear();
    // The same text as the member's initial value in State.h; the two have to be changed together.
    heartbeatReply_ = "acct=sim-account&display_name=Cloud Simulator";
}

} // namespace cloudsim
