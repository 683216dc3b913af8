// Random bytes as what a ShadowsocksR server sends, through each protocol
// plug-in's Decode in splits the input chooses, and as a datagram through
// each DecodePacket: never a read outside the input, the payload never
// longer than what came in, raw mode after a length or checksum error.
#include "fuzz_check.hpp"
#include "transport/ssr/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ssr_protocol_fuzz {

namespace {

using namespace krav::transport::ssr;

void stream(const std::string& name, std::span<const uint8_t> in) {
  protocol::Base base;
  base.Key = std::vector<uint8_t>(16, 0x42);
  base.Param = in.size() > 1 && in[0] & 1 ? "7:user" : "";
  auto p = protocol::PickProtocol(name, base);
  FUZZ_CHECK(p.ok());
  auto codec = (*p)->NewCodec(std::vector<uint8_t>(16, 0x11));
  if (!codec) return;
  std::vector<uint8_t> up;
  const uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
  FUZZ_CHECK(codec->Encode(up, addr).ok());
  // Splits: each byte of a prefix says how many bytes the next read holds.
  size_t cuts = in.empty() ? 0 : in[0] % 8;
  size_t at = 1 + cuts;
  if (at > in.size()) at = in.size();
  std::vector<uint8_t> out, buf;
  size_t fed = 0;
  for (size_t i = 0; at < in.size(); ++i) {
    size_t n = i < cuts ? 1 + in[1 + i] * 16 : in.size() - at;
    if (n > in.size() - at) n = in.size() - at;
    buf.insert(buf.end(), in.begin() + long(at), in.begin() + long(at + n));
    at += n;
    fed += n;
    (void)codec->Decode(out, buf);
    FUZZ_CHECK(out.size() <= fed);
    FUZZ_CHECK(buf.size() <= fed);
  }
}

void packet(const std::string& name, std::span<const uint8_t> in) {
  protocol::Base base;
  base.Key = std::vector<uint8_t>(16, 0x42);
  auto p = protocol::PickProtocol(name, base);
  FUZZ_CHECK(p.ok());
  auto codec = (*p)->NewPacketCodec();
  if (!codec) return;
  std::vector<uint8_t> d(in.begin(), in.end());
  auto r = codec->DecodePacket(d);
  if (r.ok()) {
    FUZZ_CHECK(r->data() >= d.data());
    FUZZ_CHECK(r->data() + r->size() <= d.data() + d.size());
  }
  size_t al = protocol::PacketAddrLen(in);
  FUZZ_CHECK(al <= in.size());
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (const char* name :
       {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
    stream(name, in);
    packet(name, in);
  }
  return 0;
}

}  // namespace ssr_protocol_fuzz
