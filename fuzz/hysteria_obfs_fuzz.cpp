// Random bytes as Hysteria (version 1) datagrams off the wire through XPlus
// and WeChat-video: no crash, nothing handed up longer than the buffer;
// our own datagrams through both back unchanged.
#include "fuzz_check.hpp"
#include "transport/hysteria/obfs.hpp"

#include <span>
#include <vector>

namespace hysteria_obfs_fuzz {

using namespace krav::transport::hysteria;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto x = std::make_shared<XPlusObfuscator>("fuzz");
  std::vector<uint8_t> out(size + 32);
  size_t n = x->Deobfuscate(in, out);
  FUZZ_CHECK(n == (size > 16 ? size - 16 : 0));

  auto wechat = NewWeChatPacketObfs(x, 1);
  n = wechat->Decode(in, krav::AddrPort{}, out);
  FUZZ_CHECK(n == (size > 13 + 16 ? size - 29 : 0));
  auto copying = NewWeChatPacketObfs(nullptr, 1);
  n = copying->Decode(in, krav::AddrPort{}, std::span(out).first(size / 2));
  FUZZ_CHECK(n <= size / 2);

  std::vector<uint8_t> buf;
  std::vector<size_t> lens;
  for (auto& p : {NewXPlusPacketObfs(x), wechat, copying}) {
    p->Encode(in, buf, lens);
    FUZZ_CHECK(lens.size() == 1 && lens[0] == buf.size());
    n = p->Decode(buf, krav::AddrPort{}, out);
    if (size > 0) FUZZ_CHECK(n == size && std::equal(in.begin(), in.end(), out.begin()));
  }
  return 0;
}

}  // namespace hysteria_obfs_fuzz
