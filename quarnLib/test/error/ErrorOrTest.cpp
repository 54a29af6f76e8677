// Value-or-error results.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace {

using quarn::Error;
using quarn::ErrorOr;
using quarn::error::Code;

// value(), * and -> all reach the one object held inside, so addresses stay equal and a change
// made through value() is visible through *.
TEST(ErrorOr, ValueIsTheSameObjectEveryTime) {
    ErrorOr<std::string> r(std::string("abc"));
    ASSERT_TRUE(r.hasValue());
    EXPECT_EQ(&r.value(), &r.value());
    EXPECT_EQ(&*r, &r.value());
    EXPECT_EQ(r->size(), 3u);
    r.value() += "d";
    EXPECT_EQ(*r, "abcd");
    // Asking a value for its error is a misuse and surfaces as the variant's own exception,
    // whereas value() on an error throws the Error itself.
    EXPECT_THROW((void)r.error(), std::bad_variant_access);
}

// value() throws a copy of the held error with its original location, so the result can be
// examined again afterwards.
TEST(ErrorOr, ValueOfAnErrorThrowsTheHeldErrorAndKeepsIt) {
    const auto loc = std::source_location::current();
    const ErrorOr<int> r = Error(Code::NotFound, "missing", loc);
    ASSERT_FALSE(r.hasValue());
    try {
        (void)r.value();
        ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(Code::NotFound));
        EXPECT_EQ(e.message(), "missing");
        EXPECT_EQ(e.location().line(), loc.line());
        EXPECT_STREQ(e.location().function_name(), loc.function_name());
    }
    // Operator * is checked as well: without a value it throws instead of reading one.
    EXPECT_THROW((void)*r, std::exception);
    ASSERT_FALSE(r.hasValue());
    EXPECT_TRUE(r.error().is(Code::NotFound));
}

// A default result has neither a value nor a failure: its Error has code 0. Callers must therefore
// test hasValue(), since failed() is false here too.
TEST(ErrorOr, DefaultHoldsNoError) {
    const ErrorOr<int> r;
    EXPECT_FALSE(r.hasValue());
    EXPECT_FALSE(r.error().failed());
    try {
        (void)r.value();
        ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_EQ(e.code().value(), 0);
    }
}

// Stack traces are switched on so that the address of the trace can show whether an error was
// really moved.
TEST(ErrorOr, MovesKeepTheAlternative) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::StackTrace, true);

    ErrorOr<std::unique_ptr<int>> value(std::make_unique<int>(5));
    ErrorOr<std::unique_ptr<int>> movedValue(std::move(value));
    ASSERT_TRUE(movedValue.hasValue());
    // Calling value() on an rvalue lets the unique_ptr be moved out; it could not be copied.
    std::unique_ptr<int> taken = std::move(movedValue).value();
    EXPECT_EQ(*taken, 5);

    ErrorOr<std::unique_ptr<int>> failed = Error(Code::IO, "disk");
    // Noted before the move, because failed is not to be read after it.
    const auto* trace = failed.error().trace().get();
    ASSERT_NE(trace, nullptr);
    ErrorOr<std::unique_ptr<int>> movedError(std::move(failed));
    ASSERT_FALSE(movedError.hasValue());
    EXPECT_TRUE(movedError.error().is(Code::IO));
    EXPECT_EQ(movedError.error().trace().get(), trace);

    ErrorOr<std::string> assigned(std::string("x"));
    // Assignment may switch between the alternatives, from value to error and back again.
    assigned = Error(Code::Timeout, "late");
    EXPECT_TRUE(assigned.error().is(Code::Timeout));
    assigned = std::string("y");
    EXPECT_EQ(*assigned, "y");
}

} // namespace
