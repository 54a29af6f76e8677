/*
 * Captures the calling thread's stack as bare addresses and looks up function names, files and
 * lines only when the text is asked for. The constructor fills frames_, and __toString walks it to
 * write one line per frame. The macro selects Boost's libbacktrace backend and must be defined
 * before the Boost header is included.
 */
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "quarnLib/error/StackTrace.h"

#include <boost/stacktrace.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <exception>

namespace quarn::error {

namespace {
constexpr std::size_t maxFrames = 128;
constexpr std::size_t maxLine = 1023;

std::string moduleName(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
        std::string path = info.dli_fname;
        // "/usr/lib/libc.so.6" becomes "libc.so.6"; a path without a slash is kept whole.
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return "(module-name not available)";
}

void appendLine(std::string& out, std::string line) {
    // Leaves one character for the line feed: 1022 of text and the feed make 1023.
    if (line.size() > maxLine - 1) line.resize(maxLine - 1);
    out += line;
    out += '\n';
}
} // namespace

StackTrace::StackTrace() noexcept {
    try {
        const boost::stacktrace::stacktrace st(0, maxFrames);
        frames_.reserve(st.size());
        for (const auto& f : st) frames_.push_back(f.address());
    } catch (...) {
        frames_.clear(); // out of memory: an empty trace is better than none at all
    }
}

string::Str StackTrace::__toString() const {
    try {
        // The buffer is a member and is used again, so the text of an earlier call has to go
        // first.
        text_.clear();
        for (const void* address : frames_) {
            const boost::stacktrace::frame f(address);
            std::string name = f.name();
            if (name.empty()) name = "(function-name not available)";
            const std::string file = f.source_file();
            const std::size_t line = f.source_line();
            // Without debug information the file is empty or the line is 0; the address and its
            // module then identify the frame instead.
            if (!file.empty() && line != 0) {
                appendLine(text_, file + " (" + std::to_string(line) + "): " + name);
            } else {
                char addr[32];
                std::snprintf(addr, sizeof addr, "%p", address);
                appendLine(text_, std::string(addr) + " (" + moduleName(address) +
                                      "): (filename not available): " + name);
            }
        }
        return string::Str(text_);
    } catch (...) {
        std::terminate();
    }
}

} // namespace quarn::error
