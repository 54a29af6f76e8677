#pragma once
// Sources that give a field a value from outside the configuration document:
// the command line, the environment, and any registered further source.

#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace quarn::conf {

class Override {
public:
    virtual ~Override() = default;
    /// The source's text for the field, or nothing.
    virtual std::optional<string::Str> value(const FieldBase& field) const = 0;
    /// The source's name for log messages.
    virtual string::StrView name() const = 0;
};

/// The registered further sources, in registration order.
std::vector<std::shared_ptr<Override>> overrides();
/// Appends a source unless the same object is listed.
void registerOverride(const std::shared_ptr<Override>& source);
void unregisterOverride(const std::shared_ptr<Override>& source);

namespace override {

/// "--<key path>=<value>" among the program's arguments (first match wins; the key
/// compared without case; blanks trimmed, macros expanded, enclosing quotes removed).
class ArgVar final : public Override {
public:
    static const ArgVar& instance();
    std::optional<string::Str> value(const FieldBase& field) const override;
    string::StrView name() const override { return "Commandline"; }
    /// "--" and the key path, with "=" when `withEquals`.
    static string::Str path(const FieldBase& field, bool withEquals);
};

/// <APP>_<KEY_PATH>, then <KEY_PATH> ("." as "_", a-z upper-cased); the value
/// has its macros expanded, and is neither trimmed nor unquoted.
class EnvVar final : public Override {
public:
    static const EnvVar& instance();
    std::optional<string::Str> value(const FieldBase& field) const override;
    string::StrView name() const override { return "Environment"; }
    /// The variable name; with the application prefix unless `withAppPrefix` is false
    /// (or, left open, the field is flagged NoAppPrefix).
    static string::Str path(const FieldBase& field, std::optional<bool> withAppPrefix = std::nullopt);
};

/// Checks the command-line and environment texts of every registered field
/// (FieldBase::checkOverrides): a program calls it at its start, so that a value
/// that does not read stops it with an error naming the key and the value
/// rather than being passed over at every read. Throws the first failure.
void checkAllOverrides();

namespace internal {
/// The InvalidParam error of a `source` text for `field` that does not read
/// (`text`, when it was had, is quoted unless the field is secret).
Error refusedOverride(const Override& source, const FieldBase& field, const std::optional<string::Str>& text,
                      const std::exception& failure);
} // namespace internal

} // namespace override
} // namespace quarn::conf
