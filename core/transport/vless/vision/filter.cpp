/*
 * Frames and cuts the bytes of a Vision stream and watches its first chunks for a TLS handshake.
 * ReshapeLengths gives piece sizes small enough for EncodeFrame to wrap, with PaddingLength
 * choosing the filler, and ParseFrameHead reads the same five-byte head back. FilterTLS carries
 * its findings from chunk to chunk in the caller's FilterState, so chunks must be passed in stream
 * order. Once its packet budget reaches zero, that state no longer changes.
 */
#include "transport/vless/vision/filter.hpp"

#include "common/log/log.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vless::vision {

namespace {

constexpr uint8_t kServerHelloStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHelloStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

// First position of pattern in b, or -1.
template <size_t N>
long Find(std::span<const uint8_t> b, const uint8_t (&pattern)[N]) {
  auto it = std::search(b.begin(), b.end(), pattern, pattern + N);
  return it == b.end() ? -1 : long(it - b.begin());
}

template <size_t N>
long FindLast(std::span<const uint8_t> b, const uint8_t (&pattern)[N]) {
  auto it = std::find_end(b.begin(), b.end(), pattern, pattern + N);
  return it == b.end() ? -1 : long(it - b.begin());
}

// The caller must make sure that at + 1 is inside b; there is no check.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

}  // namespace

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

FrameHead ParseFrameHead(std::span<const uint8_t, kFrameHead> b) {
  return FrameHead{b[0], Be16(b, 1), Be16(b, 3)};
}

uint16_t PaddingLength(size_t n, bool longPadding, const std::function<uint32_t(uint32_t)>& rnd) {
  if (n >= kLongPaddingBase) return 0;
  // Content of 100 bytes with a draw of 250 gets 250 + 900 - 100 = 1050 bytes of padding, 1150
  // together. The early return above keeps the subtraction from going below zero.
  if (longPadding) return uint16_t(rnd(500) + kLongPaddingBase - n);
  return uint16_t(rnd(256));
}

std::vector<uint8_t> EncodeFrame(const std::array<uint8_t, 16>* uuid, uint8_t command,
                                 std::span<const uint8_t> content, uint16_t padding) {
  std::vector<uint8_t> out;
  out.reserve((uuid ? 16 : 0) + kFrameHead + content.size() + padding);
  if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
  out.push_back(command);
  // Both lengths are 16-bit big-endian, so content must not exceed 65535 bytes; pieces from
  // ReshapeLengths are at most 8170, which with the UUID and head makes 8191.
  out.push_back(uint8_t(content.size() >> 8));
  out.push_back(uint8_t(content.size()));
  out.push_back(uint8_t(padding >> 8));
  out.push_back(uint8_t(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding, 0);
  return out;
}

std::vector<size_t> ReshapeLengths(std::span<const uint8_t> data) {
  std::vector<size_t> out;
  while (data.size() >= kPieceLimit) {
    // Only the first buffer's worth is searched, so that a later record
    // start never hides the earlier ones.
    long at = FindLast(data.first(std::min<size_t>(data.size(), 8192)), kApplicationDataStart);
    // A record start nearer than 21 bytes is not used, and with no usable one the cut is 4096:
    // 10000 bytes without a match become 4096 and 5904. The cut is never zero, so the loop always
    // advances.
    size_t cut = (at >= 21 && size_t(at) <= kPieceLimit) ? size_t(at) : 4096;
    // A start at exactly 8171 passes the test above, but would make a piece as long as the limit,
    // so it falls back to 4096 too.
    if (cut >= kPieceLimit) cut = 4096;
    out.push_back(cut);
    data = data.subspan(cut);
  }
  if (!data.empty()) out.push_back(data.size());
  return out;
}

void FilterTLS(FilterState& s, std::span<const uint8_t> b) {
  if (s.packetsToFilter <= 0) return;
  --s.packetsToFilter;
  long i = Find(b, kServerHelloStart);
  if (i < 0) {
    long j = Find(b, kClientHelloStart);
    // Byte 5 after the record start is the handshake type, where 1 is a ClientHello. It marks the
    // stream as TLS but does not end the watch, as the version is settled by the server's answer.
    if (j >= 0 && size_t(j) + 5 < b.size() && b[size_t(j) + 5] == 1) s.isTLS = true;
  } else if (size_t(i) + 5 < b.size() && i == 0) {
    s.isTLS = true;
    if (b[5] == 2) {
      // The record's length field plus its 5-byte header: a field of 122 gives 127 bytes to watch,
      // possibly over several chunks.
      s.remainingServerHello = uint16_t(Be16(b, size_t(i) + 3) + 5);
      s.isTLS12orAbove = true;
      if (b.size() - size_t(i) >= 79 && s.remainingServerHello > 78) {
        // The session id length sits at 43, after the record header (5), handshake header (4),
        // version (2) and random (32). The cipher suite follows the id: with a 32-byte id it is at
        // bytes 76 and 77, so 78 bytes must be present.
        size_t sid = b[size_t(i) + 43];
        if (b.size() >= size_t(i) + sid + 46) s.cipher = Be16(b, size_t(i) + sid + 44);
      }
    }
  }
  if (s.remainingServerHello > 0) {
    size_t start = size_t(std::max<long>(i, 0));
    // Limits the search to the server hello. With 127 bytes due and a chunk of 100, 27 remain, and
    // only the first 27 bytes of the next chunk are searched if no new start is found in it.
    size_t end = std::min<size_t>(b.size(), start + s.remainingServerHello);
    if (start > end) start = end;
    if (start + s.remainingServerHello > b.size())
      s.remainingServerHello = uint16_t(s.remainingServerHello - (end - start));
    else
      s.remainingServerHello = 0;
    if (Find(b.subspan(start, end - start), kTLS13SupportedVersions) >= 0) {
      auto name = CipherSuiteName(s.cipher);
      // A suite that was not read leaves cipher at 0, whose name is empty, so XTLS stays off;
      // 0x1305 has a name but is excluded explicitly.
      if (!name.empty() && s.cipher != 0x1305) s.enableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}，CipherSuite={}", b.size(), name);
      s.packetsToFilter = 0;
    } else if (s.remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", b.size());
      s.packetsToFilter = 0;
    } else {
      log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}",
                  b.size(), s.remainingServerHello);
    }
  }
  if (s.packetsToFilter == 0) log::Debugln("XTLS Vision stop filtering");
}

bool IsApplicationData(std::span<const uint8_t> b) {
  return b.size() >= 3 && std::memcmp(b.data(), kApplicationDataStart, 3) == 0;
}

}  // namespace krav::transport::vless::vision
