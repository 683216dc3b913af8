/*
 * Passes stream reads and writes to the UDP socket, holding a reference to it across each wait;
 * reads drop the sender's address.
 */
#include "component/dialer/udp_stream.hpp"

namespace krav::component::dialer {

awaitable<Result<size_t>> UDPStreamConn::Read(std::span<uint8_t> b) {
  auto udp = udp_;
  auto r = co_await udp->ReadFrom(b);
  if (!r.ok()) co_return r.error();
  co_return r->first;
}

awaitable<Result<size_t>> UDPStreamConn::Write(std::span<const uint8_t> b) {
  auto udp = udp_;
  co_return co_await udp->WriteTo(b, nullptr);
}

}  // namespace krav::component::dialer
