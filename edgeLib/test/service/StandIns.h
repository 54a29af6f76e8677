#pragma once
// Stand-in services for the broker and host tests: each records its init and
// deinit calls in a shared journal, and a service named in `failing` throws from
// its init.

#include "edgeLib/service/Broker.h"
#include "edgeLib/service/Instance.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace edge::test {

class Journal {
public:
    void add(std::string entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        const std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class StandIn final : public service::Instance {
public:
    StandIn(quarn::string::Str name, Journal& journal, bool fails)
        : Instance(std::move(name)), journal_(journal), fails_(fails) {}
    ~StandIn() override { journal_.add("destroy " + name); }

    void init() override {
        journal_.add("init " + name);
        if (fails_) throw quarn::makeError(quarn::error::Code::InvalidState, "stand-in refuses to start");
    }
    void deinit() noexcept override { journal_.add("deinit " + name); }

private:
    Journal& journal_;
    bool fails_;
};

/// A factory of stand-ins for the names of the real list; unknown names give nothing.
inline service::Broker::Factory standInFactory(Journal& journal, std::set<std::string> failing = {}) {
    return [&journal, failing](quarn::string::StrView name) -> std::unique_ptr<service::Instance> {
        if (!service::createInstance(name)) return nullptr;
        return std::make_unique<StandIn>(quarn::string::Str(name), journal, failing.contains(std::string(name)));
    };
}

} // namespace edge::test
