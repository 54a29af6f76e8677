// io::Fd: one owner, one close, the errno of close.

#include "quarnLib/io/Fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarn::io {
namespace {

/// Whether `fd` names an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

/// Both ends of a fresh pipe, each owned by an Fd.
struct Pipe {
    Fd read;
    Fd write;
    // If pipe2 fails, both members stay empty. That is why the tests first assert that p.read is
    // valid.
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
};

TEST(FdTest, EmptyHoldsNothingAndClosesNothing) {
    Fd none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
    EXPECT_EQ(none.close(), 0);
    // Any negative number is reported as -1 by get(), so -1 is the one value callers need to
    // compare with.
    EXPECT_FALSE(Fd(-5).valid()) << "any negative value holds nothing";
    EXPECT_EQ(Fd(-5).get(), -1);
}

TEST(FdTest, DestroyingClosesTheDescriptor) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    // The number is kept apart because an Fd that was moved from no longer tells it.
    const int number = p.read.get();
    {
        const Fd owner = std::move(p.read);
        EXPECT_TRUE(isOpen(number));
    }
    EXPECT_FALSE(isOpen(number));
}

TEST(FdTest, MovingHandsOverWithoutClosing) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    const int number = p.read.get();

    Fd moved(std::move(p.read));
    EXPECT_FALSE(p.read.valid());
    EXPECT_EQ(moved.get(), number);
    EXPECT_TRUE(isOpen(number)) << "a moved-from Fd must not close what it gave away";

    Fd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(assigned.get(), number);
    EXPECT_TRUE(isOpen(number));

    // Self-assignment keeps the descriptor open.
    Fd& same = assigned;
    // Going through a reference makes this a move onto itself, where closing the held descriptor
    // first would lose it.
    assigned = std::move(same);
    EXPECT_EQ(assigned.get(), number);
    EXPECT_TRUE(isOpen(number));
}

TEST(FdTest, MoveAssignmentClosesTheDescriptorItHeld) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    const int readNumber = p.read.get();
    const int writeNumber = p.write.get();
    // The former read end has no other owner, so the assignment must close it; the write end keeps
    // its number and only changes owner.
    p.read = std::move(p.write);
    EXPECT_FALSE(isOpen(readNumber));
    EXPECT_EQ(p.read.get(), writeNumber);
    EXPECT_TRUE(isOpen(writeNumber));
}

TEST(FdTest, CloseReleasesOnceAndReportsTheErrnoOfClose) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    const int number = p.read.get();
    EXPECT_EQ(p.read.close(), 0);
    EXPECT_FALSE(p.read.valid());
    EXPECT_FALSE(isOpen(number));
    EXPECT_EQ(p.read.close(), 0) << "a second close has nothing to close";

    // A descriptor closed behind the owner's back: close(2) fails with EBADF and
    // the owner still holds nothing afterwards.
    Fd stale(::dup(p.write.get()));
    ASSERT_TRUE(stale.valid());
    // Nothing may open a descriptor between this close and the next one: the system could give out
    // the same number again, and the second close would then succeed on it.
    ASSERT_EQ(::close(stale.get()), 0);
    EXPECT_EQ(stale.close(), EBADF);
    EXPECT_FALSE(stale.valid());
}

TEST(FdTest, ReleaseGivesUpOwnership) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    const int number = p.read.get();
    {
        Fd owner = std::move(p.read);
        // After release the destructor has nothing to close, so the descriptor outlives the block
        // and the test closes it by hand.
        EXPECT_EQ(owner.release(), number);
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(isOpen(number));
    ::close(number);
}

TEST(FdTest, ResetClosesTheFormerAndTakesTheNew) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    const int former = p.read.get();
    // The write end is released first, so that the number never has two owners.
    const int next = p.write.release();
    p.read.reset(next);
    EXPECT_FALSE(isOpen(former));
    EXPECT_EQ(p.read.get(), next);
    // Closing the former descriptor without comparing would close the very one being set.
    p.read.reset(next);
    EXPECT_TRUE(isOpen(next)) << "resetting to the descriptor held keeps it";
    p.read.reset();
    EXPECT_FALSE(p.read.valid());
    EXPECT_FALSE(isOpen(next));
}

} // namespace
} // namespace quarn::io
