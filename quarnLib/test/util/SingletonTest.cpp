/*
 * Checks a singleton base class at both ends of its life: several threads making the first call
 * must get one shared instance, and a call after its destruction must end the program with a
 * message.
 */
#include "quarnLib/util/Singleton.h"

#include "quarnLib/conf/lockGlobal.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace {

class Registry : public quarn::util::Singleton<Registry> {
public:
    static inline std::atomic<int> constructed = 0;
    int value = 7;

private:
    // The constructor is private, so the base class needs this to create the instance.
    friend class quarn::util::Singleton<Registry>;
    Registry() { ++constructed; }
};

TEST(SingletonTest, ConcurrentFirstCallsShareOneInstance) {
    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<Registry*> seen(threads);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                // All eight threads wait here until the last has arrived, which makes their first
                // calls overlap as much as possible.
                start.arrive_and_wait();
                seen[i] = &Registry::instance();
            });
    }
    // The workers were joined when their vector went out of scope, so the slots are complete and
    // can be read without a lock.
    for (Registry* p : seen) EXPECT_EQ(p, &Registry::instance());
    EXPECT_EQ(Registry::constructed, 1);
    EXPECT_EQ(Registry::instance().value, 7);
}

class LateUse : public quarn::util::Singleton<LateUse> {};

TEST(SingletonDeathTest, AccessAfterDestructionAtExitIsFatal) {
    // The exit handler aborts while std::exit is still running, so the child dies by SIGABRT and
    // never returns status 0.
    EXPECT_EXIT(
        {
            // Make the log state outlive the singleton: statics die in reverse order.
            (void)quarn::log::sinks();
            (void)quarn::log::isEnabled(quarn::log::Level::Fatal);
            // Registered before the singleton exists, so it runs after its destruction.
            std::atexit([] { (void)LateUse::instance(); });
            (void)LateUse::instance();
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "Failed to evaluate instance_ Access of de-initialized singleton");
}

} // namespace
