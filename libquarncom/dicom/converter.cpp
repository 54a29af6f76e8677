#include "libquarncom/dicom/converter.h"

#include "quarnLib/error/Error.h"

#include <chrono>
#include <filesystem>
#include <utility>

namespace quarncom::internal {

namespace {

/// How long a program whose input broke is given to end before its status is
/// looked at; one that is still running then is reported by the write's Error.
constexpr auto brokenInputGrace = std::chrono::seconds(2);

} // namespace

quarn::file::Path absoluteArgument(const quarn::file::Path& path) {
    return quarn::file::Path(std::filesystem::absolute(path.fsPath()).lexically_normal());
}

quarn::string::Str commandText(const std::vector<quarn::string::Str>& arguments) {
    quarn::string::Str text;
    for (const auto& a : arguments) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

Converter Converter::start(std::vector<quarn::string::Str> arguments, std::source_location location) {
    auto process = quarn::plat::Process::create(std::move(arguments), std::nullopt, {}, location);
    if (!process.hasValue()) throw std::move(process).error();
    return Converter(std::move(*process));
}

void Converter::feed(quarn::memory::View<const unsigned char> bytes) {
    quarn::Error written = process_.write(bytes);
    if (!written) return;
    if (auto status = process_.wait(quarn::time::Duration(brokenInputGrace)); status.hasValue() && *status != 0) {
        // The program has ended and been reaped: join reports its exit status.
        if (quarn::Error ended = process_.join()) throw ended;
    }
    throw written;
}

void Converter::finish() {
    if (quarn::Error closed = process_.closeInput()) throw closed;
    if (quarn::Error joined = process_.join()) throw joined;
}

} // namespace quarncom::internal
