// Display forms (internal::render) next to the exact forms of toStringChecked.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace render_test {

using quarn::error::Code;
using quarn::string::Str;

// Has both hooks, each with a different text, so a result tells which of the two was called.
struct Shown {
    Str __render() const { return Str("display form"); }
    Str __toString() const { return Str("exact form"); }
};
// Raises the library's own error type, which already has a code and a location to keep.
struct NotFoundOnRender {
    Str __render() const { throw quarn::makeError(Code::NotFound, "nothing to show"); }
};
// Raises a foreign exception, which has no code or location of its own, so render has to supply
// both.
struct RuntimeOnRender {
    Str __render() const { throw std::runtime_error("display broke"); }
};
struct Refused {
    Str __toString() const { throw quarn::makeError(Code::ToString, "refused"); }
};

namespace {

using quarn::internal::render;

TEST(Render, JsonIndentedAgainstCompact) {
    const auto j = nlohmann::json::parse(R"({"a": 1, "b": [1, 2], "c": "\u00fc"})");
    EXPECT_EQ(render(j).value(), "{\n    \"a\": 1,\n    \"b\": [\n        1,\n        2\n    ],\n    \"c\": \"\u00fc\"\n}");
    EXPECT_EQ(quarn::toStringChecked(j).value(), "{\"a\":1,\"b\":[1,2],\"c\":\"\u00fc\"}");
    // A lone JSON string keeps its quotes in the display form.
    EXPECT_EQ(render(nlohmann::json("s")).value(), "\"s\"");

    // The byte 0xff cannot occur in UTF-8. The JSON library accepts it when the value is built and
    // throws only when writing it, and render turns that exception into an error result.
    const auto invalid = render(nlohmann::json("\xff"));
    // Must stop the test here, since the next line reads error(), which is only there when the
    // result holds no value.
    ASSERT_FALSE(invalid.hasValue());
    EXPECT_TRUE(invalid.error().is(Code::JsonType)) << invalid.error().what();
}

TEST(Render, HookFailuresBecomeTheResult) {
    EXPECT_EQ(render(Shown{}).value(), "display form");

    const auto notFound = render(NotFoundOnRender{});
    ASSERT_FALSE(notFound.hasValue());
    EXPECT_TRUE(notFound.error().is(Code::NotFound));
    EXPECT_EQ(notFound.error().message(), "nothing to show");
    // The Error passes through render unchanged, so its location still names the hook that threw
    // it and not render itself.
    EXPECT_NE(std::string_view(notFound.error().location().function_name()).find("NotFoundOnRender::__render"),
              std::string_view::npos)
        << "where it was raised";

    const auto runtime = render(RuntimeOnRender{});
    ASSERT_FALSE(runtime.hasValue());
    EXPECT_TRUE(runtime.error().is(Code::StdRuntime));
    EXPECT_EQ(runtime.error().message(), "display broke");
    // With no location in the exception, the error gets one inside render.h.
    EXPECT_TRUE(std::string_view(runtime.error().location().file_name()).ends_with("string/render.h"));
}

TEST(Render, Optionals) {
    // An empty optional still gives a text, which names the type it would have held.
    EXPECT_EQ(render(std::optional<unsigned int>()).value(), "NullOpt:unsigned int");
    EXPECT_EQ(render(std::optional<unsigned int>(7)).value(), "7");

    // The display form of a held value that cannot be rendered is marked text, not an error;
    // the exact form fails.
    const auto shown = render(std::optional<Refused>(Refused{}));
    ASSERT_TRUE(shown.hasValue());
    EXPECT_TRUE(shown.value().starts_with("[render error] quarn::err:ToString refused ")) << shown.value();
    // The same optional in the exact form: here the failure of the held value becomes the failure
    // of the whole conversion.
    EXPECT_FALSE(quarn::toStringChecked(std::optional<Refused>(Refused{})).hasValue());
}

TEST(Render, BuildersPickTheDisplayForm) {
    EXPECT_EQ(quarn::toStringNoFatality(Shown{}), "display form");
    EXPECT_EQ(quarn::toStringChecked(Shown{}).value(), "exact form");
}

} // namespace
} // namespace render_test
