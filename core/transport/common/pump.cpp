/*
 * Copies datagrams one way through a single reused buffer until a read fails.
 */
#include "transport/common/pump.hpp"

#include <vector>

namespace krav::transport {

awaitable<void> PumpDatagrams(DatagramConnPtr from, DatagramConnPtr to) {
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto r = co_await from->ReadFrom(b);
    if (!r.ok()) break;
    // Without a source address WriteTo has nothing to carry.
    if (!r->second) continue;
    (void)co_await to->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second);
  }
  (void)from->Close();
  (void)to->Close();
}

}  // namespace krav::transport
