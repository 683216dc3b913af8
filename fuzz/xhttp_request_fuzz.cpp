// Random bytes as what a client sent an XHTTP server: the first line the
// request target, the rest header lines. Reading session and sequence under
// every placement, finding the padding and decoding uplink chunks never
// crash; a request shaped by our own client reads back what it placed.
#include "fuzz_check.hpp"
#include "transport/xhttp/config.hpp"
#include "transport/xhttp/padding.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xhttp_request_fuzz {

namespace {

using namespace krav::transport::xhttp;

const char* const kPlacements[] = {"path", "query", "cookie", "header", "other"};

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request r;
  size_t nl = in.find('\n');
  auto u = krav::url::ParseURL(in.substr(0, nl));
  if (u) r.URL = *u;
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.Header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(line.substr(colon + 1));
  }
  const uint8_t sel = size ? data[0] : 0;
  Config c;
  c.Path = "/p";
  c.SessionPlacement = kPlacements[sel % 5];
  c.SeqPlacement = kPlacements[(sel / 5) % 5];
  c.XPaddingObfsMode = sel & 0x80;
  c.XPaddingKey = "pad";
  c.XPaddingHeader = "X-Pad";
  c.XPaddingPlacement = kPlacements[(sel / 25) % 5];
  (void)ExtractSessionAndSeq(c, r, c.NormalizedPath());
  std::string pad = ExtractXPaddingFromRequest(c, r, c.XPaddingObfsMode);
  (void)IsPaddingValid(c, pad, 100, 1000, sel & 1 ? "tokenish" : "");

  // The chunk decoder: whatever decodes encodes back to a text that decodes alike.
  std::string joined;
  for (int i = 0;; ++i) {
    auto it = r.Header.find(CanonicalHeaderKey("d-" + std::to_string(i)));
    if (it == r.Header.end() || it->second.empty() || it->second[0].empty()) break;
    joined += it->second[0];
  }
  if (auto dec = DecodeBase64URL(joined)) {
    auto again = DecodeBase64URL(EncodeBase64URL(*dec));
    FUZZ_CHECK(again && *again == *dec);
  }

  // Our own shaping reads back.
  std::string session(in.substr(0, std::min<size_t>(size, 8)));
  for (char& ch : session) ch = "0123456789abcdef"[static_cast<uint8_t>(ch) % 16];
  if (!session.empty()) {
    Config k = c;
    k.Host = "example.com";
    k.UplinkDataPlacement = sel & 2 ? "header" : "body";
    k.UplinkDataKey = "d";
    Request req;
    req.URL = BaseURL(k);
    FUZZ_CHECK(FillPacketRequest(k, req, session, "7", in).ok());
    if (k.NormalizedSessionPlacement() != "other" && k.NormalizedSeqPlacement() != "other") {
      auto got = ExtractSessionAndSeq(k, req, k.NormalizedPath());
      FUZZ_CHECK(got.Session == session && got.Seq == "7");
    }
  }
  return 0;
}

}  // namespace xhttp_request_fuzz
