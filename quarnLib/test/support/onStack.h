#pragma once
// Work on a thread whose stack size the test chooses: a small one to show that
// something needs little stack, a large one so that a deep recursion under test
// cannot end the test program.
//
//     quarn::test::onStackOf(512 * 1024 * 1024, [&] { loaded = load(bytes); });

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quarn::test {

/// Runs `work` on a thread of its own with a stack of `bytes` and waits for it.
inline void onStackOf(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    const auto run = [](void* context) -> void* {
        (*static_cast<const std::function<void()>*>(context))();
        return nullptr;
    };
    const int started = ::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
    ::pthread_attr_destroy(&attributes);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

} // namespace quarn::test
