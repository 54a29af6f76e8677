#pragma once
// The fixture of the edge configuration tests: a running application object
// (configuration texts expand through it), an empty document before and after
// each test, and no override left behind in the environment.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/plat/env.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace edge::test {

class EdgeConfigTest : public ::testing::Test {
protected:
    void SetUp() override { quarn::conf::globalDoc().loadJson(nullptr); }
    void TearDown() override {
        quarn::conf::globalDoc().loadJson(nullptr);
        for (const auto& name : env_) quarn::plat::unsetEnv(name);
    }

    /// Sets an environment variable until the test ends.
    void setEnv(const std::string& name, const std::string& value) {
        env_.push_back(name);
        ASSERT_TRUE(quarn::plat::setEnv(name, value));
    }

    /// The Error that `f` throws, or a success when it throws nothing.
    template <class F>
    static quarn::Error thrown(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
        }
        return quarn::Error(std::source_location::current());
    }

    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_};

private:
    std::vector<std::string> env_;
};

} // namespace edge::test
