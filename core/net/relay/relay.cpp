#include "net/relay/relay.hpp"

#include "net/conn/layers.hpp"
#include "net/deadline/pipe.hpp"
#include "net/relay/copy.hpp"
#include "net/socket/tcp_conn.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/socket.h>

namespace krav::net {

namespace {

std::atomic<Clock::duration::rep> g_halfCloseTimeout{
    std::chrono::duration_cast<Clock::duration>(kDefaultHalfCloseTimeout).count()};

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

// Both directions' ends: once one has ended, the other gets the half-close
// time to end as well; then both connections close. A peer that took our
// FIN (or sent its own) and never finishes would otherwise hold the pair,
// and its descriptors, for ever.
struct Ends {
  Ends(Executor ex, StreamConnPtr l, StreamConnPtr r) : timer(ex), left(std::move(l)), right(std::move(r)) {}

  std::mutex mu;
  asio::steady_timer timer;  // used under mu
  int ended = 0;
  StreamConnPtr left, right;

  void Ended() {
    std::lock_guard g(mu);
    if (++ended == 2) {
      timer.cancel();
      return;
    }
    timer.expires_after(HalfCloseTimeout());
    timer.async_wait([l = left, r = right](const boost::system::error_code& ec) {
      if (ec) return;
      (void)l->Close();
      (void)r->Close();
    });
  }
};

// The peer broke the connection off (a reset, or a write into one it had
// already reset).
bool Aborted(const Error& err) { return err.Is(socket::ErrConnectionReset()); }

void EndDirection(const CopyResult& r, StreamConn& source, StreamConn& destination, Ends& ends) {
  if (!r.err) {
    closeWrite(destination);
  } else if (Aborted(r.err)) {
    // A reset is passed on as a reset, and ends both directions at once.
    CloseAborting(destination);
    CloseAborting(source);
  } else {
    (void)destination.Close();
    (void)source.Close();
  }
  ends.Ended();
}

awaitable<void> RightToLeft(StreamConnPtr left, StreamConnPtr right, std::shared_ptr<Ends> ends,
                            std::shared_ptr<AsyncSemaphore> done) {
  RaiseOnExit raise{std::move(done)};
  CopyResult r = co_await Copy(right, left);
  EndDirection(r, *right, *left, *ends);
}

}  // namespace

void CloseAborting(StreamConn& conn) {
  StreamConn* layer = &conn;
  StreamConnPtr keep;
  for (int depth = 0; layer && depth < 64; ++depth) {
    if (auto* tcp = dynamic_cast<socket::TcpConn*>(layer)) {
      (void)tcp->TryNative(socket::Dir::Write, [](int fd) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      });
      break;
    }
    if (auto* p = dynamic_cast<deadline::pipe*>(layer)) {
      (void)p->Abort();
      break;
    }
    keep = layer->Upstream();
    layer = keep.get();
  }
  (void)conn.Close();
}

void SetHalfCloseTimeout(Clock::duration d) { g_halfCloseTimeout.store(d.count()); }

Clock::duration HalfCloseTimeout() { return Clock::duration(g_halfCloseTimeout.load()); }

awaitable<void> Relay(StreamConnPtr left, StreamConnPtr right) {
  CloseBoth closer{left, right};
  auto done = std::make_shared<AsyncSemaphore>(0);
  Executor ex = co_await asio::this_coro::executor;
  auto ends = std::make_shared<Ends>(ex, left, right);
  SpawnOn(ex, RightToLeft(left, right, ends, done), "relay");
  CopyResult r = co_await Copy(left, right);
  EndDirection(r, *left, *right, *ends);
  // Cancelled: the closer ends the other direction, which holds its own
  // references.
  Status joined = co_await done->Acquire();
  (void)joined;
}

}  // namespace krav::net
