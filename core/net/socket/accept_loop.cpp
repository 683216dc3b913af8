#include "net/socket/accept_loop.hpp"

#include "common/log/log.hpp"
#include "net/socket/tcp_conn.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <optional>

namespace krav::net::socket {

Executor ConnStrand(const StreamConnPtr& conn) {
  if (auto* tcp = dynamic_cast<TcpConn*>(conn.get())) return asio::make_strand(tcp->Context());
  return runtime::NewStrand();
}

awaitable<Error> AcceptLoop(StreamListenerPtr listener, std::string name, std::function<bool()> stopped,
                            ServeAccepted serve) {
  Clock::duration pause{0};
  std::optional<TimePoint> lastFailure;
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
    TimePoint now = Clock::now();
    if (!lastFailure || now - *lastFailure > kAcceptEpisodeGap)
      log::Warnln("[{}] accept failed, pausing new connections until it succeeds again: {}", name, err);
    lastFailure = now;
    pause = pause == Clock::duration{0} ? Clock::duration(kAcceptBackoffMin)
                                        : std::min<Clock::duration>(pause * 2, kAcceptBackoffMax);
    co_await Sleep(pause);
  }
}

}  // namespace krav::net::socket
