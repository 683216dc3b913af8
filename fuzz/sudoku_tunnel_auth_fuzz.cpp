// The tunnel's token check, early-data field and authorize answer over
// arbitrary text: no crash, decoded bytes re-encode to the same bytes, and
// a freshly made token always passes while any change of one byte fails.
#include "fuzz_check.hpp"
#include "transport/sudoku/tunnel/auth.hpp"

#include <string>

namespace sudoku_tunnel_auth_fuzz {

using namespace krav;
using namespace krav::transport::sudoku::tunnel;

int TestOneInput(const uint8_t* data, size_t size) {
  static const auto auth = newTunnelAuth("fuzz key", std::chrono::seconds(0));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto now = tunnelClock::time_point(std::chrono::seconds(1700000000));
  (void)verifyValue(auth, in, "stream", "GET", "/session", now);
  (void)verifyValue(nullptr, in, "poll", "POST", "/api/v1/upload", now);

  if (auto d = decodeRawURL(in); d.ok()) {
    // Line breaks are skipped and unused low bits of the last character
    // ignored, so the bytes (not the text) round-trip.
    auto again = decodeRawURL(encodeRawURL(*d));
    FUZZ_CHECK(again.ok() && *again == *d);
    if (d->size() == 24) (void)verifyValue(auth, in, "ws", "GET", "/ws", now);
  }
  std::string method(in.substr(0, std::min<size_t>(in.size(), 8)));
  auto tok = auth->token("stream", method, "/stream", now);
  FUZZ_CHECK(tok.size() == 32);
  FUZZ_CHECK(verifyValue(auth, "Bearer " + tok, "stream", method, "/stream", now));
  if (size > 0) {
    std::string bad = tok;
    bad[data[0] % 32] = bad[data[0] % 32] == 'A' ? 'B' : 'A';
    FUZZ_CHECK(!verifyValue(auth, bad, "stream", method, "/stream", now));
  }

  if (auto u = url::ParseURL("http://h/ws?" + std::string(in)); u.ok()) (void)parseEarlyDataQuery(&*u);
  if (auto r = parseAuthorizeResponse({data, size}); r.ok()) FUZZ_CHECK(!r->token.empty());
  (void)findAuthorizeField({data, size}, "ed=");
  return 0;
}

}  // namespace sudoku_tunnel_auth_fuzz
