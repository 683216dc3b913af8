/*
 * Finds and checks byte patterns in buffers the caller owns, keeping no state between calls. The
 * tag functions build on one another: the three-argument form joins key and client id and hands
 * them to the two-argument form, which CheckTicketAnswer also uses. Streaming callers pass their
 * gathered bytes again as more arrive.
 */
#include "transport/ssr/obfs_wire.hpp"

#include "transport/ssr/tools.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace krav::transport::ssr::obfs {

size_t AnswerHeadEnd(std::span<const uint8_t> b, size_t from) {
  static constexpr std::string_view end = "\r\n\r\n";
  // Steps back three bytes because the terminator can straddle two reads: with 10 bytes seen,
  // ending CR LF CR, and LF arriving at offset 10, the search starts at 7 and returns 11.
  from = from >= 3 ? from - 3 : 0;
  if (from >= b.size()) return std::string::npos;
  auto it = std::search(b.begin() + long(from), b.end(), end.begin(), end.end());
  return it == b.end() ? std::string::npos : size_t(it - b.begin()) + 4;
}

std::array<uint8_t, 10> TicketTag(std::span<const uint8_t> tagKey, std::span<const uint8_t> m) {
  auto full = tools::HmacSHA1(tagKey, m);
  std::array<uint8_t, 10> out;
  std::memcpy(out.data(), full.data(), 10);
  return out;
}

std::array<uint8_t, 10> TicketTag(std::span<const uint8_t> key, std::span<const uint8_t> clientID,
                                  std::span<const uint8_t> m) {
  std::vector<uint8_t> k(key.begin(), key.end());
  k.insert(k.end(), clientID.begin(), clientID.end());
  return TicketTag(std::span<const uint8_t>(k), m);
}

Status CheckTicketAnswer(std::span<const uint8_t> tagKey, std::span<const uint8_t> chunk) {
  // Must come first: the fixed offsets below, and size minus 10, rely on it.
  if (chunk.size() < 76) return Error::New("tls1.2_ticket_auth too short data");
  auto first = TicketTag(tagKey, chunk.subspan(11, 22));
  auto last = TicketTag(tagKey, chunk.first(chunk.size() - 10));
  // Both compared in full, in constant time.
  bool ok1 = CRYPTO_memcmp(first.data(), chunk.data() + 33, 10) == 0;
  bool ok2 = CRYPTO_memcmp(last.data(), chunk.data() + chunk.size() - 10, 10) == 0;
  if (!ok1 || !ok2) return Error::New("tls1.2_ticket_auth hmac verifying failed");
  return Status();
}

Status ReadTicketRecords(std::vector<uint8_t>& under, std::vector<uint8_t>& decoded) {
  size_t off = 0;
  // Six bytes are a five-byte header and at least one payload byte.
  while (under.size() - off >= 6) {
    const uint8_t* p = under.data() + off;
    if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
      under.clear();
      return Error::New("tls1.2_ticket_auth incorrect magic number");
    }
    size_t len = size_t(p[3]) << 8 | p[4];
    // A partial record stays in under for the next call. Length bytes 01 02 mean 258, so 263 bytes
    // must be there.
    if (under.size() - off < 5 + len) break;
    decoded.insert(decoded.end(), p + 5, p + 5 + len);
    off += 5 + len;
  }
  under.erase(under.begin(), under.begin() + long(off));
  return Status();
}

}  // namespace krav::transport::ssr::obfs
