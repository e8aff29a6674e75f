#pragma once

#include <cstddef>
#include <cstdint>

// State of the playback queue's jitter policy.
enum class QueueState : int {
    Normal = 0,       // level between the limits: store and play
    PreHolding = 1,   // level below the minimum: waiting holdDelayMs before holding
    Holding = 2,      // playback paused until the level is back at the minimum
    PreEmptying = 3,  // level above the maximum: watching one second whether it stays high
    Emptying = 4,     // dropping offers until the level is at or below the minimum
};

// Answer of QueueStrategy::getAction, a set of bit flags. Discard never comes with another flag.
enum QueueAction : unsigned {
    Discard = 1,        // drop the offered buffer and count it
    StartHolding = 4,   // the consumer stops taking buffers
    StopHolding = 16,   // the consumer takes buffers again
    Enqueue = 32,       // store the offered buffer
};

// A monotonic clock reading in nanoseconds. The strategy takes one so that tests can drive time.
using QueueClock = std::int64_t (*)();

// std::chrono::steady_clock, in nanoseconds.
std::int64_t steadyClockNs() noexcept;

// Adaptive jitter-buffer policy of the playback queue. Asked once per offered buffer, on the
// producer's thread only (no lock, no atomic); it decides and never touches the queue itself.
// Time is looked at only when an offer comes in, and at most once per call.
// getAction is constant-time and allocates nothing.
class QueueStrategy {
public:
    explicit QueueStrategy(int holdDelayMs, QueueClock clock = steadyClockNs);

    // queueSize: buffers waiting before the offered one is counted.
    unsigned getAction(std::size_t queueSize, std::size_t minQueueSize, std::size_t maxQueueSize);

    QueueState state = QueueState::Normal;
    double preEmptyingStartMs = 0;
    bool overflowDuringPreEmptying = false;
    double preHoldingStartMs = 0;
    std::int32_t holdDelayMs;

    static constexpr double kPreEmptyingWindowMs = 1000.0;

private:
    unsigned handleNormal(std::size_t queueSize, std::size_t minQueueSize, std::size_t maxQueueSize);
    unsigned handlePreHolding(std::size_t queueSize, std::size_t minQueueSize);
    unsigned handleHolding(std::size_t queueSize, std::size_t minQueueSize);
    unsigned handlePreEmptying(std::size_t queueSize, std::size_t maxQueueSize);
    unsigned handleEmptying(std::size_t queueSize, std::size_t minQueueSize);
    void changeState(QueueState next) { state = next; }
    double nowMs() const { return static_cast<double>(_clock()) * 1e-6; }

    QueueClock _clock;
};
