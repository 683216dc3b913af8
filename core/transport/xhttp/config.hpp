// The XHTTP settings both ends share, the range texts of its limits, and the
// shaping of each request: headers, padding, session id, sequence number and
// packet-up data; on the server, reading session id and sequence back and
// the cross-origin answer.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::xhttp {

// Names in canonical form ("User-Agent") unless set exactly; values in order.
using Header = std::map<std::string, std::vector<std::string>>;
std::string CanonicalHeaderKey(std::string_view name);

// Min..Max; a draw is Min when both are equal, else uniform in [Min, Max].
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Rand() const;
  bool operator==(const Range&) const = default;
};

// A number, or two numbers joined by "-"; blank text parses def instead.
Result<Range> ParseRange(std::string_view text, std::string_view def);

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<xhttp::ReuseConfig> ReuseConfig;
  std::shared_ptr<Config> DownloadConfig;

  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  std::string NormalizedMode() const;
  std::string NormalizedPath() const;
  std::string NormalizedUplinkHTTPMethod() const;
  std::string NormalizedSessionPlacement() const;
  std::string NormalizedSessionKey() const;
  std::string NormalizedSeqPlacement() const;
  std::string NormalizedSeqKey() const;
  std::string NormalizedUplinkDataPlacement() const;

  // Configured headers in canonical form, then the browser imitation.
  Header GetRequestHeader() const;
  // The packet-up data as headers (on top of GetRequestHeader) or cookies.
  Header GetRequestHeaderWithPayload(std::string_view data, int64_t chunkMin, int64_t chunkMax) const;
  std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(std::string_view data,
                                                                                int64_t chunkMin,
                                                                                int64_t chunkMax) const;
};

// One HTTP request as the XHTTP layers see it, on either end. Cookies travel
// in the "Cookie" header.
struct Request {
  std::string Method;
  url::URL URL;
  std::string Host;
  xhttp::Header Header;
  // A packet post's payload; stream requests pipe their body instead.
  std::optional<std::string> Body;
  bool StreamBody = false;  // the body is the connection's upload pipe
  int64_t ContentLength = -1;
  // Called by the transport once a connection carries the request.
  std::function<void(AddrPtr local, AddrPtr remote)> GotConn;
};

// Header set helpers on canonical names.
void SetHeader(Header& h, std::string_view name, std::string value);
std::string GetHeader(const Header& h, std::string_view name);
bool HasHeaderValue(const Header& h, std::string_view name);
void AddCookie(Request& r, std::string_view name, std::string_view value);
// The first cookie of that name in the request's "Cookie" headers.
std::optional<std::string> Cookie(const Request& r, std::string_view name);

// The base URL of a configuration: https, Host, normalised path.
url::URL BaseURL(const Config& c);

// Session id, then sequence text, each by its placement (empty: not placed).
void PlaceSessionAndSeq(const Config& c, Request& r, std::string_view session, std::string_view seq);
struct SessionSeq {
  std::string Session;
  std::string Seq;
};
// Reads both back from a request, given the normalised path.
SessionSeq ExtractSessionAndSeq(const Config& c, const Request& r, std::string_view path);

// Padding (from the configuration's range), then the session id; the
// "application/grpc" content type for a stream body unless turned off.
Status FillStreamRequest(const Config& c, Request& r, std::string_view session);
Status FillPacketRequest(const Config& c, Request& r, std::string_view session, std::string_view seq,
                         std::string_view payload);

// The cross-origin answer headers.
void WriteResponseHeader(const Config& c, Header& response, std::string_view method, const Header& request);

// Base64 URL-safe without padding, both ways.
std::string EncodeBase64URL(std::string_view data);
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace krav::transport::xhttp
