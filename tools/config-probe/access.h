#pragma once
// How the probe reads and writes a field whose value type it only knows at run
// time: a table of typed accessors, keyed by field, that any object file of the
// probe adds to while static objects are made.
//
//   static const probe::Registration fields{quarn::Quarn::config::logLevel, ...};
//
// The library's keys are added in libraryAccess.cpp, the gateway's schema's in
// edgeAccess.cpp; a library linked into the probe adds its keys the same way.

#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/time/Duration.h"

#include <functional>
#include <map>

namespace probe {

using quarn::string::Str;
using quarn::string::StrView;

/// Reads the effective value as its exact text; parses a text and stores it.
struct Access {
    std::function<Str()> get;
    std::function<void(StrView)> set;
};

/// Every field the probe can read and write.
std::map<const quarn::conf::FieldBase*, Access>& accessors();

inline Str valueText(const quarn::time::Duration& d) { return quarn::time::exactText(d); }
template <class T>
Str valueText(const T& v) {
    return quarn::toStringChecked(v).value();
}

template <class F>
Access typedAccess(F& field) {
    return {
        [&field] { return valueText(*field); },
        [&field](StrView text) { field = quarn::fromStringChecked<typename F::ValueType>(text).value(); },
    };
}

/// Adds typed accessors of the given fields.
struct Registration {
    template <class... F>
    explicit Registration(F&... fields) {
        (accessors().emplace(&fields, typedAccess(fields)), ...);
    }
};

} // namespace probe
