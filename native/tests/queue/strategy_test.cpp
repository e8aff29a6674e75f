#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "fake_clock.hpp"
#include "rtaudio/QueueStrategy.hpp"

static const char* name(QueueState s) {
    switch (s) {
        case QueueState::Normal: return "Normal";
        case QueueState::PreHolding: return "PreHolding";
        case QueueState::Holding: return "Holding";
        case QueueState::PreEmptying: return "PreEmptying";
        case QueueState::Emptying: return "Emptying";
    }
    return "?";
}

// gtest prints states by name (found by argument-dependent lookup).
void PrintTo(QueueState s, std::ostream* os) { *os << name(s); }

namespace {

constexpr std::int64_t kNowMs = 50'000;

// One offer to a strategy put in state `from`, entered `elapsedMs` before the offer.
struct Case {
    QueueState from;
    std::size_t q, min, max;
    std::int32_t holdDelayMs;
    std::int64_t elapsedMs;  // since the stored reading of `from` (PreHolding, PreEmptying)
    bool flagBefore;         // overflowDuringPreEmptying before the offer
    unsigned answer;
    QueueState to;
    int clockReads;
    bool flagAfter;
    bool stampsNow;  // the offer stores the current reading (entering PreHolding or PreEmptying)
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << name(c.from) << " q=" << c.q << " min=" << c.min << " max=" << c.max
              << " delay=" << c.holdDelayMs << " elapsed=" << c.elapsedMs << " flag=" << c.flagBefore;
}

using S = QueueState;
constexpr bool T = true, F = false;

// Every row of the transition table, with its boundaries.
const Case kCases[] = {
    //  from         q  min max delay elapsed flag  answer to              reads flag' stamps
    // Normal
    {S::Normal,       0, 3, 6, 100, 0,      F,   36, S::Holding,       0, F, F},  // found empty: hold at once
    {S::Normal,       0, 0, 6, 100, 0,      F,   32, S::Normal,        0, F, F},  // min 0: never holds
    {S::Normal,       1, 3, 6, 100, 0,      F,   32, S::PreHolding,    1, F, T},
    {S::Normal,       2, 3, 6, 0,   0,      F,   32, S::PreHolding,    1, F, T},  // delay 0 still passes PreHolding
    {S::Normal,       3, 3, 6, 100, 0,      F,   32, S::Normal,        0, F, F},
    {S::Normal,       6, 3, 6, 100, 0,      F,   32, S::Normal,        0, F, F},
    {S::Normal,       7, 3, 6, 100, 0,      T,   32, S::PreEmptying,   1, F, T},  // clears a stale flag
    {S::Normal,       7, 9, 6, 100, 0,      F,   32, S::PreHolding,    1, F, T},  // min > max: below min wins
    // PreHolding
    {S::PreHolding,   3, 3, 6, 100, 5000,   F,   32, S::Normal,        0, F, F},  // refilled: no hold, no clock
    {S::PreHolding,   9, 3, 6, 100, 0,      F,   32, S::Normal,        0, F, F},  // ignores max
    {S::PreHolding,   2, 3, 6, 100, 99,     F,   32, S::PreHolding,    1, F, F},
    {S::PreHolding,   2, 3, 6, 100, 100,    F,   36, S::Holding,       1, F, F},
    {S::PreHolding,   0, 3, 6, 100, 50,     F,   32, S::PreHolding,    1, F, F},  // empty waits for the delay here
    {S::PreHolding,   2, 3, 6, 100, 3'600'000, F, 36, S::Holding,      1, F, F},  // long silence: measured from entry
    {S::PreHolding,   2, 3, 6, 0,   0,      F,   36, S::Holding,       1, F, F},
    {S::PreHolding,   2, 3, 6, -5,  0,      F,   36, S::Holding,       1, F, F},
    // Holding
    {S::Holding,      0, 3, 6, 100, 0,      F,   32, S::Holding,       0, F, F},
    {S::Holding,      2, 3, 6, 100, 0,      F,   32, S::Holding,       0, F, F},
    {S::Holding,      3, 3, 6, 100, 0,      F,   48, S::Normal,        0, F, F},
    {S::Holding,      40, 3, 6, 100, 0,     F,   48, S::Normal,        0, F, F},
    // PreEmptying
    {S::PreEmptying,  2, 3, 6, 100, 1000,   T,   1,  S::Emptying,      1, T, F},  // flag alone decides
    {S::PreEmptying,  9, 3, 6, 100, 1000,   F,   32, S::Normal,        1, F, F},
    {S::PreEmptying,  9, 3, 6, 100, 3'600'000, F, 32, S::Normal,       1, F, F},
    {S::PreEmptying,  7, 3, 6, 100, 999,    F,   32, S::PreEmptying,   1, T, F},
    {S::PreEmptying,  6, 3, 6, 100, 500,    F,   32, S::PreEmptying,   1, F, F},
    {S::PreEmptying,  6, 3, 6, 100, 500,    T,   32, S::PreEmptying,   1, T, F},  // flag stays set
    {S::PreEmptying,  0, 3, 6, 100, 500,    F,   32, S::PreEmptying,   1, F, F},  // ignores min
    // Emptying
    {S::Emptying,     4, 3, 6, 100, 0,      F,   1,  S::Emptying,      0, F, F},  // drains below max too
    {S::Emptying,     9, 3, 6, 100, 0,      F,   1,  S::Emptying,      0, F, F},
    {S::Emptying,     3, 3, 6, 100, 0,      F,   32, S::Normal,        0, F, F},
    {S::Emptying,     1, 0, 6, 100, 0,      F,   1,  S::Emptying,      0, F, F},
    {S::Emptying,     0, 0, 6, 100, 0,      F,   32, S::Normal,        0, F, F},
};

class TransitionTable : public ::testing::TestWithParam<Case> {};

TEST_P(TransitionTable, AnswerNextStateAndSideEffects) {
    const Case& c = GetParam();
    FakeClock::reset();
    QueueStrategy s(c.holdDelayMs, FakeClock::read);
    const double enteredMs = static_cast<double>(kNowMs - c.elapsedMs);
    const double holdingBefore = c.from == S::PreHolding ? enteredMs : 7.0;
    const double emptyingBefore = c.from == S::PreEmptying ? enteredMs : 7.0;
    s.state = c.from;
    s.preHoldingStartMs = holdingBefore;
    s.preEmptyingStartMs = emptyingBefore;
    s.overflowDuringPreEmptying = c.flagBefore;
    FakeClock::setMs(kNowMs);

    EXPECT_EQ(s.getAction(c.q, c.min, c.max), c.answer);
    EXPECT_EQ(s.state, c.to);
    EXPECT_EQ(FakeClock::reads, c.clockReads);
    EXPECT_EQ(s.overflowDuringPreEmptying, c.flagAfter);

    // A reading is stored only by the offer that enters PreHolding or PreEmptying.
    const double now = static_cast<double>(kNowMs);
    EXPECT_EQ(s.preHoldingStartMs, c.stampsNow && c.to == S::PreHolding ? now : holdingBefore);
    EXPECT_EQ(s.preEmptyingStartMs, c.stampsNow && c.to == S::PreEmptying ? now : emptyingBefore);
}

INSTANTIATE_TEST_SUITE_P(QueueStrategy, TransitionTable, ::testing::ValuesIn(kCases));

// Offers q values one after another, `stepMs` apart, and returns the answers.
std::vector<unsigned> offer(QueueStrategy& s, std::initializer_list<std::size_t> levels, std::size_t min,
                            std::size_t max, std::int64_t stepMs = 0) {
    std::vector<unsigned> answers;
    for (std::size_t q : levels) {
        answers.push_back(s.getAction(q, min, max));
        FakeClock::advanceMs(stepMs);
    }
    return answers;
}

using Answers = std::vector<unsigned>;

TEST(QueueStrategy, FreshStrategyHoldsUntilTheMinimumIsReached) {
    FakeClock::reset();
    QueueStrategy s(100, FakeClock::read);
    EXPECT_EQ(offer(s, {0}, 3, 6), Answers({36}));
    EXPECT_EQ(s.state, S::Holding);
    EXPECT_EQ(offer(s, {1, 2}, 3, 6), Answers({32, 32}));
    EXPECT_EQ(s.state, S::Holding);
    EXPECT_EQ(offer(s, {3}, 3, 6), Answers({48}));
    EXPECT_EQ(s.state, S::Normal);
    EXPECT_EQ(FakeClock::reads, 0);
}

TEST(QueueStrategy, ZeroHoldDelayHoldsOnTheSecondLowOffer) {
    FakeClock::reset();
    QueueStrategy s(0, FakeClock::read);
    EXPECT_EQ(offer(s, {1, 1}, 3, 6), Answers({32, 36}));
    EXPECT_EQ(s.state, S::Holding);
}

TEST(QueueStrategy, LowLevelHoldsOnlyAfterTheDelay) {
    FakeClock::reset();
    QueueStrategy s(100, FakeClock::read);
    // Low from t=0; offers every 40 ms: at 40 and 80 still waiting, at 120 hold.
    EXPECT_EQ(offer(s, {5, 2, 2, 1, 2}, 3, 6, 40), Answers({32, 32, 32, 32, 36}));
    // Refilled before the delay: back to Normal, and a new low spell waits again from its start.
    FakeClock::reset();
    QueueStrategy r(100, FakeClock::read);
    EXPECT_EQ(offer(r, {2, 2, 3, 2, 2}, 3, 6, 60), Answers({32, 32, 32, 32, 32}));
    EXPECT_EQ(r.state, S::PreHolding);
}

TEST(QueueStrategy, SingleOverflowInsideTheWindowDropsNothing) {
    FakeClock::reset();
    QueueStrategy s(100, FakeClock::read);
    EXPECT_EQ(offer(s, {7}, 3, 6, 500), Answers({32}));
    EXPECT_EQ(offer(s, {6}, 3, 6, 499), Answers({32}));
    EXPECT_EQ(offer(s, {6}, 3, 6, 1), Answers({32}));  // at 999 ms: still watching
    EXPECT_EQ(s.state, S::PreEmptying);
    EXPECT_EQ(offer(s, {6, 6}, 3, 6), Answers({32, 32}));  // at 1000 ms: back to Normal
    EXPECT_EQ(s.state, S::Normal);
}

TEST(QueueStrategy, TwoOverflowsInsideTheWindowDrainDownToTheMinimum) {
    FakeClock::reset();
    QueueStrategy s(100, FakeClock::read);
    // Enter at t=0, overflow again at t=10, level back under max before the window ends.
    EXPECT_EQ(offer(s, {7}, 3, 6, 10), Answers({32}));
    EXPECT_EQ(offer(s, {8}, 3, 6, 500), Answers({32}));
    EXPECT_EQ(offer(s, {5}, 3, 6, 490), Answers({32}));
    // From 1000 ms: drop while above min (also at or below max), store the first at min.
    EXPECT_EQ(offer(s, {5, 6, 4, 4, 3, 3}, 3, 6), Answers({1, 1, 1, 1, 32, 32}));
    EXPECT_EQ(s.state, S::Normal);
}

TEST(QueueStrategy, ZeroMinimumNeverHoldsAndEmptiesToZero) {
    FakeClock::reset();
    QueueStrategy s(0, FakeClock::read);
    // Empty or low for an hour never holds nor enters PreHolding.
    EXPECT_EQ(offer(s, {0, 0, 1, 0, 2, 0}, 0, 4, 600'000), Answers({32, 32, 32, 32, 32, 32}));
    EXPECT_EQ(s.state, S::Normal);
    // Overflow twice, then Emptying drops every offer until one finds the queue empty.
    EXPECT_EQ(offer(s, {5, 5}, 0, 4, 600), Answers({32, 32}));
    EXPECT_EQ(offer(s, {3, 2, 1, 0, 0}, 0, 4), Answers({1, 1, 1, 32, 32}));
    EXPECT_EQ(s.state, S::Normal);
}

TEST(QueueStrategy, SteadyClockReadsMilliseconds) {
    QueueStrategy s(50);  // default clock
    EXPECT_EQ(s.getAction(1, 3, 6), 32u);
    const double a = s.preHoldingStartMs;
    const double expected = static_cast<double>(steadyClockNs()) * 1e-6;
    EXPECT_GT(a, 0.0);
    EXPECT_LE(a, expected);
    EXPECT_GT(a, expected - 1000.0);  // within a second: the reading is in ms, not ns or s
}

}  // namespace
