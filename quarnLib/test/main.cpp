#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    // Forked death tests are unsafe once threads run; re-execute instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
