// The clock/sleep seam: the real clock and sleep behave, hooks replace them
// and are restored, and the virtual-time fixture that other tests rely on
// keeps its promises; deadlines count from their start.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "SysTime.h"
#include "VirtualTime.h"

TEST(SysTimeReal, ClockIsMonotonicAndSleepLastsAtLeastItsDuration)
{
    int64_t a = sys_now_ns();
    sys_sleep_ms(30);
    int64_t b = sys_now_ns();
    EXPECT_GE(b - a, 30LL * 1000000LL);
    EXPECT_LE(a, sys_now_ns());
}

TEST(SysTimeReal, ZeroSleepReturns)
{
    int64_t a = sys_now_ns();
    sys_sleep_ms(0);
    EXPECT_GE(sys_now_ns(), a);
}

static int64_t fixed_clock()
{
    return 42;
}
static unsigned lastSleep = 0;
static void record_sleep(unsigned ms)
{
    lastSleep = ms;
}

TEST(SysTimeHooks, InstalledHooksReplaceAndNullRestores)
{
    sys_time_set_hooks(fixed_clock, record_sleep);
    EXPECT_EQ(sys_now_ns(), 42);
    int64_t before = sys_now_ns();
    sys_sleep_ms(5000); // would take 5 s with the real sleep
    EXPECT_EQ(lastSleep, 5000u);
    EXPECT_EQ(sys_now_ns(), before);
    sys_time_set_hooks(nullptr, nullptr);
    EXPECT_NE(sys_now_ns(), 42);
}

TEST(VirtualTimeFixture, SleepAdvancesClockAndIsRecorded)
{
    int64_t realBefore = sys_now_ns();
    {
        VirtualTime vt(1000);
        EXPECT_EQ(sys_now_ns(), 1000);
        sys_sleep_ms(200);
        sys_sleep_ms(500);
        EXPECT_EQ(sys_now_ns(), 1000 + 700LL * 1000000LL);
        EXPECT_EQ(VirtualTime::Sleeps(), (std::vector<unsigned>{200, 500}));
        EXPECT_EQ(VirtualTime::SleepStarts(),
                  (std::vector<int64_t>{1000, 1000 + 200LL * 1000000LL}));
        EXPECT_EQ(VirtualTime::SleptMs(), 700u);
        EXPECT_DOUBLE_EQ(VirtualTime::Elapsed(), 0.7);

        VirtualTime::Advance(5);
        EXPECT_EQ(VirtualTime::Now(), 1000 + 700LL * 1000000LL + 5);
        VirtualTime::ClearSleeps();
        EXPECT_TRUE(VirtualTime::Sleeps().empty());
    }
    // Restored: the real clock runs on from where it was.
    EXPECT_GE(sys_now_ns(), realBefore);
}

TEST(VirtualTimeFixture, ClockStepAndSleepHook)
{
    VirtualTime vt(0);
    VirtualTime::SetClockStep(10);
    EXPECT_EQ(sys_now_ns(), 0);
    EXPECT_EQ(sys_now_ns(), 10);
    VirtualTime::SetClockStep(0);

    std::vector<int64_t> seen;
    VirtualTime::OnSleep([&](unsigned ms) {
        seen.push_back(VirtualTime::Now());
        EXPECT_EQ(ms, 3u);
    });
    sys_sleep_ms(3);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 20 + 3000000); // the hook runs after the clock moved
}

TEST(VirtualTimeFixture, FreshInstanceStartsClean)
{
    {
        VirtualTime vt;
        sys_sleep_ms(1);
        VirtualTime::SetClockStep(7);
        VirtualTime::OnSleep([](unsigned) { FAIL() << "stale hook"; });
    }
    VirtualTime vt;
    EXPECT_TRUE(VirtualTime::Sleeps().empty());
    int64_t a = sys_now_ns();
    EXPECT_EQ(sys_now_ns(), a);
    sys_sleep_ms(1); // must not run the earlier hook
}

// The clock side of the ports' and the bus's timed loops.
TEST(SysDeadline, ReachedAtTheTimeoutCountedFromTheLastRestart)
{
    VirtualTime vt(0);
    const int64_t ms = 1000000;
    SysDeadline d(0.5);
    EXPECT_FALSE(d.Reached()) << "nothing elapsed before the first look";

    VirtualTime::Advance(499 * ms);
    EXPECT_DOUBLE_EQ(d.Check(), 0.499);
    EXPECT_FALSE(d.Reached());
    VirtualTime::Advance(1 * ms);
    d.Check();
    EXPECT_TRUE(d.Reached()) << "the time-out itself counts as reached";
    EXPECT_EQ(d.LastNs(), 500 * ms);

    // A restart (a byte came) gives the whole time-out again.
    d.Restart();
    VirtualTime::Advance(300 * ms);
    EXPECT_DOUBLE_EQ(d.Check(), 0.3);
    EXPECT_FALSE(d.Reached());
    EXPECT_DOUBLE_EQ(d.Elapsed(), 0.3);
}

TEST(SysDeadline, ZeroAndNotANumberEndAfterOnePass)
{
    VirtualTime vt(0);
    SysDeadline zero(0.0);
    zero.Check();
    EXPECT_TRUE(zero.Reached());
    SysDeadline nan(std::numeric_limits<double>::quiet_NaN());
    nan.Check();
    EXPECT_TRUE(nan.Reached());
    SysDeadline negative(-1.0);
    negative.Check();
    EXPECT_TRUE(negative.Reached());
}
