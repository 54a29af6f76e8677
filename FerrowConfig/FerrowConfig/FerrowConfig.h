#pragma once
// edge::FerrowConfig: the installer plug-in's application object.
//
// The plug-in runs inside the installer's process and reads and writes the
// service's config.json with the service's own schema, document, overrides and
// logging. The object is the gateway's host class, constructed but never started:
// it gives the configuration framework an application object (the name
// "FerrowConfig", so environment overrides read FERROWCONFIG_<KEY_PATH> first) and
// the host's macro expansion (no data folder, so "%DataDir%" reads as empty text).
// Construction sets logging up (console sink, which stays silent here); nothing
// else starts: no executors, signals, network, DICOM toolkit or file log.
//
// The document is process-wide and outlives the object: a new object sees what
// the previous one left.
//
//   edge::FerrowConfig config;
//   config.load("/etc/ferrow/config.json");     // a missing file is no error
//   config.setByPath("services.dicom-scp.port", "1112");
//   config.save("/etc/ferrow/config.json");     // atomic, mode 0600
//
// Every method throws what fails and catches nothing. Records go to the topic
// FerrowConfig only; secret values (and values given for a path that names no
// field) appear in them as "[FILTERED]".

#include "edgeLib/EdgeLibService.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

namespace edge {

class FerrowConfig : public EdgeLibService {
public:
    FerrowConfig();
    ~FerrowConfig() override;

    /// "4.3.3.493", the service program's version.
    quarn::string::Str version() const override;
    /// false: no console output in the installer's process.
    bool useConsole() const override { return false; }
    /// Never called here; 0.
    int serviceRun() override { return 0; }
    /// The host's expansion with "%DataDir%" (any letter case) as empty text: the
    /// plug-in has no data folder.
    quarn::string::Str expandMacros(quarn::string::StrView text) const override;

    /// The effective value of the field at `keyPath` as text; a boolean reads "1"
    /// or "0" (only the exact texts "true" and "false" are mapped). NotFound
    /// "Configuration field not found by path" for a path that names no field (a
    /// section path among them); std::bad_optional_access when the field has no value.
    quarn::string::Str getByPath(quarn::string::StrView keyPath);
    /// Stores `value` as a JSON string at the field's place in the document.
    void setByPath(quarn::string::StrView keyPath, quarn::string::StrView value);
    /// Clears every field under `keyPath` and removes its subtree from the
    /// document; a path that matches nothing changes nothing.
    void unsetByPath(quarn::string::StrView keyPath);
    /// Loads `file` leniently: an existing file replaces the document (a schema
    /// version 1 is migrated in memory), a missing one leaves the document as it is.
    /// A parse failure leaves the document unchanged.
    void load(const quarn::file::Path& file);
    /// Writes the document's values to `file` atomically, mode 0600, secrets protected
    /// with the key file beside it.
    void save(const quarn::file::Path& file);
};

} // namespace edge
