#pragma once
// Runs a shell command line for a test and returns what it wrote to standard
// output, for comparing our results with those of a reference program:
//
//     const auto out = quarn::test::shellOutput("base64 -w0 < " + file);
//     ASSERT_TRUE(out.has_value());
//
// The command runs through /bin/sh; its standard error is left to the test's.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>

namespace quarn::test {

/// The standard output of `command`, or nothing when it could not be started or
/// did not exit with status 0.
inline std::optional<std::string> shellOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

} // namespace quarn::test
