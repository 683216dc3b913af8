// The bound on a client's start: a stream that has not finished its TLS
// handshake and its first request within kFirstRequestTimeout is closed,
// so silent or slow clients cannot hold a server's tasks and descriptors.
// A server arms the bound when it takes a stream and calls Done once the
// first request is read.
#pragma once

#include "common/alarm.hpp"
#include "common/conn.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace krav::listener::safety {

inline constexpr std::chrono::seconds kFirstRequestTimeout{15};

class FirstRequestBound {
 public:
  explicit FirstRequestBound(StreamConnPtr conn, std::chrono::milliseconds within = kFirstRequestTimeout);
  ~FirstRequestBound() { Done(); }
  FirstRequestBound(const FirstRequestBound&) = delete;
  FirstRequestBound& operator=(const FirstRequestBound&) = delete;

  // The first request arrived: the stream stays open.
  void Done();
  // Whether the bound closed the stream.
  bool Expired() const { return state_->expired.load(); }

 private:
  struct State {
    std::atomic<bool> expired{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  runtime::AlarmId alarm_ = 0;
};

}  // namespace krav::listener::safety
