#pragma once
// The operating system's name of the calling thread (at most 15 bytes on Linux).

#include <pthread.h>

#include <string>

namespace quarn::test {

inline std::string osThreadName() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

} // namespace quarn::test
