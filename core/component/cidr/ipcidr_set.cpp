/*
 * Fills a set of address ranges from prefixes, answers lookups on it, and writes it to and reads
 * it from a binary stream. Adding only appends, so Merge must run before IsContain; the reader
 * merges by itself when the stream's ranges are not in merged order. In the stream both families
 * are pairs of 16-byte addresses, and the reader tells them apart by the IPv4-mapped prefix alone.
 */
#include "component/cidr/ipcidr_set.hpp"

#include "net/conn/io.hpp"

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>
#include <streambuf>

namespace krav::component::cidr {
namespace {

// The object is never destroyed, so the reference stays valid even while the process tears down
// its statics.
const Error& errVersion() {
  static const Error& e = *new Error(Error::New("version is invalid"));
  return e;
}
const Error& errLength() {
  static const Error& e = *new Error(Error::New("length is invalid"));
  return e;
}

// Reads exactly n bytes. An end before the first byte gives EOF, an end partway gives unexpected
// EOF.
Status readFull(std::istream& in, uint8_t* out, size_t n) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  auto got = static_cast<size_t>(in.gcount());
  if (got == n) return {};
  return got == 0 ? ErrEof() : net::ErrUnexpectedEof();
}

void writeInt64(std::ostream& out, uint64_t v) {
  char b[8];
  for (int k = 7; k >= 0; --k) {
    b[k] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.write(b, 8);
}

void writeAddr(std::ostream& out, const std::array<uint8_t, 16>& b) {
  out.write(reinterpret_cast<const char*>(b.data()), 16);
}

Uint128 load128(const uint8_t* b) noexcept {
  Uint128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

// Matches ::ffff:0:0/96, that is ten zero bytes and two of 0xff; the IPv4 address is in the
// remaining four.
bool isMapped(const uint8_t* b) noexcept {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(b, b + 12, kPrefix);
}

uint32_t load32(const uint8_t* b) noexcept {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Lets an istream read the caller's bytes without copying them, so the span must outlive the
// buffer. setg takes a non-const pointer, hence the cast; only the read area is set up.
class SpanBuf : public std::streambuf {
 public:
  explicit SpanBuf(std::span<const uint8_t> d) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(d.data()));
    setg(p, p, p + d.size());
  }
};

}  // namespace

Status IpCidrSet::AddIpCidrForString(std::string_view prefix) {
  auto p = IpPrefix::Parse(prefix);
  if (!p) return p.error();
  return AddIpCidr(*p);
}

Status IpCidrSet::AddIpCidr(const IpPrefix& prefix) {
  IpRange r = IpRange::FromPrefix(prefix);
  if (!r.IsValid()) return errorf("not valid ipcidr range: {}", prefix.String());
  ranges_.Append(r);
  return {};
}

Status IpCidrSet::Merge() {
  ranges_.Merge();
  return {};
}

bool IpCidrSet::IsContain(const IpAddr& ip) const noexcept { return ranges_.Contains(ip); }

Status IpCidrSet::WriteBin(std::ostream& out) const {
  out.put(1);
  writeInt64(out, ranges_.Size());
  for (const V4Range& r : ranges_.V4()) {
    writeAddr(out, FromU32(r.first).As16());
    writeAddr(out, FromU32(r.last).As16());
  }
  for (const V6Range& r : ranges_.V6()) {
    writeAddr(out, FromU128(r.first).As16());
    writeAddr(out, FromU128(r.last).As16());
  }
  // A failed stream stays failed and ignores further writes, so one test at the end covers every
  // write above.
  if (!out) return errorf("write ipcidr set: stream failed");
  return {};
}

std::unique_ptr<IpCidrSet> NewIpCidrSet() { return std::make_unique<IpCidrSet>(); }

Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::istream& in) {
  uint8_t version;
  if (Status s = readFull(in, &version, 1); !s) return s.error();
  if (version != 1) return errVersion();
  uint8_t cnt[8];
  if (Status s = readFull(in, cnt, 8); !s) return s.error();
  uint64_t raw = 0;
  for (uint8_t x : cnt) raw = (raw << 8) | x;
  const auto count = static_cast<int64_t>(raw);
  // The count is signed, so a value with the top bit set is refused here as negative. Zero is
  // refused too, so a set that was read holds at least one range.
  if (count <= 0) return errLength();

  auto set = std::make_unique<IpCidrSet>();
  // Memory follows the bytes that arrive, not the count the stream claims.
  constexpr uint64_t kChunk = 2048;
  std::vector<uint8_t> buf;
  // Reads at most 2048 ranges, or 65536 bytes, at a time: a count of 5000 takes chunks of 2048,
  // 2048 and 904. first is 1 only for the first chunk.
  for (uint64_t left = static_cast<uint64_t>(count), first = 1; left > 0; first = 0) {
    const uint64_t n = std::min(left, kChunk);
    buf.resize(n * 32);
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<size_t>(in.gcount());
    // Only a stream that ends right after the count gives EOF; once range bytes have arrived, a
    // short read is an unexpected end.
    if (got != buf.size()) return first && got == 0 ? ErrEof() : net::ErrUnexpectedEof();
    for (uint64_t k = 0; k < n; ++k) {
      const uint8_t* from = buf.data() + k * 32;
      const uint8_t* to = from + 16;
      // IPv4 travels in mapped form and comes back as plain IPv4.
      if (isMapped(from) && isMapped(to)) {
        // Both ends must be mapped to get here. A range with one end outside the mapped block
        // stays IPv6, as its ends cannot both be 32-bit numbers.
        set->ranges_.Append(V4Range{load32(from + 12), load32(to + 12)});
      } else {
        set->ranges_.Append(V6Range{load128(from), load128(to)});
      }
    }
    left -= n;
  }
  // A mapped IPv6 range of the writer comes back as IPv4 and may land out of
  // order; binary search needs sorted, disjoint ranges.
  if (!set->ranges_.IsMerged()) set->ranges_.Merge();
  // Merge already shrinks the arrays; this covers the ranges that arrived in order and skipped it.
  set->ranges_.ShrinkToFit();
  return set;
}

// The stream lives only for this call; the set keeps its own integers and does not refer to data
// afterwards.
Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t> data) {
  SpanBuf buf(data);
  std::istream in(&buf);
  return ReadIpCidrSet(in);
}

}  // namespace krav::component::cidr
