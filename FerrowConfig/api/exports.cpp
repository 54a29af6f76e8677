#include "FerrowConfig/api/exports.h"

#include "FerrowConfig/api/stack.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/plat/shortcut.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/encoding.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <source_location>
#include <vector>

namespace edge::api {

namespace {

using quarn::string::Str;

// One popped argument: a zero-filled buffer of a fixed number of characters.
class Argument {
public:
    explicit Argument(int characters) : size_(characters), text_(std::make_unique<char16_t[]>(characters)) {}
    /// Pops the top entry into the buffer, cut to it; false when there is none.
    bool pop() noexcept { return popTextLimited(text_.get(), size_) == 0; }
    /// The text up to its terminator as UTF-8; throws for text that is not UTF-16.
    Str utf8() const { return quarn::string::toUtf8Checked(std::u16string_view(text_.get())).value(); }

private:
    int size_;
    std::unique_ptr<char16_t[]> text_;
};

void setErrorFlag(extra_parameters* extra, int value) noexcept {
    if (extra != nullptr && extra->exec_flags != nullptr) extra->exec_flags->exec_error = value;
}

// The frame of every export. `body` pops into `arguments` (in order) and then acts
// on the object; `pushOnFailure` pushes "" when the call fails (Get).
template <std::size_t N, class Body>
void runExport(int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra,
               const int (&bufferSizes)[N], bool needsObject, bool pushOnFailure, Body&& body,
               const std::source_location& at = std::source_location::current()) noexcept {
    setInstallerContext(stringSize, variables, stackTop);
    setErrorFlag(extra, 0);
    const quarn::Error failure = quarn::guarded([&]() -> quarn::Error {
        const auto binding = quarn::async::bindExternal(at);
        std::vector<Argument> arguments;
        arguments.reserve(N);
        for (const int size : bufferSizes) {
            arguments.emplace_back(size);
            if (!arguments.back().pop())
                return quarn::makeError(quarn::error::Code::InvalidParam, "The installer's stack holds too few arguments");
        }
        FerrowConfig* object = objectSlot().get();
        if (needsObject && object == nullptr)
            return quarn::makeError(quarn::error::Code::InvalidState, "No configuration is loaded");
        body(arguments, object);
        return quarn::Error();
    });
    if (failure.failed()) {
        setErrorFlag(extra, 1);
        if (pushOnFailure) pushText(u"");
    }
}

} // namespace

Slot<FerrowConfig>& objectSlot() noexcept {
    // Never destroyed: the object in it is destroyed by unloadPlugin, which may
    // run after the library's static objects have begun to go.
    alignas(Slot<FerrowConfig>) static unsigned char storage[sizeof(Slot<FerrowConfig>)];
    static Slot<FerrowConfig>* const slot = new (storage) Slot<FerrowConfig>();
    return *slot;
}

void unloadPlugin() noexcept { objectSlot().release(); }

namespace {
void unloadFerrowConfigPlugin() noexcept { unloadPlugin(); }

// At the library's unload (dlclose) the finalisers run before its static
// objects are destroyed; at the process's exit they run after them.
[[gnu::destructor]] void finishFerrowConfigPlugin() { unloadPlugin(); }

// For the process's exit: registered after the first object was made (and with
// it the static objects it uses), so it runs before those are destroyed. In a
// shared library the registration belongs to the library: it also runs when the
// library is unloaded, whichever comes first.
void destroyObjectAtExit() {
    [[maybe_unused]] static const bool registered = std::atexit(&unloadFerrowConfigPlugin) == 0;
}
} // namespace

} // namespace edge::api

using edge::FerrowConfig;
using edge::api::Argument;
using edge::api::runExport;
using edge::api::destroyObjectAtExit;

extern "C" {

void Load(void*, int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra) {
    static constexpr int sizes[] = {edge::api::pathBufferSize};
    runExport(stringSize, variables, stackTop, extra, sizes, false, false,
              [](std::vector<Argument>& args, FerrowConfig*) {
                  FerrowConfig& object = edge::api::objectSlot().replace();
                  destroyObjectAtExit();
                  object.load(quarn::file::Path(args[0].utf8()));
              });
}

void Get(void*, int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra) {
    static constexpr int sizes[] = {edge::api::keyBufferSize};
    runExport(stringSize, variables, stackTop, extra, sizes, true, true,
              [](std::vector<Argument>& args, FerrowConfig* object) {
                  const quarn::string::Str value = object->getByPath(args[0].utf8());
                  const quarn::string::WStr wide = quarn::string::toUtf16Checked(value).value();
                  edge::api::pushText(wide.c_str());
              });
}

void Set(void*, int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra) {
    static constexpr int sizes[] = {edge::api::setKeyBufferSize, edge::api::valueBufferSize};
    runExport(stringSize, variables, stackTop, extra, sizes, true, false,
              [](std::vector<Argument>& args, FerrowConfig* object) {
                  object->setByPath(args[0].utf8(), args[1].utf8());
              });
}

void Delete(void*, int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra) {
    static constexpr int sizes[] = {edge::api::keyBufferSize};
    runExport(stringSize, variables, stackTop, extra, sizes, true, false,
              [](std::vector<Argument>& args, FerrowConfig* object) { object->unsetByPath(args[0].utf8()); });
}

void Save(void*, int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra) {
    static constexpr int sizes[] = {edge::api::pathBufferSize};
    runExport(stringSize, variables, stackTop, extra, sizes, true, false,
              [](std::vector<Argument>& args, FerrowConfig* object) {
                  object->save(quarn::file::Path(args[0].utf8()));
              });
}

void CreateShortcut(void*, int stringSize, char16_t* variables, _stack_t** stackTop, extra_parameters* extra) {
    static constexpr int sizes[] = {edge::api::shortcutBufferSize, edge::api::shortcutBufferSize};
    runExport(stringSize, variables, stackTop, extra, sizes, true, false,
              [](std::vector<Argument>& args, FerrowConfig*) {
                  const quarn::Error e = quarn::plat::createShortcut(quarn::file::Path(args[0].utf8()), args[1].utf8());
                  if (e.failed()) throw e;
              });
}

} // extern "C"
