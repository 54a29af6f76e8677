#include "edgeLib/service/hl7/Outbound.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/create.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/file/sync.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <source_location>
#include <utility>

namespace edge::service::hl7 {

namespace {

using quarn::log::Level;
using quarn::log::Topic;
using quarn::string::Str;
using quarn::string::StrView;
using edge::service::internal::logChecker;

/// The suffix of a delivered message's file name.
constexpr StrView kOutboundSuffix = ".hl7";
/// The longest id whose "<id>.hl7" is still a file name.
constexpr std::size_t kMaxOutboundId = NAME_MAX - kOutboundSuffix.size();

/// Whether `id` may stand as one name in a folder: not empty, "." or "..", and
/// no separator (either platform's) nor control character.
bool plainOutboundName(StrView id) noexcept {
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

/// Throws the system's error `err` of `step` on `path`.
[[noreturn]] void throwOutboundFileError(StrView step, const quarn::file::Path& path, int err) {
    throw quarn::Error(quarn::error::systemCode(err), quarn::toMessage(step, path), std::nullopt,
                       std::source_location::current());
}

} // namespace

Outbound::Outbound() : OutboundBase("hl7-outbound") {}

// The template's stop alone (no second "Shutting down" after the broker's deinit).
Outbound::~Outbound() { OutboundBase::deinit(); }

void Outbound::init() {
    const quarn::file::Path path = *config::hl7Outbound::path;
    logChecker(Topic::HL7Outbound, "Initializing", "path", path.toGenericUtf8());
    quarn::file::makePath(path, true).throwIfError();
    quarn::file::makePath(path / "tmp", true).throwIfError();
    OutboundBase::init();
}

void Outbound::deinit() noexcept {
    logChecker(Topic::HL7Outbound, "Shutting down");
    OutboundBase::deinit();
}

Str Outbound::fileNameOf(StrView id) {
    if (!plainOutboundName(id))
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Refusing outbound message id as a file name:", "'" + Str(id) + "'"));
    if (id.size() > kMaxOutboundId)
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Refusing outbound message id as a file name: it is", id.size(),
                                                "bytes long, at most", kMaxOutboundId, "fit"));
    return Str(id) + Str(kOutboundSuffix);
}

void Outbound::checkItem(const Message& message) {
    OutboundBase::checkItem(message);
    static_cast<void>(fileNameOf(message.id));
}

void Outbound::persist(const Message& message) {
    const Str fileName = fileNameOf(message.id);
    const quarn::file::Path path = *config::hl7Outbound::path;
    const quarn::file::Path temp = path / "tmp" / message.id;
    const quarn::file::Path target = path / fileName;

    // A file left by an earlier attempt goes first; the new one is created
    // exclusively and never through a link.
    if (::unlink(temp.fsPath().c_str()) != 0 && errno != ENOENT)
        throwOutboundFileError("Failed to remove", temp, errno);
    quarn::io::Fd fd(::open(temp.fsPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd.valid()) throwOutboundFileError("Failed to open", temp, errno);
    const quarn::memory::View<const unsigned char> bytes(
        reinterpret_cast<const unsigned char*>(message.outbound_message.data()), message.outbound_message.size());
    quarn::file::stream::write(fd.get(), 0, bytes).throwIfError();
    quarn::file::stream::flush(fd.get()).throwIfError();
    if (const int err = fd.close(); err != 0) throwOutboundFileError("Failed to close", temp, err);
    quarn::file::rename(temp, target).throwIfError();
    quarn::file::syncFolder(path).throwIfError();
}

quarn::time::Duration Outbound::handleItem(const Message& message) {
    logChecker(Topic::HL7Outbound, "Handling message", "id", message.id);
    const auto start = std::chrono::steady_clock::now();
    persist(message);
    confirm(message);
    return quarn::time::Duration(std::chrono::steady_clock::now() - start);
}

void Outbound::onSuccessfulHandling(const Message& message, quarn::time::Duration duration) noexcept {
    if (!quarn::log::isEnabled(std::pair(Level::Info, Topic::HL7Outbound))) return;
    Str file;
    try {
        file = (*config::hl7Outbound::path / (message.id + ".hl7")).toGenericUtf8();
    } catch (const std::exception&) {
        // The setting cannot be read now: the record goes without the folder.
        file = message.id + ".hl7";
    }
    logChecker(std::pair(Level::Info, Topic::HL7Outbound), "Successfully retrieved message", "id", message.id, "path",
               file, "duration", duration);
}

} // namespace edge::service::hl7
