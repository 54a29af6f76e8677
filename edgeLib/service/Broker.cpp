/*
 * Creates, initializes and shuts down the services that have a section in the configuration. The
 * ServiceTypes table drives it: its names give the section paths to look for, and the name cut
 * from a found path selects the maker of the instance. Broker::init first creates all configured
 * instances and then initializes them one by one, and a failure in either phase tears everything
 * down through deinit. The broker owns the instances until deinit destroys them.
 */
#include "edgeLib/service/Broker.h"

#include "edgeLib/service/dicom/Dir.h"
#include "edgeLib/service/dicom/DownlinkRouting.h"
#include "edgeLib/service/dicom/ExternalRouting.h"
#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/hl7/Inbound.h"
#include "edgeLib/service/hl7/InboundTCP.h"
#include "edgeLib/service/hl7/Outbound.h"
#include "edgeLib/service/hl7/OutboundTCP.h"

#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Scope.h"

#include <exception>
#include <optional>
#include <source_location>
#include <utility>

namespace edge::service {

namespace {

using quarn::string::Str;
using quarn::string::StrView;

const quarn::log::Selector serviceInfo = std::pair(quarn::log::Level::Info, quarn::log::Topic::Service);

} // namespace

// Each name does two jobs: it is the key that createInstance looks up and the last part of the
// "services." section path. Renaming an entry therefore also changes which configuration section
// enables it.
const std::array<ServiceType, 8> ServiceTypes{{
    {"hl7-inbound", [] { return std::unique_ptr<Instance>(std::make_unique<hl7::Inbound>("hl7-inbound")); }},
    {"hl7-inbound-tcp", [] { return std::unique_ptr<Instance>(std::make_unique<hl7::InboundTCP>("hl7-inbound-tcp")); }},
    {"hl7-outbound-tcp", [] { return std::unique_ptr<Instance>(std::make_unique<hl7::OutboundTCP>()); }},
    {"hl7-outbound", [] { return std::unique_ptr<Instance>(std::make_unique<hl7::Outbound>()); }},
    {"dicom-scp", [] { return std::unique_ptr<Instance>(std::make_unique<dcm::SCP>("dicom-scp")); }},
    {"dicom-dir", [] { return std::unique_ptr<Instance>(std::make_unique<dcm::Dir>()); }},
    {"dicom-extrouting", [] { return std::unique_ptr<Instance>(std::make_unique<dcm::ExternalRouting>()); }},
    {"downlink", [] { return std::unique_ptr<Instance>(std::make_unique<dcm::DownlinkRouting>()); }},
}};

std::vector<Str> instanceSectionPaths() {
    std::vector<Str> paths;
    paths.reserve(ServiceTypes.size());
    for (const ServiceType& type : ServiceTypes) paths.push_back("services." + Str(type.name));
    return paths;
}

// Presence is probed by reading the section and discarding the value. Only JsonCompNotFound means
// "not configured"; other errors go to the caller, so a broken configuration is not mistaken for
// an absent service.
bool canInstanceBeLoaded(StrView sectionPath) {
    try {
        static_cast<void>(quarn::conf::getJsonByPath(sectionPath, false));
        return true;
    } catch (const quarn::Error& e) {
        if (e.is(quarn::error::Code::JsonCompNotFound)) return false;
        throw;
    }
}

std::vector<Str> listConfiguredInstances() {
    std::vector<Str> configured;
    for (Str& path : instanceSectionPaths()) {
        if (canInstanceBeLoaded(path)) configured.push_back(std::move(path));
    }
    return configured;
}

// Undoes the prefix of instanceSectionPaths: "services.dicom-scp" gives "dicom-scp", and a path
// without a dot is returned whole.
Str nameFromSectionPath(StrView sectionPath) {
    const auto dot = sectionPath.rfind('.');
    return Str(dot == StrView::npos ? sectionPath : sectionPath.substr(dot + 1));
}

std::unique_ptr<Instance> createInstance(StrView name) {
    for (const ServiceType& type : ServiceTypes) {
        if (type.name != name) continue;
        return type.make();
    }
    // An unknown name is a null result here; loadInstance and Broker::init turn it into a fatal
    // error.
    return nullptr;
}

std::unique_ptr<Instance> loadInstance(StrView sectionPath) {
    const Str name = nameFromSectionPath(sectionPath);
    auto instance = createInstance(name);
    if (!instance) quarn::error::fatality(quarn::toMessage("Invalid service name", name), std::source_location::current());
    return instance;
}

Broker::Broker() : Broker(&createInstance) {}

Broker::Broker(Factory factory) : factory_(std::move(factory)) {}

Broker::~Broker() {
    // Covers a broker that is destroyed while it still holds instances; after deinit the map is
    // empty and nothing is left to do.
    if (!instances_.empty()) deinit();
}

void Broker::init() {
    // Runs deinit when an exception leaves init, so a failed start keeps no instances. It is
    // released only after the last service is up.
    quarn::Scope guard([this]() noexcept { deinit(); });

    for (const Str& section : listConfiguredInstances()) {
        const Str name = nameFromSectionPath(section);
        auto instance = factory_(name);
        if (!instance)
            quarn::error::fatality(quarn::toMessage("Invalid service name", name), std::source_location::current());
        // A name already in the map is fatal, so init must not run again with services configured
        // unless deinit has emptied the map.
        const bool inserted = instances_.emplace(name, std::move(instance)).second;
        QUARN_LOG(serviceInfo, "Loading service", name);
        if (!inserted)
            quarn::error::fatality(quarn::toMessage("Failed to evaluate", "inserted",
                                                    "Unexpected duplication inserting service", name),
                                   std::source_location::current());
    }

    for (auto& [name, instance] : instances_) {
        QUARN_LOG(serviceInfo, "Initializing", name);
        try {
            instance->init();
        } catch (const std::exception& e) {
            // The guard's deinit reaches this instance again, and also those whose init has not
            // run yet. An Instance::deinit must therefore cope with a second call and with one
            // that had no init before it.
            instance->deinit();
            const quarn::Error error =
                quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
            QUARN_LOG(quarn::log::Level::Error, "Failed to initialize service", name, error);
            // Rethrows the original exception; the converted error serves only the log record.
            throw;
        }
    }

    guard.release();
    initialized_ = true;
}

void Broker::deinit() noexcept {
    // All instances are deinitialized before the first is destroyed, so during this loop the
    // others still exist as objects.
    for (auto& [name, instance] : instances_) {
        QUARN_LOG(quarn::log::Topic::Service, "Deinitializing", name);
        instance->deinit();
    }
    // Destroyed in name order too (a map's clear gives no order).
    for (auto& entry : instances_) entry.second.reset();
    instances_.clear();
    initialized_ = false;
}

std::vector<Str> Broker::names() const {
    std::vector<Str> names;
    names.reserve(instances_.size());
    for (const auto& entry : instances_) names.push_back(entry.first);
    return names;
}

} // namespace edge::service
