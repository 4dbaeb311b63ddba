// The interrupt scopes: counting and delivering once outward, nesting, jump ownership.
#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <cstdlib>

#include "state/state.h"
#include "platform/interrupt.h"

namespace {

using interrupts::count_scope;
using interrupts::interrupt_jump;
using interrupts::jump_scope;

// Raises SIGINT for real and lets the innermost scope act on it, as a wait would.
void interrupt_now()
{
    // raise() returns after the handler has run, so the pending check right below needs no wait.
    raise(SIGINT);
    ASSERT_TRUE(interrupts::pending());
    // Throws interrupt_jump when the innermost scope is a jump_scope; under a count_scope it adds
    // one to the count and returns.
    interrupts::take_interrupt();
}

class Interrupts : public testing::Test {
protected:
    void SetUp() override
    {
        interrupts::install();
        // The count outlives a single test, so each one starts from zero.
        interrupts::set_count(0);
    }
};

TEST_F(Interrupts, SignalWakesThePipeAndTakingDrainsIt)
{
    jump_scope scope;
    raise(SIGINT);
    EXPECT_TRUE(interrupts::pending());
    // With a timeout of 0, poll() reports only whether the pipe is readable at this moment.
    pollfd p{interrupts::wake_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_THROW(interrupts::take_interrupt(), interrupt_jump);
    EXPECT_FALSE(interrupts::pending());
    // A byte left in the pipe would wake the next wait with no interrupt pending.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    interrupts::check();  // nothing pending: no jump
}

TEST_F(Interrupts, CountedThenDeliveredOnceToTheOuterJump)
{
    jump_scope outer;
    int jumps = 0;
    try {
        count_scope counting(false);
        interrupt_now();
        interrupt_now();
        EXPECT_EQ(interrupts::count(), 2);
        EXPECT_EQ(interrupts::current_policy(), interrupts::policy_kind::count_quiet);
        // Two interrupts were counted, but finish() throws once and resets the count to 0.
        counting.finish();
        ADD_FAILURE() << "finish() did not pass the interrupt on";
    } catch (const interrupt_jump& j) {
        EXPECT_TRUE(outer.owns(j));
        jumps++;
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_EQ(interrupts::count(), 0);
    EXPECT_EQ(interrupts::current_policy(), interrupts::policy_kind::jump);
}

TEST_F(Interrupts, FinishWithoutInterruptsDoesNothing)
{
    jump_scope outer;
    count_scope counting;
    EXPECT_NO_THROW(counting.finish());
    EXPECT_NO_THROW(counting.finish());
    // counting is still alive here, yet the policy is already back to jump: finish() leaves the
    // scope, not just the destructor.
    EXPECT_EQ(interrupts::current_policy(), interrupts::policy_kind::jump);
}

TEST_F(Interrupts, CountingScopePrintsANewlineUnlessQuiet)
{
    jump_scope outer;
    testing::internal::CaptureStdout();
    {
        // The first interrupt falls to loud and prints a newline; the second falls to quiet, the
        // inner scope by then, and prints nothing. Hence exactly one "\n".
        count_scope loud;
        interrupt_now();
        count_scope quiet(false);
        interrupt_now();
        interrupts::set_count(0);  // handled here; nothing to pass on
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

TEST_F(Interrupts, NestedCountsAreDeliveredByTheOutermostCount)
{
    jump_scope outer;
    int jumps = 0;
    try {
        count_scope outer_count;
        {
            count_scope inner_count(false);
            interrupt_now();
            // Another count_scope lies directly outside, so the count stays at 1 and no jump
            // happens yet.
            EXPECT_NO_THROW(inner_count.finish());  // the outer count still defers it
        }
        EXPECT_EQ(interrupts::count(), 1);
        outer_count.finish();
        ADD_FAILURE() << "the outer count did not deliver";
    } catch (const interrupt_jump& j) {
        EXPECT_TRUE(outer.owns(j));
        jumps++;
    }
    EXPECT_EQ(jumps, 1);
}

TEST_F(Interrupts, TheInnermostJumpScopeOwnsTheJump)
{
    jump_scope outer;
    int inner_id = 0;
    try {
        jump_scope inner;
        // Saved because inner is already destroyed when the handler compares the target.
        inner_id = inner.id();
        interrupt_now();
        ADD_FAILURE();
    } catch (const interrupt_jump& j) {
        EXPECT_EQ(j.target, inner_id);
        EXPECT_FALSE(outer.owns(j));
    }
    // With the inner scope gone, the next interrupt is the outer one's.
    try {
        interrupt_now();
        ADD_FAILURE();
    } catch (const interrupt_jump& j) {
        EXPECT_TRUE(outer.owns(j));
    }
}

TEST_F(Interrupts, ACountInsideAJumpInsideACountGoesToTheJump)
{
    // The nesting is jump, count, jump, count. The inner finish() looks only as far as middle, the
    // nearest jump, and does not defer to outermost_count beyond it. The count is then 0, so the
    // last finish() must not throw.
    jump_scope outer;
    count_scope outermost_count(false);
    try {
        jump_scope middle;
        count_scope inner(false);
        interrupt_now();
        inner.finish();
        ADD_FAILURE();
    } catch (const interrupt_jump& j) {
        EXPECT_FALSE(outer.owns(j));
    }
    EXPECT_EQ(interrupts::count(), 0);
    outermost_count.finish();  // nothing left to deliver
}

// Writes to stderr because EXPECT_EXIT matches its pattern against the child's stderr.
void cleanup_marker() { fputs("cleaned up\n", stderr); }

TEST_F(Interrupts, ExitScopeRunsItsCleanupAndExits)
{
    // The block runs in a child process, so its exit does not end the test run. The exit_scope is
    // innermost and takes precedence over outer: check() runs the cleanup and exits with 2 instead
    // of throwing.
    EXPECT_EXIT(
        {
            interrupts::install();
            jump_scope outer;
            interrupts::exit_scope password(2, cleanup_marker);
            raise(SIGINT);
            interrupts::check();
        },
        testing::ExitedWithCode(2), "cleaned up");
}

}  // namespace
