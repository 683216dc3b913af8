#include "net/relay/relay.hpp"

#include "net/conn/layers.hpp"
#include "net/relay/copy.hpp"

#include <memory>
#include <utility>

namespace krav::net {

namespace {

// Closes left and then right on every way out of the relay.
struct CloseBoth {
  StreamConnPtr left, right;
  ~CloseBoth() {
    (void)left->Close();
    (void)right->Close();
  }
};

// Raises the one-shot done signal on every way out of a direction.
struct RaiseOnExit {
  std::shared_ptr<AsyncSemaphore> done;
  ~RaiseOnExit() { done->Release(); }
};

void EndDirection(const CopyResult& r, StreamConn& destination) {
  if (r.err)
    (void)destination.Close();
  else
    closeWrite(destination);
}

awaitable<void> RightToLeft(StreamConnPtr left, StreamConnPtr right, std::shared_ptr<AsyncSemaphore> done) {
  RaiseOnExit raise{std::move(done)};
  CopyResult r = co_await Copy(right, left);
  EndDirection(r, *left);
}

}  // namespace

awaitable<void> Relay(StreamConnPtr left, StreamConnPtr right) {
  CloseBoth closer{left, right};
  auto done = std::make_shared<AsyncSemaphore>(0);
  Executor ex = co_await asio::this_coro::executor;
  SpawnOn(ex, RightToLeft(left, right, done), "relay");
  CopyResult r = co_await Copy(left, right);
  EndDirection(r, *right);
  co_await done->Acquire();
}

}  // namespace krav::net
