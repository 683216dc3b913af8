// Random bytes as what a proxy client sends (request head, header handling,
// body decoding) and as what an upstream answers.
#include "listener/http/request.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace http_request_fuzz {

using namespace krav::listener::http;

namespace {

// Feeds the body in small pieces into a small buffer, as a slow peer would.
template <class Parser>
void DrainBody(Parser& parser, std::string_view rest) {
  // Seven bytes of room make a longer decoded body come out over several calls, so steps that
  // produce output without consuming input count as progress too.
  std::vector<uint8_t> out(7);
  size_t offered = rest.empty() ? 0 : 1;
  // The cap bounds the work per input, so a long body may be left partly read.
  for (int rounds = 0; rounds < 4096 && !parser.Done(); ++rounds) {
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(rest.data()), offered);
    auto step = parser.ParseBody(in, out);
    if (!step) return;
    rest.remove_prefix(step->consumed);
    offered -= step->consumed;
    // The window widens only when a step neither consumes nor produces. With 10 bytes left and 1
    // offered, an idle step raises the offer to 4; once all remaining bytes are on offer, an idle
    // step ends the feed.
    if (step->consumed == 0 && step->produced == 0) {
      if (offered == rest.size()) return;
      offered = std::min(rest.size(), offered + 3);
    }
  }
}

void FeedRequest(std::string_view in) {
  size_t scanned = 0;
  // Half the input goes first, and `scanned` carries over into the search of the whole, as when a
  // head arrives in two reads. Only the second result is used.
  auto end = FindHeadEnd(in.substr(0, in.size() / 2), scanned);
  end = FindHeadEnd(in, scanned);
  if (!end) return;
  RequestParser parser;
  auto req = parser.ParseHead(in.substr(0, *end));
  if (!req) return;
  (void)wantsKeepAlive(*req);
  (void)isUpgradeRequest(*req);
  if (auto creds = ProxyCredentials(req->Header)) (void)creds->ok();
  // The copy lets both header removals start from the request as parsed.
  Request upgrade = *req;
  removeProxyHeaders(upgrade.Header);
  removeExtraHTTPHostPort(upgrade);
  (void)WriteRequestHead(upgrade);
  removeHopByHopHeaders(req->Header);
  removeExtraHTTPHostPort(*req);
  (void)DialAddress(req->URL);
  (void)WriteRequestHead(*req);
  Response resp = responseWith(407, *req);
  resp.Header.Set("Proxy-Authenticate", "Basic");
  (void)WriteResponseHead(resp);
  // The parser that read the head must also take the body, which starts at `*end`.
  DrainBody(parser, in.substr(*end));
}

void FeedResponse(std::string_view in, bool head) {
  ResponseParser parser(head);
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  auto n = parser.PutHead(all);
  if (!n || !parser.HeadDone()) return;
  Response resp = parser.Head();
  removeHopByHopHeaders(resp.Header);
  (void)WriteResponseHead(resp);
  DrainBody(parser, in.substr(*n));
  (void)parser.PutEof();
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FeedRequest(in);
  // Size parity picks the `head` flag: 10 bytes give true, 11 false.
  FeedResponse(in, size % 2 == 0);
  (void)SplitHostPort(in.substr(0, 300));
  (void)ParseRequestURL(size % 3 == 0 ? "CONNECT" : "GET", in.substr(0, 300));
  (void)DecodeBase64(in.substr(0, 300));
  return 0;
}

}  // namespace http_request_fuzz
