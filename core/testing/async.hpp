// Test support: running coroutines from test bodies with bounded waits.
#pragma once

#include "common/async.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace krav::testsupport {

// Bound of every wait; never reached when things work.
inline constexpr auto kWait = std::chrono::seconds(20);

// Polls a condition that another task or thread brings about, within
// kWait: for tests that must know an operation is pending before they act.
template <class F>
bool Eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <class T>
awaitable<void> Deliver(awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    p->set_value();
  } else {
    p->set_value(co_await std::move(op));
  }
}

// Starts op on a task of its own; the future gives its result.
template <class T>
std::future<T> Start(awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  Spawn(Deliver(std::move(op), p), "test");
  return f;
}

// The future's value, or an exception after the limit.
template <class T>
T Get(std::future<T>& f, std::chrono::seconds limit = kWait) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Runs op on a task of its own and waits for its result.
template <class T>
T Await(awaitable<T> op) {
  auto f = Start(std::move(op));
  return Get(f);
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace krav::testsupport
