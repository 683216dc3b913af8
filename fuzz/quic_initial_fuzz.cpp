// The QUIC Initial reader over a flow of datagrams. The input is a series of
// records (a 16-bit big-endian length, then that many bytes); input that is
// no such series is one datagram.
#include "component/sniffer/quic.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quic_initial_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> datagrams;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    if (at + 2 + n > size) break;
    datagrams.emplace_back(data + at + 2, n);
    at += 2 + n;
  }
  if (at != size || datagrams.empty()) datagrams = {{data, size}};
  krav::component::sniffer::QuicInitialReader reader;
  for (auto d : datagrams) {
    if (reader.Read(d) || reader.Done()) break;
  }
  return 0;
}

}  // namespace quic_initial_fuzz
