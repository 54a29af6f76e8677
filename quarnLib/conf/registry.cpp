/*
 * Holds the map from key path to field and serves lookups by path. Registering, deregistering and
 * listing each take the global lock, and the listing is a copy of references that outlives the
 * lock. The map stores bare pointers, so a field must deregister before it is destroyed.
 */
#include "quarnLib/conf/registry.h"

#include "quarnLib/conf/lockGlobal.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <algorithm>

namespace quarn::conf {

// Compares the common length first and lets the shorter path win a tie: "log" against "LOG.level"
// is equal over 3 bytes, so "log" sorts first.
bool KeyPathLess::operator()(string::StrView a, string::StrView b) const noexcept {
    const auto n = std::min(a.size(), b.size());
    const int c = string::compareNoCase(a.data(), b.data(), n);
    if (c != 0) return c < 0;
    return a.size() < b.size();
}

// Built on first use, so fields that are static objects can register before main.
FieldRegistry& fieldRegistry() {
    static FieldRegistry registry;
    return registry;
}

void registerField(const FieldBase& field) noexcept {
    const auto lock = lockGlobal();
    auto& registry = fieldRegistry();
    const bool inserted = registry.emplace(field.path(), &field).second;
    if (!inserted)
        error::fatality(toMessage("Failed to evaluate", "inserted", "Duplicate config field", field.path()),
                      std::source_location::current());
}

void deregisterField(const FieldBase& field) noexcept {
    const auto lock = lockGlobal();
    auto& registry = fieldRegistry();
    const auto it = registry.find(string::StrView(field.path()));
    if (it != registry.end()) registry.erase(it);
}

std::vector<std::reference_wrapper<const FieldBase>> fields(std::optional<std::uint32_t> excludeMask,
                                                            string::StrView prefix) {
    const auto lock = lockGlobal();
    std::vector<std::reference_wrapper<const FieldBase>> out;
    for (const auto& [path, field] : fieldRegistry()) {
        if (excludeMask && (field->flags() & *excludeMask) != 0) continue;
        if (!prefix.empty() && !string::startsWith(path, prefix)) continue;
        out.emplace_back(*field);
    }
    return out;
}

} // namespace quarn::conf
