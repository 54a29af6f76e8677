#pragma once
// quarn::conf::Field: one global object per configuration key.
//
//   inline Field<"level", log::Level, Config::Log, Zoz | Persist> level{"Minimum level", log::Level::Info};
//   log::Level l = *level;     // override, else document, else initial value
//   level = log::Level::Warn;  // into the document; raises the change event
//
// A field holds only its help text and its initial value (a constant, a function
// computed at each use, or none); values live in the configuration document.

#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/Section.h"
#include "quarnLib/conf/expand.h"
#include "quarnLib/conf/override/get.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/conf/typeName.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"
#include "quarnLib/util/StringLiteral.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <source_location>
#include <variant>

namespace quarn::conf {

/// Marker for removing a field's value from its parent object.
struct Null {};

template <StringLiteral Key, class T, Section S, std::uint32_t DeclaredFlags = 0>
class Field final : public FieldBase {
public:
    using ValueType = T;
    using Initial = std::variant<T, std::function<T()>, std::monostate>;

    explicit Field(string::StrView help) : help_(help), initial_(std::monostate{}) { registerField(*this); }
    Field(string::StrView help, T initial) : help_(help), initial_(std::in_place_index<0>, std::move(initial)) {
        registerField(*this);
    }
    Field(string::StrView help, std::function<T()> initial)
        : help_(help), initial_(std::in_place_index<1>, std::move(initial)) {
        registerField(*this);
    }
    ~Field() { deregisterField(*this); }

    /// The effective value; throws (after a Warn record) when there is none.
    T operator*() const {
        try {
            if (auto v = globalDoc().template getOpt<T>(*this)) return std::move(*v);
            return initial();
        } catch (const std::exception& e) {
            QUARN_LOG(log::Level::Warn, "Throwing from attempted get on config field", path(), e);
            throw;
        }
    }

    /// Whether the document or an override holds a value, or the initial value is a constant.
    bool hasValue() const noexcept { return globalDoc().hasValue(*this) || hasStaticInitial(); }

    /// The initial value, macros expanded for texts; NotFound when there is none.
    T initial() const {
        if (auto v = initialOpt()) return std::move(*v);
        throw makeError(error::Code::NotFound, toMessage("Field has no initial value", path()));
    }

    /// The initial value resolved now (a function is called, texts expanded), or nothing.
    std::optional<T> initialOpt() const {
        std::optional<T> v;
        if (const T* constant = std::get_if<0>(&initial_)) v = *constant;
        else if (const auto* fn = std::get_if<1>(&initial_)) v = (*fn)();
        else return std::nullopt;
        if constexpr (std::is_same_v<T, string::Str> || std::is_same_v<T, file::Path>) *v = expandedValue(*v);
        return v;
    }

    Field& operator=(const T& value) {
        globalDoc().set(*this, value);
        return *this;
    }
    /// Stores the initial value (or removes the document value when there is none).
    Field& resetToInitial() {
        if (auto v = initialOpt()) globalDoc().set(*this, *v);
        else globalDoc().unset(*this, true);
        return *this;
    }
    /// Removes the document value (the change event follows when there was one).
    Field& unset() {
        globalDoc().unset(*this, true);
        return *this;
    }

    nlohmann::json __toJson(bool filtered) const noexcept override {
        try {
            return jsonForm(filtered);
        } catch (const std::exception& e) {
            error::fatality(toMessage("Configuration issue processing initial field value", path(), e),
                          std::source_location::current());
        }
    }

    nlohmann::json jsonForm(bool filtered) const override {
        if (filtered && (flags() & Secret) != 0) return "[FILTERED]";
        if (auto v = override::get<T>(*this)) return json::convertToJson(*v).value();
        return initialJson();
    }

    nlohmann::json initialJson() const override {
        if (auto v = initialOpt()) return json::convertToJson(*v).value();
        return nullptr;
    }

    string::Str initialHint() const override {
        string::Str hint = typeName<T>();
        if (!hasStaticInitial() || (flags() & Secret) != 0) return hint;
        // The value that `initial` answers (a text's macros expanded there, once), in
        // a text that reads back to it: a duration in the largest unit in which it
        // is whole, a size in its display form where that is exact.
        ErrorOr<string::Str> text = guarded([&]() -> ErrorOr<string::Str> {
            const T value = initial();
            if constexpr (std::is_same_v<T, time::Duration>) return string::Str(time::exactText(value));
            else if constexpr (std::is_same_v<T, util::Size>) return util::exactDisplayText(value);
            else return toStringChecked(value);
        });
        const string::Str value = text.hasValue() ? *text : string::renderErrorText(text.error());
        return toString(hint, " (", value, ")");
    }

    string::Str help() const override {
        if ((flags() & Zoz) != 0) return toString("[ZOZ] ", help_);
        return string::Str(help_);
    }

    string::Str path() const override { return joinPath(sectionPath<S>(), Key.view()); }
    bool hasStaticInitial() const noexcept override { return initial_.index() == 0; }
    std::uint32_t flags() const noexcept override { return DeclaredFlags | S::flags | Persist; }
    void checkOverrides() const override { override::check<T>(*this); }

private:
    string::StrView help_;
    Initial initial_;
};

} // namespace quarn::conf
