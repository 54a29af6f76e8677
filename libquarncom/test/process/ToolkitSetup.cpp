// The toolkit's codecs and logging for every test of this program, as the
// service sets them up at start.

#include "libquarncom/dcmtk/init.h"

#include <gtest/gtest.h>

namespace {

class ToolkitSetup : public ::testing::Environment {
public:
    void SetUp() override { quarncom::init(); }
    void TearDown() override { quarncom::deinit(); }
};

[[maybe_unused]] ::testing::Environment* const toolkit = ::testing::AddGlobalTestEnvironment(new ToolkitSetup);

} // namespace
