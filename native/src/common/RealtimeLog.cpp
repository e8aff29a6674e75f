// A bounded multi-producer, single-consumer ring of fixed records, the classic bounded queue in
// which each slot carries a turn number that says who may touch it next. Producers are audio threads,
// possibly several streams at once; the consumer is whoever holds `consumer`: the logger thread,
// flush(), or the drain at exit. Everything here is statically initialised and trivially
// destructible, so a logger thread still running while the process exits touches valid memory.
//
// Slot states per lap: free (turn == lap) -> claimed by head's compare-and-swap -> filled
// (turn == lap + 1, release) -> read and freed for the next lap (turn == lap + kSlots).
#include "common/RealtimeLog.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace lx_common::realtime_log {

namespace {

enum class Arg : uint8_t { None, Double, Int };

struct Record {
    // For slot i on lap n (the producer's position is n * kSlots + i): n * kSlots when free for
    // that lap's producer, n * kSlots + 1 once filled. Zero at start, so the ring needs no
    // constructor and no guarded initialisation on the first line.
    std::atomic<uint64_t> turn{0};
    const char* text = nullptr;
    double real = 0.0;
    int integer = 0;
    Arg arg = Arg::None;
    Stream stream = Stream::Out;
};

constexpr uint64_t kSlots = 1024;  // a power of two; 32 KiB, seconds of a line per callback
static_assert((kSlots & (kSlots - 1)) == 0);

struct Ring {
    std::array<Record, kSlots> slots;
    alignas(64) std::atomic<uint64_t> head{0};  // next position a producer claims
    alignas(64) uint64_t tail = 0;              // next position to read; under `consumer`
    std::atomic<uint64_t> dropped{0};
};

constinit Ring ring;
std::mutex consumer;  // the one reader at a time; producers never touch it

// Audio threads: one compare-and-swap per line in the common case; retries only while another
// producer claims the same slot. Never waits for the consumer.
bool push(Stream stream, const char* text, Arg arg, double real, int integer) noexcept {
    Ring& r = ring;
    uint64_t pos = r.head.load(std::memory_order_relaxed);
    Record* slot;
    while (true) {
        slot = &r.slots[pos & (kSlots - 1)];
        const uint64_t lap = pos & ~(kSlots - 1);
        const auto diff = static_cast<int64_t>(slot->turn.load(std::memory_order_acquire) - lap);
        if (diff == 0) {
            if (r.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {  // the slot still holds a line from a lap ago: full
            r.dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            pos = r.head.load(std::memory_order_relaxed);
        }
    }
    slot->text = text;
    slot->arg = arg;
    slot->real = real;
    slot->integer = integer;
    slot->stream = stream;
    slot->turn.store((pos & ~(kSlots - 1)) + 1, std::memory_order_release);
    return true;
}

// Under `consumer`. Returns whether it wrote anything.
bool drainLocked() {
    Ring& r = ring;
    bool wrote = false;
    while (true) {
        Record& slot = r.slots[r.tail & (kSlots - 1)];
        const uint64_t lap = r.tail & ~(kSlots - 1);
        if (slot.turn.load(std::memory_order_acquire) != lap + 1) break;  // empty, or not yet filled
        std::FILE* f = slot.stream == Stream::Out ? stdout : stderr;
        switch (slot.arg) {
            case Arg::None: std::fputs(slot.text, f); break;
            case Arg::Double: std::fprintf(f, slot.text, slot.real); break;
            case Arg::Int: std::fprintf(f, slot.text, slot.integer); break;
        }
        slot.turn.store(lap + kSlots, std::memory_order_release);  // free for the next lap
        ++r.tail;
        wrote = true;
    }
    if (wrote) {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    return wrote;
}

void* loggerThread(void*) {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(consumer);
            drainLocked();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void drainAtExit() {
    // The logger thread may be in the middle of a batch, or stuck writing into a pipe nobody
    // reads: wait a little for it, then leave the rest rather than hang the exit.
    // (A try_lock loop: a timed lock goes through a call that ThreadSanitizer does not see.)
    for (int i = 0; i < 40; ++i) {
        if (consumer.try_lock()) {
            drainLocked();
            consumer.unlock();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

bool write(Stream stream, const char* line) noexcept { return push(stream, line, Arg::None, 0.0, 0); }
bool write(Stream stream, const char* format, double value) noexcept {
    return push(stream, format, Arg::Double, value, 0);
}
bool write(Stream stream, const char* format, int value) noexcept { return push(stream, format, Arg::Int, 0.0, value); }

void start() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(drainAtExit);
        // A plain detached thread: std::thread would keep its start state on the heap for as
        // long as the thread runs, that is for ever. Without a thread, lines wait in the queue
        // (and are dropped once it is full) until flush() or the exit drains them: logging
        // must not fail an open.
        pthread_t thread;
        if (pthread_create(&thread, nullptr, loggerThread, nullptr) == 0) {
            pthread_setname_np(thread, "pellucast-log");
            pthread_detach(thread);
        }
    });
}

void flush() noexcept {
    std::lock_guard<std::mutex> lock(consumer);
    drainLocked();
}

uint64_t dropped() noexcept { return ring.dropped.load(std::memory_order_relaxed); }

}  // namespace lx_common::realtime_log
