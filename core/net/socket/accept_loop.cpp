#include "net/socket/accept_loop.hpp"

#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "net/socket/tcp_conn.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

namespace krav::net::socket {

Executor ConnStrand(const StreamConnPtr& conn) {
  if (auto* tcp = dynamic_cast<TcpConn*>(conn.get())) {
    // One thread runs a lane: its own executor already keeps the task's
    // handlers apart, without a strand's queue and lock at every
    // completion.
    if (runtime::OnLane() && &runtime::LocalContext() == &tcp->Context()) return tcp->Context().get_executor();
    return asio::make_strand(tcp->Context());
  }
  return runtime::NewStrand();
}

namespace {

// The last accept failure of one listener, shared by its lanes' loops: an
// episode is warned about once, whichever lanes meet it.
struct Episodes {
  std::mutex mu;
  std::optional<TimePoint> lastFailure;

  // True when this failure begins an episode.
  bool Begins(TimePoint now) {
    std::lock_guard l(mu);
    bool begins = !lastFailure || now - *lastFailure > kAcceptEpisodeGap;
    lastFailure = now;
    return begins;
  }
};

awaitable<Error> AcceptFrom(StreamListenerPtr listener, std::string name, std::function<bool()> stopped,
                            ServeAccepted serve, std::shared_ptr<Episodes> episodes) {
  Clock::duration pause{0};
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (accepted.ok()) {
      pause = Clock::duration{0};
      if (*accepted) serve(std::move(*accepted));
      continue;
    }
    const Error& err = accepted.error();
    if (err.Is(ErrClosed()) || (stopped && stopped())) co_return err;
    // While descriptors are short, every one freed lets one accept through
    // before the next fails: the episode lasts until failures stop coming.
    if (episodes->Begins(Clock::now()))
      log::Warnln("[{}] accept failed, pausing new connections until it succeeds again: {}", name, err);
    pause = pause == Clock::duration{0} ? Clock::duration(kAcceptBackoffMin)
                                        : std::min<Clock::duration>(pause * 2, kAcceptBackoffMax);
    co_await Sleep(pause);
  }
}

awaitable<void> AcceptOnLane(StreamListenerPtr listener, std::string name, std::function<bool()> stopped,
                             ServeAccepted serve, std::shared_ptr<Episodes> episodes) {
  (void)co_await AcceptFrom(std::move(listener), std::move(name), std::move(stopped), std::move(serve),
                            std::move(episodes));
}

}  // namespace

awaitable<Error> AcceptLoop(StreamListenerPtr listener, std::string name, std::function<bool()> stopped,
                            ServeAccepted serve) {
  auto lanes = listener->LaneListeners();
  auto episodes = std::make_shared<Episodes>();
  if (lanes.empty()) {
    Error end =
        co_await AcceptFrom(std::move(listener), std::move(name), std::move(stopped), std::move(serve), episodes);
    co_return end;
  }
  // Each lane accepts its own share of the connections, so a connection is
  // served where the kernel queued it; this task waits on the first lane's
  // loop, the others end with it (one Close closes them all).
  for (size_t i = 1; i < lanes.size(); ++i)
    SpawnOn(lanes[i].ex, AcceptOnLane(lanes[i].listener, name, stopped, serve, episodes), name + " accept");
  auto first =
      asio::co_spawn(lanes[0].ex, AcceptFrom(lanes[0].listener, name, stopped, serve, episodes), asio::use_awaitable);
  Error end = co_await std::move(first);
  co_return end;
}

}  // namespace krav::net::socket
