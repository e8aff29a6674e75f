// The audio threads' log queue on its own: what a full queue does, and lines from several
// producers at once reaching the right stream, whole and in each producer's order. No logger
// thread runs in this program (start() is never called): the tests drain with flush().
#include "common/RealtimeLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rl = lx_common::realtime_log;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr int kSlots = 1024;

TEST(RealtimeLog, AFullQueueDropsAndCountsTheNewestLinesAndKeepsTheOldest) {
    const uint64_t before = rl::dropped();
    for (int i = 0; i < kSlots; ++i) ASSERT_TRUE(rl::write(rl::Stream::Out, "line %d\n", i));
    for (int i = kSlots; i < kSlots + 10; ++i) EXPECT_FALSE(rl::write(rl::Stream::Out, "line %d\n", i));
    EXPECT_EQ(rl::dropped() - before, 10u);
    CaptureStdout();
    rl::flush();
    const std::string out = GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < kSlots; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_TRUE(out == expected) << out.substr(0, 200);

    // The drained slots take lines again (the next lap of the ring).
    CaptureStdout();
    rl::write(rl::Stream::Out, "took %f ms\n", 1.5);
    rl::flush();
    EXPECT_EQ(GetCapturedStdout(), "took 1.500000 ms\n");
    EXPECT_EQ(rl::dropped() - before, 10u);
}

// Producers on both streams while a consumer drains; each producer writes a line again until
// the queue takes it. Each stream gets only its own lines, each producer's lines arrive whole
// and in order, and none is lost: far more lines than slots, so the drain ran among the writes.
TEST(RealtimeLog, ProducersOnBothStreamsKeepTheirOrderWhileTheConsumerDrains) {
    constexpr int kProducers = 4, kLines = 20000;
    static const char* const formats[kProducers] = {"a %d\n", "b %d\n", "c %d\n", "d %d\n"};
    CaptureStdout();
    CaptureStderr();
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kLines; ++i) {
                while (!rl::write(p % 2 ? rl::Stream::Err : rl::Stream::Out, formats[p], i)) std::this_thread::yield();
            }
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) rl::flush();
    for (auto& t : producers) t.join();
    rl::flush();
    const std::string out = GetCapturedStdout(), err = GetCapturedStderr();

    int written = 0;
    for (const std::string* text : {&out, &err}) {
        std::istringstream lines(*text);
        std::string line;
        int last[kProducers] = {-1, -1, -1, -1};
        while (std::getline(lines, line)) {
            ASSERT_GE(line.size(), 3u) << line;
            const int p = line[0] - 'a';
            ASSERT_TRUE(p >= 0 && p < kProducers && line[1] == ' ') << line;
            ASSERT_EQ(p % 2 == 1, text == &err) << "on the wrong stream: " << line;
            const int n = std::stoi(line.substr(2));
            ASSERT_GT(n, last[p]) << "out of order: " << line;
            last[p] = n;
            ++written;
        }
    }
    EXPECT_EQ(written, kProducers * kLines);
}

}  // namespace
