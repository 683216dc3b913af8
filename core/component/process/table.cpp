// The Windows connection tables, read as bytes.
#include "component/process/process.hpp"

#include <array>
#include <cstring>

namespace krav::component::process {

namespace {

constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kEstablished = 5;

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

Result<uint32_t> Search(const Searcher& s, std::span<const uint8_t> table, const IpAddr& ip, uint16_t port) {
  if (table.size() < 4) return ErrNotFound();
  // Kept in 64 bits, as is the loop counter, so any 32-bit count can be walked; the size test in
  // the loop ends it early.
  uint64_t rows = LE32(table.data());
  const IpAddr want = ip.Unmap();
  for (uint64_t i = 0; i < rows; ++i) {
    size_t at = 4 + static_cast<size_t>(i) * s.itemSize;
    if (at + s.itemSize > table.size()) break;  // a count larger than the bytes
    const uint8_t* row = table.data() + at;
    // Here tcpState is a byte offset within the row, not a state.
    if (s.tcpState >= 0 && LE32(row + s.tcpState) != kEstablished) continue;
    // The port is stored high byte first, unlike the other numbers: 1F 90 is 8080.
    uint16_t rowPort = static_cast<uint16_t>(row[s.port] << 8 | row[s.port + 1]);
    if (rowPort != port) continue;
    IpAddr addr = IpAddr::FromBytes(row + s.ip, s.ipSize).Unmap();
    bool match = addr == want || (s.tcpState < 0 && addr.IsUnspecified());
    if (match) return LE32(row + s.pid);
  }
  return ErrNotFound();
}

Result<std::vector<uint8_t>> GetTransportTable(const TableCall& call) {
  // Starts too small on purpose for most tables: a call answering 122 with size 1200 gets a
  // 1200-byte buffer next time.
  std::vector<uint8_t> buf(8);
  uint32_t size = 8;
  uint32_t code = kInsufficientBuffer;
  for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
    code = call(buf.data(), &size);
    if (code == 0) {
      // Trims to the bytes reported as used; min keeps a larger size from growing the result.
      buf.resize(std::min<size_t>(buf.size(), size));
      return buf;
    }
    // Other errors would not be cured by a larger buffer, so they end the loop at once.
    if (code != kInsufficientBuffer) break;
    // The table may grow between two requests: ask with what it needs now.
    buf.assign(size, 0);
  }
  return errorf("syscall error: {}", code);
}

}  // namespace krav::component::process
