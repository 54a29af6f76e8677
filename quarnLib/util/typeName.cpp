/*
 * Turns a std::type_info into a name fit for messages. The name passes through three stages:
 * demangling, replacement of library and platform spellings, and a last clean-up that can also
 * drop namespaces. The first two stages make up demangledName, which can be used alone; typeNameOf
 * runs all three and is the point where an exception becomes the end of the program. The stages
 * are plain text rewriting, so each one depends on the spelling that the one before leaves behind.
 */
#include "quarnLib/util/typeName.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace quarn::util::internal {

namespace {

// ASCII only, whatever the locale.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits count as well, so the 8 in "int8" is not taken for the start of a number.
bool isIdentChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Rewrites the words of a demangled name: integer type words become the spelling
// "__int64"/"unsigned __int64", literal suffixes of integral template arguments go.
string::Str normaliseWords(const string::Str& in) {
    string::Str out;
    std::size_t i = 0;
    // Checks only the right-hand boundary; the caller has already made sure that pos begins a
    // word. "long" matches in "long>" but not in "longer".
    auto wordAt = [&](std::size_t pos, std::string_view w) {
        if (in.compare(pos, w.size(), w) != 0) return false;
        const std::size_t end = pos + w.size();
        return end == in.size() || !isIdentChar(in[end]);
    };
    while (i < in.size()) {
        const char c = in[i];
        // A word starts only where the character before cannot belong to it, which keeps the
        // "long" inside "my_long" untouched.
        const bool wordStart = isIdentChar(c) && (i == 0 || !isIdentChar(in[i - 1]));
        if (wordStart && isDigit(c)) {
            // A number, possibly with a literal suffix (1l, 1000000000ul).
            std::size_t j = i;
            while (j < in.size() && isDigit(in[j])) ++j;
            out.append(in, i, j - i);
            while (j < in.size() && (in[j] == 'l' || in[j] == 'u' || in[j] == 'L' || in[j] == 'U')) ++j;
            i = j;
            continue;
        }
        if (wordStart) {
            // Longer spellings come first. If "unsigned long" were tried before "unsigned long
            // long", the latter would come out as "unsigned __int64 __int64".
            static constexpr std::pair<std::string_view, std::string_view> words[] = {
                {"unsigned long long", "unsigned __int64"},
                {"unsigned long", "unsigned __int64"},
                {"long long", "__int64"},
            };
            bool replaced = false;
            for (const auto& [from, to] : words) {
                if (wordAt(i, from)) {
                    out += to;
                    i += from.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
            // "long double" is a floating type: it is left to the plain copy below, which takes
            // "long" and then "double" unchanged.
            if (wordAt(i, "long") && !wordAt(i, "long double")) {
                out += "__int64";
                i += 4;
                continue;
            }
            std::size_t j = i;
            while (j < in.size() && isIdentChar(in[j])) ++j;
            out.append(in, i, j - i);
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

string::Str demangledName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence the deleter. When it reports a
    // failure, the mangled name is carried through the same steps.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     &std::free);
    string::Str raw = (status == 0 && name) ? string::Str(name.get()) : string::Str(type.name());
    // The standard library's inline namespaces are not part of the readable name.
    // They are matched as whole namespaces only, so that "api_V2::" stays.
    for (std::string_view inlineNs : {"::__cxx11::", "::_V2::", "::__1::"}) raw = string::replaceAll(raw, inlineNs, "::");
    // Our own text type is written under its public name.
    raw = string::replaceAll(raw, "quarn::string::BasicStr<", "quarn::string::Str<");
    raw = string::replaceAll(raw, ", ", ",");
    return normaliseWords(raw);
}

// In the short form "std::vector<quarn::Uuid,std::allocator<quarn::Uuid> >" becomes
// "vector<Uuid,allocator<Uuid>>". The markers are removed with their trailing blank, so none is
// left in front of the name.
string::Str cleanTypeName(string::Str raw, bool shortForm) {
    if (shortForm) {
        raw = string::replaceAll(raw, "quarn::", "");
        raw = string::replaceAll(raw, "std::", "");
    }
    raw = string::replaceAll(raw, " >", ">");
    raw = string::replaceAll(raw, "class ", "");
    raw = string::replaceAll(raw, "struct ", "");
    raw = string::replaceAll(raw, "enum ", "");
    return raw;
}

// The catch branch returns nothing and relies on fatality not coming back.
string::Str typeNameOf(const std::type_info& type, bool shortForm) noexcept {
    try {
        return cleanTypeName(demangledName(type), shortForm);
    } catch (const std::exception& e) {
        error::fatality(toMessage("Failed to get typename", e), std::source_location::current());
    }
}

} // namespace quarn::util::internal
