/*
 * Reads, changes, loads and renders configuration values held in one JSON tree. Registered fields
 * supply the paths, flags and fallback values, while the tree holds what was stored or loaded.
 * loadJson turns protected secrets into clear values on the way in, and __toJson protects or masks
 * them on the way out, so load and save set the key folder before either step. Methods take the
 * global lock themselves and also call one another while holding it, so lockGlobal must let the
 * same thread enter again.
 */
#include "quarnLib/conf/Doc.h"

#include "quarnLib/conf/Field.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <vector>

namespace quarn::conf {

namespace {
using Json = nlohmann::json;

// Splits at every dot. With `keepEmpty`, "a..b" gives "a", "" and "b"; without it, "a" and "b". An
// empty path with `keepEmpty` still gives one empty piece, so back() is valid on that result.
std::vector<string::Str> segments(string::StrView path, bool keepEmpty) {
    std::vector<string::Str> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        const auto piece = path.substr(start, dot == string::StrView::npos ? string::StrView::npos : dot - start);
        if (keepEmpty || !piece.empty()) out.emplace_back(piece);
        if (dot == string::StrView::npos) break;
        start = dot + 1;
    }
    return out;
}

// Erases the value at `path` (empty segments skipped); true when there was one.
bool erasePath(Json& root, string::StrView path) {
    const auto parts = segments(path, false);
    // Paths such as "" or "." leave no segments, so the root itself is never erased here.
    if (parts.empty()) return false;
    Json* node = &root;
    // Stops one segment short, leaving `node` at the parent of the value. A missing step ends the
    // search without creating anything, and a parent that becomes empty stays in the tree.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!node->is_object()) return false;
        const auto it = node->find(parts[i].std());
        if (it == node->end()) return false;
        node = &*it;
    }
    if (!node->is_object()) return false;
    return node->erase(parts.back().std()) > 0;
}

bool isSecret(const FieldBase& f) { return (f.flags() & Secret) != 0; }

void warnSecret(const FieldBase& field, const Error& e) {
    // The message names the field, never its value.
    QUARN_LOG(log::Level::Warn, "Secret configuration value cannot be read on this machine and is ignored:",
              field.path(), e.code().message());
}
} // namespace

Doc& globalDoc() noexcept { return Doc::instance(); }

// A stored null counts as no value, so getOpt goes on to the initial value. The pointer leads into
// `root`: use it under the lock and before the tree changes.
const Json* Doc::find(const Json& root, string::StrView path) noexcept {
    auto found = json::lookupPath(root, path);
    if (!found.hasValue()) return nullptr;
    const Json& value = found.value().get();
    return value.is_null() ? nullptr : &value;
}

void Doc::raise(const FieldBase& field) { changed_.raise(field); }

void Doc::raiseChanged(const FieldBase& field) { raise(field); }

bool Doc::hasValue(const FieldBase& field) const noexcept {
    // The function is noexcept, so a failure while locking or reading an override has to be caught
    // here or it would end the process.
    try {
        const auto lock = lockGlobal();
        if (find(document_, field.path()) != nullptr) return true;
        return override::get<string::Str>(field).has_value();
    } catch (...) {
        return false;
    }
}

void Doc::set(const FieldBase& field, const Null&, bool notify) {
    // Records that the parent was found, not that the member was there: removing an absent member
    // from an existing parent still raises the event.
    bool parentExists = false;
    {
        const auto lock = lockGlobal();
        auto parts = segments(field.path(), true);
        const string::Str member = parts.back();
        parts.pop_back();
        string::Str parentPath;
        // For "log.file.level" the member is "level" and this rebuilds "log.file"; for "level" it
        // stays empty.
        for (std::size_t i = 0; i < parts.size(); ++i) parentPath += (i == 0 ? "" : ".") + parts[i];
        Json* parent = nullptr;
        // An empty parent path means a top-level key, whose parent is the root. Otherwise the
        // parent is looked up, not built, so that a removal does not create sections. The cast is
        // allowed because document_ itself is not const.
        if (parentPath.empty()) parent = &document_;
        else if (auto found = json::lookupPath(std::as_const(document_), parentPath); found.hasValue())
            parent = const_cast<Json*>(&found.value().get());
        if (parent != nullptr) {
            parentExists = true;
            parent->erase(member.std()); // a parent that is not an object: the JSON library's type error
        }
    }
    if (parentExists && notify) raise(field);
}

void Doc::unset(const FieldBase& field, bool notify) {
    bool removed = false;
    {
        const auto lock = lockGlobal();
        // Unlike set with Null, a missing value or a stored null changes nothing and raises no
        // event.
        if (find(document_, field.path()) != nullptr) removed = erasePath(document_, field.path());
    }
    if (removed && notify) raise(field);
}

void Doc::unsetByPath(string::StrView path, bool notify) {
    const auto lock = lockGlobal();
    for (const auto& ref : fields(std::nullopt, path)) {
        const FieldBase& field = ref.get();
        const string::Str fieldPath = field.path();
        // Keeps to whole segments: "log" covers "log" and "log.level" but not "logger.level".
        // Equal length counts as the path itself, which relies on fields() having selected by
        // `path`.
        if (fieldPath.size() != path.size() && !string::startsWith(fieldPath, string::Str(string::Str(path) + ".")))
            continue;
        // Tested here because set with Null does not look at the flag.
        if ((field.flags() & Immutable) != 0)
            throw makeError(error::Code::ImmutableField, toMessage("Attempt to modify immutable field", fieldPath));
        set(field, Null{}, notify);
    }
    // Also takes away what belongs to no registered field, and the section object itself.
    erasePath(document_, path);
}

std::optional<std::reference_wrapper<const FieldBase>> Doc::findFieldByPath(string::StrView path) const {
    const auto lock = lockGlobal();
    const auto& registry = fieldRegistry();
    // The registry compares without letter case; a path is only found as written.
    if (const auto it = registry.find(path); it != registry.end() && string::StrView(it->first) == path)
        return std::cref(*it->second);
    throw makeError(error::Code::NotFound, toMessage("Configuration field not found by path", path));
}

string::Str Doc::getFieldByPath(string::StrView path) const {
    const auto lock = lockGlobal();
    const FieldBase& field = findFieldByPath(path).value().get();
    return getOpt<string::Str>(field).value();
}

void Doc::set(const FieldBase& field, const string::StrView& text, bool notify) {
    {
        const auto lock = lockGlobal();
        // Converted before buildPath touches the tree, so a failed conversion leaves the document
        // as it was.
        Json converted = json::convertToJson(text).value();
        json::buildPath(document_, field.path()).value().get() = std::move(converted);
    }
    if (notify) raise(field);
}

void Doc::setFieldByPath(string::StrView path, const string::StrView& text) {
    // Each step locks for itself: the event is raised outside the lock.
    set(findFieldByPath(path).value().get(), text, true);
}

Scope<> Doc::watch(std::function<void(const FieldBase&)> callback, const std::source_location& location) {
    return changed_.connect(std::move(callback), location);
}

void Doc::load(const std::filesystem::path& file, string::StrView prefix) {
    const string::Str text = file::readAll(file).value();
    // Must come before loadBody, which ends in secret::unprotect. A bare file name has no parent
    // path and means the current folder.
    secret::setKeyFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
    loadBody(text, prefix);
}

void Doc::loadBody(string::StrView text, string::StrView prefix) {
    loadJson(json::parse(text, false).value(), prefix);
}

void Doc::loadJson(Json value, string::StrView prefix) {
    const auto lock = lockGlobal();
    // Replaces and does not merge: keys missing from `value` are gone afterwards. With a prefix,
    // only that subtree is exchanged and its siblings stay.
    Json& target = prefix.empty() ? document_ : json::buildPath(document_, prefix).value().get();
    target = std::move(value);

    // Protected secrets come back as clear values; one that cannot be read here is
    // dropped with a warning, never used as a clear value.
    for (const auto& ref : fields(std::nullopt, prefix)) {
        const FieldBase& field = ref.get();
        if (!isSecret(field)) continue;
        const Json* stored = find(document_, field.path());
        if (stored == nullptr || !stored->is_string()) continue;
        const auto& text = stored->get_ref<const std::string&>();
        // A string that does not look protected is taken as already clear and kept.
        if (!secret::looksProtected(text)) continue;
        // `text` refers into the tree, so the result is worked out in full before the node is
        // overwritten or erased.
        auto clear = secret::unprotect(text);
        Json& node = json::buildPath(document_, field.path()).value().get();
        if (clear.hasValue()) {
            node = std::move(clear.value()).std();
        } else {
            warnSecret(field, clear.error());
            erasePath(document_, field.path());
        }
    }

    if (changed_.entryCount() == 0) return;
    // Raised for every field under the prefix, whether or not its value differs from before or is
    // present at all.
    for (const auto& ref : fields(std::nullopt, prefix)) raise(ref.get());
}

Json Doc::__toJson(bool filtered, bool includeAll) const {
    const auto lock = lockGlobal();
    // Starts as null and becomes an object with the first field written, so a stored form with no
    // fields is null.
    Json out;
    for (const auto& ref : fields()) {
        const FieldBase& field = ref.get();
        const Json* stored = find(document_, field.path());
        // The filtered and complete forms list every registered field; the stored form lists those
        // the document holds. Keys in the tree that match no field are left out of all three. A
        // stored value goes before an override here, while getOpt asks the override first.
        if (!(filtered || includeAll || (stored != nullptr && (field.flags() & Persist) != 0))) continue;
        // The document's value where it counts, else the field's own JSON form (which
        // is only worked out when needed: its initial value may hold macros).
        Json value = (stored != nullptr && !(filtered && isSecret(field))) ? *stored : field.jsonForm(filtered);
        if (!filtered && isSecret(field) && value.is_string()) {
            // Never in clear outside the process: protected, or (without a key) filtered.
            auto protectedText = secret::protect(value.get_ref<const std::string&>());
            value = protectedText.hasValue() ? Json(protectedText.value().std()) : Json("[FILTERED]");
        }
        json::buildPath(out, field.path()).value().get() = std::move(value);
    }
    return out;
}

string::Str Doc::__toString() const {
    // Non-ASCII text is written as it is, and the strict handler throws on invalid UTF-8 instead
    // of replacing it.
    return string::Str(__toJson(false, false).dump(4, ' ', false, Json::error_handler_t::strict));
}

string::Str Doc::__render() const {
    return string::Str(__toJson(true, false).dump(4, ' ', false, Json::error_handler_t::strict));
}

void Doc::save(const std::filesystem::path& file, bool includeAll) const {
    const auto lock = lockGlobal();
    secret::setKeyFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
    const Json rendered = json::convertToJson(*this, false, includeAll).value();
    // The whole text exists before the file is touched, so a failed conversion or dump leaves an
    // earlier file unchanged.
    const std::string text = rendered.dump(4, ' ', false, Json::error_handler_t::strict);
    const Error e = file::writeFileAtomic(file, text, 0600);
    // The write reports failure by its return value; callers of save get it as an exception.
    if (e.failed()) throw e;
}

log::Fields Doc::filteredDocValues() const {
    const auto lock = lockGlobal();
    log::Fields out;
    for (const auto& ref : fields()) {
        const FieldBase& field = ref.get();
        const Json* stored = find(document_, field.path());
        if (stored == nullptr) continue;
        out[field.path()] = isSecret(field) ? Json("[FILTERED]") : *stored;
    }
    return out;
}

Json getJsonByPath(string::StrView path, bool includeAll) {
    Json rendered = json::convertToJson(globalDoc(), false, includeAll).value();
    // The return value is a copy, so it outlives the local tree it was found in.
    return json::lookupPath(rendered, path).value();
}

string::Str dumpByPath(string::StrView path, bool includeAll) {
    Json value = json::convertToJson(globalDoc(), false, includeAll).value();
    // The JSON type's assignment takes its argument by value, so the subtree is copied before the
    // tree around it is released.
    if (!path.empty()) value = json::lookupPath(value, path).value();
    // Only a failing dump becomes error text; a failed conversion or an absent path above still
    // throws.
    try {
        return string::Str(value.dump(4, ' ', false, Json::error_handler_t::strict));
    } catch (const std::exception& e) {
        return string::renderErrorText(Error::fromStdException(e, std::nullopt, std::source_location::current()));
    }
}

void save(const std::filesystem::path& file, bool includeAll) { globalDoc().save(file, includeAll); }

} // namespace quarn::conf
