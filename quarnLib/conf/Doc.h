#pragma once
// quarn::conf::Doc: the process-wide configuration document.
//
// One JSON tree that nests at every "." of a key path, guarded by the global
// configuration lock, and the field-changed event raised on the changing thread
// after each change. Fields read through getOpt and write through set; load and
// save move the document to and from config.json (secrets stored protected).

#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/convertValue.h"
#include "quarnLib/conf/expand.h"
#include "quarnLib/conf/lockGlobal.h"
#include "quarnLib/conf/override/get.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/event/Event.h"
#include "quarnLib/json/document.h"
#include "quarnLib/json/fromJson.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Singleton.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>

namespace quarn::conf {

struct Null;

class Doc : public util::Singleton<Doc> {
public:
    using Changed = event::Event<const FieldBase&>;

    /// The value from the overrides, else the document (a JSON string expanded first),
    /// else a constant initial value; nothing when none of them holds one. A value
    /// that does not convert is an error (no fallback to the next source); the
    /// error of a secret field's value does not quote it (conf/convertValue.h).
    template <class T>
    std::optional<T> getOpt(const FieldBase& field,
                            const std::source_location& location = std::source_location::current()) const;

    /// Whether the document holds a non-null value or an override gives a text.
    bool hasValue(const FieldBase& field) const noexcept;

    /// Stores a value at the field's key path and raises the change event (also
    /// when the value is unchanged). Immutable fields refuse with ImmutableField.
    template <class T>
    void set(const FieldBase& field, const T& value,
             const std::source_location& location = std::source_location::current());
    /// Removes the field's member from its parent object (event with `notify` when
    /// the parent exists).
    void set(const FieldBase& field, const Null&, bool notify);
    /// Removes the value at the field's key path (event with `notify` when one was there).
    void unset(const FieldBase& field, bool notify);
    /// Removes every field value under `path` and then the whole subtree.
    void unsetByPath(string::StrView path, bool notify);

    /// The registered field whose key path is exactly `path`, byte for byte (letter
    /// case counts here, although the registry folds it). A section path names no
    /// field. Throws NotFound "Configuration field not found by path <path>"; the
    /// result is never empty.
    std::optional<std::reference_wrapper<const FieldBase>> findFieldByPath(string::StrView path) const;
    /// The effective value of the field at `path` as text (getOpt<Str>: overrides,
    /// then the document read leniently, then the stored default). A field with no
    /// value at all throws std::bad_optional_access.
    string::Str getFieldByPath(string::StrView path) const;
    /// Stores `text` as a JSON string at the field's key path, whatever its declared
    /// type (the lenient read turns it back), replacing what stood there; raises the
    /// change event when `notify`. No immutability test. A non-object on the way
    /// is thrown.
    void set(const FieldBase& field, const string::StrView& text, bool notify);
    /// findFieldByPath, then set with the event.
    void setFieldByPath(string::StrView path, const string::StrView& text);

    /// Raises the change event for `field` on the calling thread, as a store does,
    /// without changing anything: for values that changed outside the document
    /// (an argument pushed or an environment variable set) and for watchers that
    /// should apply the current value again. Call it without holding lockGlobal.
    void raiseChanged(const FieldBase& field);

    /// Calls `callback` with every changed field until the scope ends.
    Scope<> watch(std::function<void(const FieldBase&)> callback,
                  const std::source_location& location = std::source_location::current());
    Changed& changed() noexcept { return changed_; }

    /// Replaces the document (or the value at `prefix`) with the file's JSON.
    void load(const std::filesystem::path& file, string::StrView prefix = {});
    void loadBody(string::StrView text, string::StrView prefix = {});
    void loadJson(nlohmann::json value, string::StrView prefix = {});

    /// The rendered document: stored form (filtered false, includeAll false; secrets
    /// protected), complete form (includeAll) or display form (filtered; secrets
    /// "[FILTERED]").
    nlohmann::json __toJson(bool filtered, bool includeAll) const;
    /// The stored form, indented by 4 blanks, secrets protected.
    string::Str __toString() const;
    /// The display form, indented by 4 blanks, secrets "[FILTERED]".
    string::Str __render() const;
    /// Writes the stored (or complete) form to `file` atomically, mode 0600.
    void save(const std::filesystem::path& file, bool includeAll = false) const;
    /// Every field the document holds, by whole key path; secrets "[FILTERED]".
    log::Fields filteredDocValues() const;

    /// The raw tree, for tests and tools (hold lockGlobal while using it).
    const nlohmann::json& document() const noexcept { return document_; }

private:
    friend class util::Singleton<Doc>;
    Doc() = default;

    static const nlohmann::json* find(const nlohmann::json& root, string::StrView path) noexcept;
    void raise(const FieldBase& field);

    Changed changed_;
    nlohmann::json document_;
};

/// The document.
Doc& globalDoc() noexcept;
/// The value at `path` in the rendered document (JsonCompNotFound when absent).
nlohmann::json getJsonByPath(string::StrView path, bool includeAll);
/// The stored (or complete) form at `path`, indented by 4 blanks.
string::Str dumpByPath(string::StrView path, bool includeAll);
/// globalDoc().save(file, includeAll)
void save(const std::filesystem::path& file, bool includeAll = false);

template <class T>
std::optional<T> Doc::getOpt(const FieldBase& field, const std::source_location& location) const {
    const auto lock = lockGlobal(location);
    if (auto v = override::get<T>(field)) return v;
    try {
        if (const nlohmann::json* value = find(document_, field.path()); value != nullptr && !value->is_null()) {
            if (value->is_string()) {
                const nlohmann::json expanded = expandMacrosInJson(*value);
                return convertValue(field, [&] { return fromJsonChecked<T>(expanded).value(); });
            }
            return convertValue(field, [&] { return fromJsonChecked<T>(*value).value(); });
        }
        if (!field.hasStaticInitial()) return std::nullopt;
        // The constant initial value as JSON (the overrides were asked above), its
        // texts already expanded once: a macro's result is never expanded again.
        return fromJsonChecked<T>(field.initialJson()).value();
    } catch (const std::exception& e) {
        throw Error::fromStdException(e, std::nullopt, location);
    }
}

template <class T>
void Doc::set(const FieldBase& field, const T& value, const std::source_location& location) {
    if ((field.flags() & Immutable) != 0)
        throw makeError(error::Code::ImmutableField, toMessage(field.path()), std::nullopt, location);
    {
        const auto lock = lockGlobal(location);
        nlohmann::json converted = json::convertToJson(value).value();
        json::buildPath(document_, field.path()).value().get() = std::move(converted);
    }
    raise(field);
}

} // namespace quarn::conf
