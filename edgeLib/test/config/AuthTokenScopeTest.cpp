// The scoped auth token: stored while a registration needs it, removed unless released.
#include "edgeLib/Config.h"
#include "edgeLib/newAuthTokenScope.h"
#include "edgeLib/test/config/EdgeConfigTest.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace edge {
namespace {

namespace conf = quarn::conf;
using quarn::test::IsOk;
using Json = nlohmann::json;

// Checks the life of the token that newAuthTokenScope stores: the scope puts it into the global
// document, and its end takes it out again. The fixture watches the document and counts the events
// of config::auth::token alone, told apart by field address. The tests compare that count with the
// field's value and with the raw document, since the field reads as an empty text when nothing is
// stored.
class AuthTokenScope : public test::EdgeConfigTest {
protected:
    void SetUp() override {
        // The base empties the document before the watch exists, so this load is not counted.
        EdgeConfigTest::SetUp();
        watch_ = conf::globalDoc().watch([this](const conf::FieldBase& f) {
            if (&f == &config::auth::token) ++events_;
        });
    }
    void TearDown() override {
        // The watch ends first, because the base loads the document once more and the callback
        // writes into this fixture.
        watch_.reset();
        EdgeConfigTest::TearDown();
    }
    static bool documentHoldsToken() {
        const auto lock = conf::lockGlobal();
        const Json& doc = conf::globalDoc().document();
        return doc.is_object() && doc.contains("auth") && doc["auth"].contains("token");
    }

    int events_ = 0;
    quarn::Scope<> watch_;
};

TEST_F(AuthTokenScope, StoresThirtyTwoHexDigitsAndRemovesThemUnlessReleased) {
    std::string token;
    {
        const auto scope = newAuthTokenScope();
        token = *config::auth::token;
        EXPECT_THAT(token, testing::MatchesRegex("[0-9a-f]{32}"));
        EXPECT_EQ(events_, 1);
    }
    EXPECT_FALSE(documentHoldsToken());
    EXPECT_EQ(*config::auth::token, "");
    EXPECT_EQ(events_, 2);

    auto kept = newAuthTokenScope();
    EXPECT_NE(*config::auth::token, token); // a new one each time
    // After release the reset removes nothing, so the count stays at 3: store, removal, second
    // store.
    kept.release();
    kept.reset();
    EXPECT_TRUE(documentHoldsToken());
    EXPECT_EQ(events_, 3);
}

TEST_F(AuthTokenScope, EndAfterTheTokenIsGoneDoesNothing) {
    {
        const auto scope = newAuthTokenScope();
        // The unset is event 2. The scope then ends with no token to remove and must not announce
        // a third.
        config::auth::token.unset();
        EXPECT_EQ(events_, 2);
    }
    EXPECT_EQ(events_, 2);
    EXPECT_FALSE(documentHoldsToken());
}

TEST_F(AuthTokenScope, FailedStoreLeavesTheDocumentAndRaisesNothing) {
    // With the number 5 under "auth" there is no object to hold a token, so the store has to
    // throw.
    conf::globalDoc().loadJson(Json::parse(R"({"auth": 5})"));
    events_ = 0; // the load announces every field
    EXPECT_THAT(thrown([] { (void)newAuthTokenScope(); }), testing::Not(IsOk()));
    EXPECT_EQ(events_, 0);
    const auto lock = conf::lockGlobal();
    EXPECT_EQ(conf::globalDoc().document()["auth"], 5);
}

} // namespace
} // namespace edge
