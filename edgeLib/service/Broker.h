#pragma once
// edge::service::Broker: which services run in this process, and their start
// and stop.
//
// The gateway knows a fixed list of service types (ServiceTypes). A service is
// enabled by its configuration section alone: it runs when at least one
// registered field of `services.<name>` holds a value in the configuration
// document; an empty section, unknown keys or an override alone do not enable
// it. The broker makes one object per enabled service and initialises the
// objects in the byte order of their names ("dicom-dir" first, "hl7-outbound-tcp"
// last), whatever order the list or the file gives.
//
//   Broker broker;          // the real service classes
//   broker.init();          // throws when a service fails; then none runs
//   ...
//   broker.deinit();        // every service stopped and destroyed
//
// The broker has no lock: its owner (the service host) serialises init and deinit.

#include "edgeLib/service/Instance.h"
#include "quarnLib/string/Str.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace edge::service {

/// One service type: its fixed name and the maker of its object.
struct ServiceType {
    quarn::string::StrView name;
    std::unique_ptr<Instance> (*make)() = nullptr;
};

/// The service types in the order they are tried and their sections listed.
/// A new service class goes into its row in Broker.cpp.
extern const std::array<ServiceType, 8> ServiceTypes;

/// The configuration section of every service type ("services.<name>"), in list order.
std::vector<quarn::string::Str> instanceSectionPaths();

/// Whether the document holds a value of a registered field inside `sectionPath`.
/// Failures other than a missing section are thrown.
bool canInstanceBeLoaded(quarn::string::StrView sectionPath);

/// The sections of instanceSectionPaths for which canInstanceBeLoaded holds.
std::vector<quarn::string::Str> listConfiguredInstances();

/// The last "."-separated element of `sectionPath` (empty for an empty path).
quarn::string::Str nameFromSectionPath(quarn::string::StrView sectionPath);

/// A new object of the service named exactly `name` (bytes and length; no case
/// folding); empty for a name outside the list. A type not built into this
/// program gives an object whose init fails with InvalidState.
std::unique_ptr<Instance> createInstance(quarn::string::StrView name);

/// createInstance of the section's name; a name outside the list is fatal
/// ("Invalid service name").
std::unique_ptr<Instance> loadInstance(quarn::string::StrView sectionPath);

class Broker {
public:
    /// Makes the object of a service by its name; empty for an unknown name.
    using Factory = std::function<std::unique_ptr<Instance>(quarn::string::StrView name)>;

    /// A broker of the real service classes (createInstance).
    Broker();
    /// A broker whose objects come from `factory` (tests use stand-in services).
    explicit Broker(Factory factory);
    /// Deinitialises and destroys any service still held.
    ~Broker();

    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    /// Makes one object per configured service (logging "Loading service" at
    /// (Info, Service)) and initialises them in name order ("Initializing").
    /// When one's init throws: that service is deinitialised, "Failed to initialize
    /// service" is logged at Error with the error, every object gets its deinit
    /// (in name order) and is destroyed, and the exception leaves unchanged.
    void init();

    /// Deinitialises every held service in name order ("Deinitializing" on topic
    /// Service), destroys them and ends in the idle state. Never throws.
    void deinit() noexcept;

    /// True between a successful init and the next deinit.
    bool initialized() const noexcept { return initialized_; }

    /// The names of the held services, in name order.
    std::vector<quarn::string::Str> names() const;

private:
    Factory factory_;
    bool initialized_ = false;
    std::map<quarn::string::Str, std::unique_ptr<Instance>> instances_;
};

} // namespace edge::service
