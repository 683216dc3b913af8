// Random bytes as TrustTunnel reads them: the first byte picks the reader.
// A body of server frames (client side) or client frames (server side),
// read frame after frame; a Proxy-Authorization value, whose credentials
// encode and read back the same; the 16-byte address form, which writes
// back to the bytes it was read from; an HTTP/1.1 request head, which
// never takes more bytes than it was given.
#include "fuzz_check.hpp"
#include "transport/trusttunnel/http1.hpp"
#include "transport/trusttunnel/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trusttunnel_wire_fuzz {

using namespace krav::transport::trusttunnel;

namespace {

void asBody(std::span<const uint8_t> b, bool fromServer) {
  while (!b.empty()) {
    auto f = fromServer ? DecodeServerFrame(b) : DecodeClientFrame(b);
    if (!f.ok()) {
      FUZZ_CHECK(f.error().Message().starts_with("invalid udp length: "));
      return;
    }
    if (f->need > 0) return;
    FUZZ_CHECK(f->size >= (fromServer ? kServerHead : kClientFixedHead));
    FUZZ_CHECK(f->size <= b.size());
    FUZZ_CHECK(f->payload.data() + f->payload.size() == b.data() + f->size);
    FUZZ_CHECK(f->addr.IsValid());
    b = b.subspan(f->size);
  }
}

void asAuthorization(std::span<const uint8_t> b) {
  std::string_view value(reinterpret_cast<const char*>(b.data()), b.size());
  BasicAuth a = parseBasicAuth(value);
  if (!a.ok) {
    FUZZ_CHECK(a.user.empty() && a.password.empty());
    return;
  }
  FUZZ_CHECK(a.user.find(':') == std::string::npos);
  BasicAuth again = parseBasicAuth(BasicAuthValue(a.user, a.password));
  FUZZ_CHECK(again.ok && again.user == a.user && again.password == a.password);
}

void asAddress(std::span<const uint8_t> b) {
  if (b.size() < 16) return;
  auto bytes = b.first<16>();
  krav::IpAddr ip = parse16BytesIP(bytes);
  FUZZ_CHECK(ip.IsValid());
  auto back = buildPaddingIP(ip);
  FUZZ_CHECK(std::equal(back.begin(), back.end(), bytes.begin()));
}

void asHttp1Head(std::span<const uint8_t> b) {
  auto h = ParseHttp1Head(b);
  if (!h.ok() || !*h) return;
  FUZZ_CHECK((*h)->size > 0 && (*h)->size <= b.size());
  (void)AuthorityOf(**h);
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> b(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: asBody(b, true); break;
    case 1: asBody(b, false); break;
    case 2: asAuthorization(b); break;
    case 3: asAddress(b); break;
    default: asHttp1Head(b); break;
  }
  return 0;
}

}  // namespace trusttunnel_wire_fuzz
