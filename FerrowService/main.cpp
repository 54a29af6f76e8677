// The process entry of the service program.
//
// Help first (the listing and exit status 0, before anything starts), then init
// and run; deinit runs on every path that returns here. An exception that
// escapes init or run becomes the exit status through exitException.
#include "FerrowService/FerrowService.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/util/Scope.h"

#include <exception>
#include <optional>
#include <source_location>

namespace {

int Main(int argc, char** argv) noexcept {
    edge::FerrowService service(argc, argv);
    service.processHelp();

    quarn::Scope teardown([&service]() noexcept { service.deinit(); });
    try {
        service.init();
        return service.run();
    } catch (...) {
        const quarn::Error error =
            quarn::Error::fromException(std::current_exception(), std::nullopt, std::source_location::current());
        return service.exitException(error);
    }
}

} // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
