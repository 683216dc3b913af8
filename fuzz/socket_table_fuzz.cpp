// The socket-table readers: the /proc/net text parser and the search over
// the Windows connection tables' bytes.
#include "component/process/process.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace socket_table_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  namespace pr = krav::component::process;
  const auto lo = krav::IpAddr::V4(127, 0, 0, 1);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)pr::SearchProcNet(text, true, lo, port);
  (void)pr::SearchProcNet(text, false, lo, port);
  for (const auto& s : {pr::kTCP4Searcher, pr::kUDP4Searcher, pr::kTCP6Searcher, pr::kUDP6Searcher})
    (void)pr::Search(s, {data, size}, lo, port);
  return 0;
}

}  // namespace socket_table_fuzz
