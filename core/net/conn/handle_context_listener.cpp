#include "net/conn/handle_context_listener.hpp"

#include "common/once/once.hpp"
#include "net/deadline/pipe_deadline.hpp"
#include "net/socket/accept_loop.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace krav::net {
namespace {

using deadline::Wakeup;

bool TaskCancelled(const asio::cancellation_state& cs) { return deadline::Cancelled(cs); }

// The unbuffered hand-over from the handshake tasks to Accept: a connection
// passes only when an Accept takes it.
class HandOver {
 public:
  // Waits until an Accept takes conn (true), or until the hand-over is closed
  // or ctx ends (false: conn is still the caller's).
  awaitable<bool> Put(StreamConnPtr conn, ContextPtr ctx) {
    auto offer = std::make_shared<Offer>();
    offer->conn = std::move(conn);
    offer->owner = Wakeup::New();
    {
      std::lock_guard l(mu_);
      if (closed_ || ctx->Done()) co_return false;
      offers_.push_back(offer);
      NotifyTakers();
    }
    auto id = ctx->OnDone([w = offer->owner] { w->Notify(); });
    bool taken = false;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard l(mu_);
        if (offer->taken) {
          taken = true;
          stop = true;
        } else if (closed_ || ctx->Done()) {
          Withdraw(offer);
          stop = true;
        }
      }
      if (stop) break;
      co_await offer->owner->Wait();
      if (TaskCancelled(co_await asio::this_coro::cancellation_state)) {
        std::lock_guard l(mu_);
        taken = offer->taken;
        if (!taken) Withdraw(offer);
        break;
      }
    }
    ctx->RemoveCallback(id);
    co_return taken;
  }

  // The next connection; once closed, the error given to Close.
  awaitable<Result<StreamConnPtr>> Take() {
    auto me = Wakeup::New();
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!offers_.empty()) {
          auto offer = std::move(offers_.front());
          offers_.pop_front();
          offer->taken = true;
          offer->owner->Notify();
          co_return std::move(offer->conn);
        }
        if (closed_) co_return err_;
        if (std::find(takers_.begin(), takers_.end(), me) == takers_.end()) takers_.push_back(me);
      }
      co_await me->Wait();
      if (TaskCancelled(co_await asio::this_coro::cancellation_state)) {
        std::lock_guard l(mu_);
        std::erase(takers_, me);
        co_return ErrCanceled();
      }
    }
  }

  // Fails the waiting and later Puts; Take gives err from now on. Only the
  // first call counts.
  void Close(Error err) {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err ? std::move(err) : ErrClosed();
    for (auto& offer : offers_) offer->owner->Notify();
    offers_.clear();
    NotifyTakers();
  }

 private:
  struct Offer {
    StreamConnPtr conn;
    std::shared_ptr<Wakeup> owner;
    bool taken = false;
  };

  // Under mu_. Every waiting Take looks again; those that find nothing wait anew.
  void NotifyTakers() {
    for (auto& w : takers_) w->Notify();
    takers_.clear();
  }

  // Under mu_.
  void Withdraw(const std::shared_ptr<Offer>& offer) {
    auto it = std::find(offers_.begin(), offers_.end(), offer);
    if (it != offers_.end()) offers_.erase(it);
  }

  std::mutex mu_;
  bool closed_ = false;
  Error err_;
  std::deque<std::shared_ptr<Offer>> offers_;
  std::vector<std::shared_ptr<Wakeup>> takers_;
};

struct State {
  StreamListenerPtr inner;
  ContextPtr ctx;
  CancelFunc cancel;
  HandOver conns;
  // Shared by the start of the accept loop and the early close.
  once::Once once;
  HandshakeFunc handle;
  PanicLogFunc panicLog;
  Clock::duration handshakeTimeout{};
};

void Report(const State& s, std::exception_ptr failure) {
  if (s.panicLog) s.panicLog(std::move(failure));
}

// A failing Close must not hide the failure that led to it.
void CloseQuietly(const StreamConnPtr& conn) {
  try {
    conn->Close();
  } catch (...) {
  }
}

awaitable<void> HandleOne(std::shared_ptr<State> s, StreamConnPtr conn) {
  try {
    auto [ctx, cancel] = s->handshakeTimeout > Clock::duration::zero()
                             ? Context::WithTimeout(s->ctx, s->handshakeTimeout)
                             : Context::WithCancel(s->ctx);
    auto r = co_await s->handle(ctx, conn);
    cancel(Error());
    if (!r.ok() || !*r) {
      conn->Close();
      co_return;
    }
    StreamConnPtr out = std::move(*r);
    if (!co_await s->conns.Put(out, s->ctx)) out->Close();
  } catch (...) {
    // The accepted connection would otherwise stay open with nobody to
    // close it.
    CloseQuietly(conn);
    Report(*s, std::current_exception());
  }
}

awaitable<void> AcceptLoop(std::shared_ptr<State> s) {
  auto serve = [s](StreamConnPtr c) { Spawn(HandleOne(s, std::move(c)), "handshake"); };
  // Out of descriptors and the like pause the loop; only the inner
  // listener's close ends it.
  auto stopped = [s] { return s->ctx->Done(); };  // Close cancels ctx first
  Error end = co_await socket::AcceptLoop(s->inner, "handshake listener", stopped, serve);
  s->conns.Close(end);
}

class HandleContextListener final : public StreamListener {
 public:
  explicit HandleContextListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // A listener dropped without Close would leave its accept loop holding
  // the inner listener open.
  ~HandleContextListener() override { Close(); }

  awaitable<Result<StreamConnPtr>> Accept() override {
    auto s = s_;
    s->once.Do([&s] { Spawn(AcceptLoop(s), "handshake listener"); });
    co_return co_await s->conns.Take();
  }

  Error Close() override {
    s_->cancel(Error());
    s_->once.Do([this] { s_->conns.Close(ErrClosed()); });
    return s_->inner->Close();
  }

  AddrPtr Addr() const override { return s_->inner->Addr(); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

StreamListenerPtr NewHandleContextListener(ContextPtr ctx, StreamListenerPtr listener, HandshakeFunc handle,
                                           PanicLogFunc panicLog, Clock::duration handshakeTimeout) {
  auto s = std::make_shared<State>();
  s->inner = std::move(listener);
  std::tie(s->ctx, s->cancel) = Context::WithCancel(ctx ? ctx : Context::Background());
  s->handle = std::move(handle);
  s->panicLog = std::move(panicLog);
  s->handshakeTimeout = handshakeTimeout;
  return std::make_shared<HandleContextListener>(std::move(s));
}

}  // namespace krav::net
