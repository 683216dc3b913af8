// One NTP client-mode exchange.
#pragma once

#include "common/context.hpp"
#include "common/netip.hpp"
#include "component/proxydialer/proxydialer.hpp"

#include <chrono>

namespace krav::component::ntp {

struct Response {
  // Server time minus local time, from the four timestamps.
  std::chrono::nanoseconds ClockOffset{0};
  // The server's transmit time.
  std::chrono::system_clock::time_point Time;
};

// Sends one request to server through dialer and reads its reply; ctx
// bounds the whole exchange.
awaitable<Result<Response>> Query(ContextPtr ctx, proxydialer::EndpointDialerPtr dialer, SocksAddr server);

}  // namespace krav::component::ntp
