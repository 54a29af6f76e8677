#pragma once
// edge::service::Instance: the base of every service the gateway runs (the DICOM
// listener, the watched folders, the HL7 listener and clients, the routing
// services). The broker creates one object per enabled service, calls `init`
// when the services start and `deinit` when they stop, and owns the objects
// through std::unique_ptr<Instance>.

#include "quarnLib/string/Str.h"

#include <utility>

namespace edge::service {

class Instance {
public:
    /// `name` is the service's fixed name ("dicom-scp", "hl7-inbound", ...),
    /// which is also the last element of its configuration section's path.
    explicit Instance(quarn::string::Str name) : name(std::move(name)) {}
    virtual ~Instance() = default;

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    /// Starts the service. Throws quarn::Error (or another exception) when it
    /// cannot; the broker then calls `deinit` on this partly started object.
    virtual void init() = 0;

    /// Stops the service and releases what `init` took. Never throws; safe to
    /// call on an object whose `init` failed part-way, and more than once.
    virtual void deinit() noexcept = 0;

    /// The service name given at construction.
    const quarn::string::Str name;
};

} // namespace edge::service
