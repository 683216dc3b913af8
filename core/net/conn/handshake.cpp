#include "net/conn/handshake.hpp"

#include <atomic>
#include <mutex>

namespace krav::net {
namespace {

struct Binding {
  ContextPtr ctx;
  Context::CallbackId id = 0;
  // Raised once the close has run; left raised for later waits.
  AsyncSemaphore closed{0};

  std::mutex mu;
  bool settled = false;  // the first done call has withdrawn or waited
  bool fired = false;    // the context ended first
};

awaitable<void> Finish(std::shared_ptr<Binding> b, Error* err) {
  bool fired;
  {
    std::lock_guard l(b->mu);
    if (!b->settled) {
      b->settled = true;
      b->fired = !b->ctx->RemoveCallback(b->id);
    }
    fired = b->fired;
  }
  if (!fired) co_return;
  // A cancelled wait holds no permit to pass on.
  Status closed = co_await b->closed.Acquire();
  if (closed.ok()) b->closed.Release();
  if (Error reason = b->ctx->Err(); reason && err) *err = reason;
}

}  // namespace

HandshakeDone SetupContextForConn(ContextPtr ctx, StreamConnPtr conn) {
  auto b = std::make_shared<Binding>();
  b->ctx = std::move(ctx);
  // The callback holds the binding weakly: the binding holds the context,
  // which holds the callback until it is withdrawn or has run.
  std::weak_ptr<Binding> weak = b;
  auto id = b->ctx->OnDone([weak, conn = std::move(conn)] {
    conn->Close();
    if (auto b = weak.lock()) b->closed.Release();
  });
  b->id = id;
  return [b](Error* err) { return Finish(b, err); };
}

}  // namespace krav::net
