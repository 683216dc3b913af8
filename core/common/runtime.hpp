// The process runtime: one io_context served by a small pool of threads, and
// a separate small pool for blocking work (file hashing, system look-ups).
//
// This header stays free of Asio; common/async.hpp has the coroutine side.
#pragma once

#include <functional>

namespace krav::runtime {

// Starts the pools (idempotent). threads = 0 picks the processor count,
// at least 2 and at most 8; as many connection lanes start beside them
// (common/lanes.hpp). Anything that posts work starts them on demand.
// The first start also ignores SIGPIPE for the process: writes to a peer
// that is gone fail with EPIPE.
void Start(unsigned threads = 0);
// Stops the pools and joins their threads. Pending work is dropped.
void Stop();

// Runs fn on the io_context (never inline).
void Post(std::function<void()> fn);
// Runs fn on the blocking pool.
void PostBlocking(std::function<void()> fn);

// The shared io_context's threads (the lanes not counted).
unsigned ThreadCount();

}  // namespace krav::runtime
