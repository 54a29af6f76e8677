#pragma once
// Sets the TZ variable for a test's scope so that local times do not depend on the machine.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quarn::test {

/// Sets the TZ variable (a POSIX zone such as "UTC0" or "XST-2", which needs no
/// zone database) for the scope, so that local times do not depend on the machine.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

} // namespace quarn::test
