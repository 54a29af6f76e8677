/*
 * Tests two helpers that tie actions to an object's life. Scope holds an action and runs it once,
 * at its end or on an earlier reset, unless it was released or moved from. Deferred keeps an
 * initialiser and applies it on the first get, trying again on later calls until it succeeds;
 * deinit then hands the object to a shutdown action. Counters captured by reference record what
 * ran and how often.
 */
#include "quarnLib/util/Deferred.h"
#include "quarnLib/util/Scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using quarn::Scope;

TEST(ScopeTest, RunsItsActionExactlyOnceWhenItEnds) {
    int runs = 0;
    {
        // Without angle brackets the scope takes the lambda's own type; Scope<> below stores a
        // std::function instead.
        Scope s([&] { ++runs; });
        EXPECT_TRUE(s.armed());
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    Scope<> early([&] { ++runs; });
    early.reset();
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(early.armed());
    // The first reset has disarmed the scope, so a second one does nothing.
    early.reset();
    EXPECT_EQ(runs, 2);
}

TEST(ScopeTest, MovingTransfersTheDutyAndMovedFromReleasedOrEmptyScopesRunNothing) {
    int runs = 0;
    {
        Scope<> a([&] { ++runs; });
        Scope<> b(std::move(a));
        // A lambda scope converts into a scope over std::function.
        Scope<> c(Scope([&] { runs += 10; }));
        Scope<> released([&] { runs += 100; });
        released.release();
        Scope<> empty;
        // Calling an empty std::function would throw, so a scope built from one must count as
        // unarmed.
        Scope<> nullAction{std::function<void()>()};
        EXPECT_FALSE(nullAction.armed());
    }
    // 1 from b and 10 from c. Had the moved-from scope run too, this would be 12; the released one
    // would have added 100.
    EXPECT_EQ(runs, 11);
}

TEST(ScopeTest, MoveAssignmentEndsTheTargetFirst) {
    std::vector<int> order;
    Scope<> target([&] { order.push_back(1); });
    // The old action runs during the assignment. The moved-from temporary dies at the end of this
    // line without adding its 2.
    target = Scope<>([&] { order.push_back(2); });
    EXPECT_EQ(order, std::vector<int>{1});
    target = Scope<>();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ScopeTest, SwallowsAThrowingActionAndDestroysWhatItCaptures) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    {
        // The lambda now owns the only strong reference, so the weak pointer expires exactly when
        // the stored action is destroyed.
        Scope<> s([c = std::move(captured)] { throw std::runtime_error("undo failed"); });
        EXPECT_FALSE(watch.expired());
        EXPECT_NO_THROW(s.reset());
        // Running the action does not destroy it; the Scope does.
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

// ---- Deferred

struct Counted {
    // The count is shared by all tests in the program, so they compare it with a value taken at
    // their own start.
    static inline int constructed = 0;
    Counted() { ++constructed; }
    int initCalls = 0;
    bool shutDown = false;
};

TEST(DeferredTest, GetBeforeInitAndAfterDeinitIsInvalidState) {
    quarn::Deferred<Counted> d;
    auto r = d.get();
    ASSERT_FALSE(r.hasValue());
    EXPECT_TRUE(r.error().is(quarn::error::Code::InvalidState));
    EXPECT_NE(r.error().message().find("Global"), std::string::npos);
    EXPECT_NE(r.error().message().find("Counted has not been initialized"), std::string::npos);

    // init only stores the function; the following get creates the object and runs it.
    d.init([](Counted&) { return quarn::Error(); });
    ASSERT_TRUE(d.get().hasValue());
    d.deinit([](Counted& c) { c.shutDown = true; });
    EXPECT_FALSE(d.get().hasValue());
}

TEST(DeferredTest, AFailedInitialisationIsRetriedOnTheSameObjectAndDroppedAfterSuccess) {
    const int before = Counted::constructed;
    quarn::Deferred<Counted> d;
    bool fail = true;
    // The flag is captured by reference, so clearing it later changes the outcome of the next try.
    d.init([&](Counted& c) {
        ++c.initCalls;
        return fail ? quarn::makeError(quarn::error::Code::InvalidState, "not yet") : quarn::Error();
    });
    EXPECT_EQ(Counted::constructed, before);  // nothing is created by init

    EXPECT_FALSE(d.get().hasValue());
    EXPECT_FALSE(d.get().hasValue());
    fail = false;
    auto ok = d.get();
    ASSERT_TRUE(ok.hasValue());
    Counted& object = ok.value().get();
    // Two failed tries and one success, all on the same object.
    EXPECT_EQ(object.initCalls, 3);
    EXPECT_EQ(&d.get().value().get(), &object);
    EXPECT_EQ(object.initCalls, 3);  // dropped after the success
    EXPECT_EQ(Counted::constructed, before + 1);

    int shutdowns = 0;
    d.deinit([&](Counted& c) { c.shutDown = true; ++shutdowns; });
    d.deinit([&](Counted&) { ++shutdowns; });
    // The second deinit finds nothing left to shut down and skips its action.
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(object.shutDown);  // the object itself stays
}

TEST(DeferredTest, DeinitBeforeAnyGetDoesNotCreateTheObject) {
    const int before = Counted::constructed;
    quarn::Deferred<Counted> d;
    d.init([](Counted&) { return quarn::Error(); });
    int shutdowns = 0;
    d.deinit([&](Counted&) { ++shutdowns; });
    // With no object there is nothing to pass to the shutdown action, and deinit must not create
    // one just for that.
    EXPECT_EQ(shutdowns, 0);
    EXPECT_EQ(Counted::constructed, before);
}

} // namespace
