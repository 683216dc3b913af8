// Random bytes as a VLESS request (the server half's parser) and response
// head: each parses, asks for more, or fails; a complete request fits in
// the input; a request we encoded parses back to its destination.
#include "fuzz_check.hpp"
#include "transport/vless/codec.hpp"

#include <vector>

namespace vless_fuzz {

using namespace krav::transport::vless;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = ParseRequest(in);
  if (r.ok()) {
    if (r->need == 0)
      FUZZ_CHECK(r->request.size <= size);
    else
      FUZZ_CHECK(r->need > size);
  }
  auto resp = ParseResponse(in);
  if (resp.ok()) FUZZ_CHECK(resp->need == 0 ? size >= 2 : size < 2);

  Client c;
  c.addons = Addons{std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 100)), {}};
  DstAddr dst{false, kAtypDomainName, {}, 443, false};
  dst.Addr.push_back(uint8_t(std::min<size_t>(size, 255)));
  dst.Addr.insert(dst.Addr.end(), in.begin(), in.begin() + long(std::min<size_t>(size, 255)));
  auto req = EncodeRequest(c, dst, in);
  auto back = ParseRequest(req);
  FUZZ_CHECK(back.ok() && back->need == 0 && back->request.dst.Addr == dst.Addr && back->request.dst.Port == 443);
  FUZZ_CHECK(back->request.size + size == req.size());
  return 0;
}

}  // namespace vless_fuzz
