#pragma once
// What every configuration field answers, whatever its key and value type.

#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace quarn::conf {

class FieldBase {
public:
    /// The field's JSON form: "[FILTERED]" for a secret when `filtered`, else the
    /// override value, else the initial value, else null (the document plays no part).
    /// A failure inside ends the process.
    virtual nlohmann::json __toJson(bool filtered) const noexcept = 0;
    /// The same JSON form, throwing what fails (a value that does not convert, a
    /// macro that leads back to its own field) instead of ending the process.
    virtual nlohmann::json jsonForm(bool filtered) const = 0;
    /// The initial value's JSON form (texts expanded), or null when there is none;
    /// the overrides are not asked. Throws what fails.
    virtual nlohmann::json initialJson() const = 0;
    /// The hint after the option in --help: the type text, and " (<initial value>)"
    /// for a constant initial value of a field that is not secret. The value is
    /// what `initial` answers (a text's or a path's macros expanded), in a text
    /// that reads back to it: a duration in the largest unit in which it is whole
    /// ("2min"), a size in its display form where that is exact ("20GiB", "0B"),
    /// else its byte count. A value that cannot be rendered shows its error text.
    virtual string::Str initialHint() const = 0;
    /// The help text ("[ZOZ] " in front for Zoz fields).
    virtual string::Str help() const = 0;
    /// The dotted key path.
    virtual string::Str path() const = 0;
    /// True when the initial value is a constant.
    virtual bool hasStaticInitial() const noexcept = 0;
    /// Declared flags | section flags | Persist.
    virtual std::uint32_t flags() const noexcept = 0;
    /// Converts the field's command-line and environment texts, where given, to
    /// its value type (conf/override/get.h, override::check). Throws InvalidParam
    /// naming the key path and the value when one does not read.
    virtual void checkOverrides() const = 0;

protected:
    FieldBase() = default;
    ~FieldBase() = default; // fields are global objects, never destroyed through the base
    FieldBase(const FieldBase&) = delete;
    FieldBase& operator=(const FieldBase&) = delete;
};

} // namespace quarn::conf
