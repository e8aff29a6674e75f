// Diagnostic lines from audio callback threads. A callback never writes to stdout or stderr
// itself: std::cout and stdio take a lock, and a write blocks for as long as the reader of a full
// pipe does not read. It queues a fixed-size record instead (no allocation, no lock, no system
// call), and a logger thread formats and writes it. Lines keep their order, within one stream
// and across both. Application threads may go on writing directly.
#pragma once

#include <cstdint>

namespace lx_common::realtime_log {

enum class Stream : uint8_t { Out, Err };

// --- audio threads ---------------------------------------------------------------------------
// Real-time safe: never allocate, lock, block or make a system call. `line` and `format` must be
// string literals (only the pointer is queued). When the queue is full the line is dropped and
// counted (dropped()) and the call returns false; callers normally go on regardless.
bool write(Stream stream, const char* line) noexcept;
// `format` takes one double ("%f") or one int ("%d"); the logger thread formats it.
bool write(Stream stream, const char* format, double value) noexcept;
bool write(Stream stream, const char* format, int value) noexcept;

// --- application threads ---------------------------------------------------------------------
// Starts the logger thread once per process (it polls the queue every few milliseconds). Call it
// before a stream that can log starts; later calls do nothing. Allocates (the thread), so never
// from a callback. Until it runs, lines wait in the queue.
void start() noexcept;

// Writes every line queued so far and flushes stdout and stderr. Blocks while the logger thread
// is writing, so it waits on a stdout that nobody reads; for tests and orderly shutdown.
void flush() noexcept;

// Lines dropped because the queue was full, since the process started.
uint64_t dropped() noexcept;

}  // namespace lx_common::realtime_log
