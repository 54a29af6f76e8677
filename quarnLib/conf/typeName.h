#pragma once
// The short type text of a configuration value type, as the --help hints show it:
// "Number" for unsigned integers, "String" for texts, "Vector<...>" for lists, else
// the type's short printable name ("log::Level", "time::Duration").

#include "quarnLib/string/Str.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/util/typeName.h"

#include <vector>

namespace quarn::conf {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
string::Str typeName() {
    if constexpr (IsVector<T>::value) {
        return string::Str("Vector<" + typeName<typename T::value_type>() + ">");
    } else {
        string::Str name = util::typeName<T, true>();
        if (string::startsWith(name, "string::Str<char")) return string::Str("String");
        if (string::startsWith(name, "unsigned")) return string::Str("Number");
        return name;
    }
}

} // namespace quarn::conf
