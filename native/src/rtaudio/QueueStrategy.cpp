/*
 * Decides, for one offered buffer at a time, whether the playback queue stores or drops it and
 * whether its consumer pauses or resumes. A call dispatches on the current state, and the handler
 * it reaches may move that state, which steers the next offer. The start times and the overflow
 * flag are set on leaving Normal and read only in the waiting state they belong to.
 */
#include "rtaudio/QueueStrategy.hpp"

#include <chrono>

std::int64_t steadyClockNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QueueStrategy::QueueStrategy(int holdDelayMs, QueueClock clock) : holdDelayMs(holdDelayMs), _clock(clock) {}

unsigned QueueStrategy::getAction(std::size_t queueSize, std::size_t minQueueSize, std::size_t maxQueueSize) {
    switch (state) {
        case QueueState::Normal: return handleNormal(queueSize, minQueueSize, maxQueueSize);
        case QueueState::PreHolding: return handlePreHolding(queueSize, minQueueSize);
        case QueueState::Holding: return handleHolding(queueSize, minQueueSize);
        case QueueState::PreEmptying: return handlePreEmptying(queueSize, maxQueueSize);
        case QueueState::Emptying: return handleEmptying(queueSize, minQueueSize);
    }
    return Enqueue;  // unreachable: every state is handled above
}

unsigned QueueStrategy::handleNormal(std::size_t queueSize, std::size_t minQueueSize, std::size_t maxQueueSize) {
    // With a minimum of 0 an empty queue counts as in range and is simply stored to, so playback
    // is not paused.
    if (queueSize == 0 && minQueueSize != 0) {
        // Found empty: hold at once, no grace period.
        changeState(QueueState::Holding);
        return Enqueue | StartHolding;
    }
    if (queueSize < minQueueSize) {
        preHoldingStartMs = nowMs();
        changeState(QueueState::PreHolding);
        return Enqueue;
    }
    if (queueSize <= maxQueueSize) {
        return Enqueue;
    }
    preEmptyingStartMs = nowMs();
    // Each window starts clean. The offer that opens it does not count: with a maximum of 10,
    // level 11 opens the window, and a later offer inside it must again find more than 10 before
    // dropping can follow.
    overflowDuringPreEmptying = false;
    changeState(QueueState::PreEmptying);
    return Enqueue;
}

unsigned QueueStrategy::handlePreHolding(std::size_t queueSize, std::size_t minQueueSize) {
    if (queueSize >= minQueueSize) {
        changeState(QueueState::Normal);
        return Enqueue;
    }
    // An empty queue gets no shortcut here and waits out the delay too. With holdDelayMs 100 and a
    // start at 500, an offer at 599 is only stored, while one at 600 starts the hold.
    if (nowMs() - preHoldingStartMs >= static_cast<double>(holdDelayMs)) {
        changeState(QueueState::Holding);
        return Enqueue | StartHolding;
    }
    return Enqueue;
}

unsigned QueueStrategy::handleHolding(std::size_t queueSize, std::size_t minQueueSize) {
    if (queueSize < minQueueSize) {
        return Enqueue;
    }
    // This offer is stored too, so playback resumes with min + 1 buffers waiting.
    changeState(QueueState::Normal);
    return Enqueue | StopHolding;
}

unsigned QueueStrategy::handlePreEmptying(std::size_t queueSize, std::size_t maxQueueSize) {
    // Tested before the level, so the offer that closes the window cannot set the flag itself.
    if (nowMs() - preEmptyingStartMs >= kPreEmptyingWindowMs) {
        // The decision rests on the flag alone, whatever the level is now.
        if (overflowDuringPreEmptying) {
            changeState(QueueState::Emptying);
            return Discard;
        }
        changeState(QueueState::Normal);
        return Enqueue;
    }
    if (queueSize > maxQueueSize) {
        overflowDuringPreEmptying = true;
    }
    return Enqueue;
}

unsigned QueueStrategy::handleEmptying(std::size_t queueSize, std::size_t minQueueSize) {
    // Drain to the lower level, not merely below the upper one.
    if (queueSize > minQueueSize) {
        return Discard;
    }
    changeState(QueueState::Normal);
    return Enqueue;
}
