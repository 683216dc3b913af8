/*
 * Writes and reads the snappy framing format: a stream identifier, then chunks with a type, a
 * 24-bit length and a masked CRC-32C of the uncompressed data. The encoder cuts its input into
 * blocks and stores those that hardly shrink. The decoder takes input in pieces of any size, keeps
 * an incomplete chunk for the next call and appends a chunk's data to the output once its checksum
 * matches.
 */
#include "transport/kcptun/snappy_frame.hpp"

#include <snappy.h>

#include <array>
#include <cstring>

namespace krav::transport::kcptun {

namespace kcptun_snappy_frame {

constexpr uint8_t kStreamId[10] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> a{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      a[i] = c;
    }
    return a;
  }();
  return t;
}

// Low byte first: 65540 is written as 04 00 01.
void put24(std::vector<uint8_t>& out, size_t n) {
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n >> 16));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace kcptun_snappy_frame
using namespace kcptun_snappy_frame;

#if defined(__x86_64__)
// The processor's CRC-32C instruction, 8 bytes a step.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(std::span<const uint8_t> b) {
  uint64_t c = 0xffffffffu;
  size_t i = 0;
  // Whole 8-byte words first, then the rest byte by byte: 20 bytes take two long steps and four
  // short ones.
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, b.data() + i, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  uint32_t c32 = uint32_t(c);
  for (; i < b.size(); i++) c32 = __builtin_ia32_crc32qi(c32, b[i]);
  return c32 ^ 0xffffffffu;
}
#endif

uint32_t Crc32c(std::span<const uint8_t> b) {
#if defined(__x86_64__)
  // Asked once per process; the table below gives the same result on processors without the
  // instruction.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return crc32cHardware(b);
#endif
  const auto& t = crcTable();
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) c = t[(c ^ x) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint32_t MaskedCrc(std::span<const uint8_t> b) {
  uint32_t c = Crc32c(b);
  // Rotates right by 15 bits and adds the format's constant, wrapping at 32 bits.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// Pass first as true once per stream, since the decoder refuses data chunks before the identifier.
void SnappyFrameEncode(std::span<const uint8_t> data, bool first, std::vector<uint8_t>& out) {
  if (first) out.insert(out.end(), std::begin(kStreamId), std::end(kStreamId));
  std::string compressed;
  while (!data.empty()) {
    auto block = data.first(std::min(data.size(), kSnappyMaxBlock));
    data = data.subspan(block.size());
    uint32_t crc = MaskedCrc(block);
    snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &compressed);
    // Stored when compression saves less than an eighth, as the peer does.
    if (compressed.size() >= block.size() - block.size() / 8) {
      out.push_back(0x01);
      // The length field counts the four checksum bytes too.
      put24(out, block.size() + 4);
      put32(out, crc);
      out.insert(out.end(), block.begin(), block.end());
    } else {
      out.push_back(0x00);
      put24(out, compressed.size() + 4);
      put32(out, crc);
      out.insert(out.end(), compressed.begin(), compressed.end());
    }
  }
}

Status SnappyFrameDecoder::chunk(uint8_t type, std::span<const uint8_t> body, std::string& out) {
  if (type == 0xff) {
    if (body.size() != 6 || std::memcmp(body.data(), kStreamId + 4, 6) != 0)
      return Error::New("snappy: bad stream identifier");
    // The identifier may come again later in the stream and changes nothing then.
    header_ = true;
    return Status();
  }
  if (!header_) return Error::New("snappy: stream does not start with the stream identifier");
  if (type >= 0x80) return Status();  // skippable and padding
  if (type > 0x01) return errorf("snappy: unsupported chunk type {:#x}", type);
  if (body.size() < 4) return Error::New("snappy: chunk shorter than its checksum");
  uint32_t want = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
  auto payload = body.subspan(4);
  size_t start = out.size();
  if (type == 0x01) {
    if (payload.size() > kSnappyMaxBlock) return Error::New("snappy: stored chunk over 64 KiB");
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  } else {
    size_t n = 0;
    const char* p = reinterpret_cast<const char*>(payload.data());
    // The announced size is checked before out grows, so a corrupt chunk cannot ask for more than
    // one block of memory.
    if (!snappy::GetUncompressedLength(p, payload.size(), &n) || n > kSnappyMaxBlock)
      return Error::New("snappy: corrupt compressed chunk");
    out.resize(start + n);
    if (!snappy::RawUncompress(p, payload.size(), out.data() + start)) {
      out.resize(start);
      return Error::New("snappy: corrupt compressed chunk");
    }
  }
  auto got = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()) + start, out.size() - start);
  if (MaskedCrc(got) != want) {
    // Cuts off this chunk's bytes, while the output of earlier chunks stays.
    out.resize(start);
    return Error::New("snappy: checksum mismatch");
  }
  return Status();
}

Status SnappyFrameDecoder::Feed(std::span<const uint8_t> in, std::string& out) {
  // An error is final: after a bad chunk the position in the stream is lost, and each later call
  // returns the same error.
  if (err_) return err_;
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t pos = 0;
  while (pending_.size() - pos >= 4) {
    const uint8_t* h = pending_.data() + pos;
    size_t len = size_t(h[1]) | size_t(h[2]) << 8 | size_t(h[3]) << 16;
    // Skippable chunks, from type 0x80 up, are exempt from the limit but are still collected whole
    // before being skipped.
    if (len > kSnappyMaxChunk && h[0] < 0x80) {
      err_ = errorf("snappy: chunk of {} bytes exceeds {}", len, kSnappyMaxChunk);
      return err_;
    }
    // With a length of 100 and only 60 bytes of body here, the chunk stays in pending_, header
    // included, until more arrives.
    if (pending_.size() - pos - 4 < len) break;
    auto st = chunk(h[0], std::span<const uint8_t>(h + 4, len), out);
    if (!st.ok()) {
      err_ = st.error();
      return err_;
    }
    pos += 4 + len;
  }
  // Done once after the loop, since h points into pending_ and erasing per chunk would move the
  // remainder each time.
  pending_.erase(pending_.begin(), pending_.begin() + long(pos));
  return Status();
}

}  // namespace krav::transport::kcptun
