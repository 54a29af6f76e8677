/*
 * Makes one error and one joined message, a quick check that the library links and formats text.
 */
#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"

#include <gtest/gtest.h>

TEST(Smoke, NotFound) {
    quarn::Error e = quarn::makeError(quarn::error::Code::NotFound, "missing");
    // The first 27 characters are the code and message; the location after them is cut off.
    EXPECT_EQ(std::string(e.what()).substr(0, 27), "quarn::err:NotFound missing");
    EXPECT_EQ(quarn::toMessage("a", 1, 2.5, true), "a 1 2.50 1");
}
