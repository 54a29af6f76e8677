// The library runs once for the whole HL7 test program (thread pools, timers,
// the default executors); its teardown leaves the main thread unbound, so it is
// not brought up again per test.

#include "quarnLib/init.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

class HL7Runtime : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_THAT(quarn::init(), quarn::test::IsOk()); }
    void TearDown() override { quarn::deinit(); }
};

[[maybe_unused]] ::testing::Environment* const hl7Runtime = ::testing::AddGlobalTestEnvironment(new HL7Runtime);

} // namespace
