#include "net/socket/accept_loop.hpp"

#include "common/log/log.hpp"

#include <algorithm>

namespace krav::net::socket {

awaitable<Error> AcceptLoop(StreamListenerPtr listener, std::string name, std::function<bool()> stopped,
                            ServeAccepted serve) {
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
    if (pause == Clock::duration{0}) {
      log::Warnln("[{}] accept failed, pausing new connections until it succeeds again: {}", name, err);
      pause = kAcceptBackoffMin;
    } else {
      pause = std::min<Clock::duration>(pause * 2, kAcceptBackoffMax);
    }
    co_await Sleep(pause);
  }
}

}  // namespace krav::net::socket
