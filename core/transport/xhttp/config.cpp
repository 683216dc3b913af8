/*
 * Turns the textual settings into defaults and checked ranges, writes them onto outgoing requests,
 * and reads the ids back from incoming ones. FillStreamRequest and FillPacketRequest lead the
 * sending side: they replace the request's headers, pad, then place the ids, and the later steps
 * add to what the earlier ones left. PlaceSessionAndSeq and ExtractSessionAndSeq mirror each
 * other, so a change of placement, key or path order in one has to be made in the other. Range
 * texts are parsed again at each getter call, so a bad text shows up as an error there. The only
 * mutable state shared between calls is a random generator per thread.
 */
#include "transport/xhttp/config.hpp"

#include "transport/xhttp/browser.hpp"
#include "transport/xhttp/padding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>

namespace krav::transport::xhttp {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// strconv.Atoi's way: an optional sign, then decimal digits.
Result<int64_t> ParseInt(std::string_view s) {
  // The sign is cut off here because from_chars into an unsigned type takes none; a second sign,
  // as in "+-5", therefore fails as invalid syntax.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is checked before range: on overflow from_chars still moves p past the digits, so a
  // long number with trailing letters is reported as invalid syntax, not as out of range.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  // A negative number may be one larger in magnitude, which lets INT64_MIN through.
  if (ec == std::errc::result_out_of_range || v > uint64_t(INT64_MAX) + (neg ? 1 : 0))
    return errorf("strconv.Atoi: parsing \"{}\": value out of range", s);
  // Negating while still unsigned avoids signed overflow for INT64_MIN, whose magnitude does not
  // fit in int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::mt19937_64& Rng() {
  // One generator per thread, seeded on that thread's first draw, so draws need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Parses a setting or its default and puts the setting's name into the error. With nonZero only a
// Max of 0 is refused: "0" fails, while "0-5" passes and may still draw 0.
Result<Range> Normalized(std::string_view field, std::string_view def, std::string_view name, bool nonZero) {
  auto r = ParseRange(field, def);
  if (!r) return wrapf(r.error(), "invalid {}: {}", name, r.error());
  if (nonZero && r->Max == 0) return errorf("invalid {}: must be greater than zero", name);
  return r;
}

// A configured key wins over the defaults. Path placement gets an empty key, since Place and Read
// go by position there and ignore the key.
std::string DefaultKey(std::string_view placement, std::string_view key, const char* queryKey,
                       const char* headerKey) {
  if (!key.empty()) return std::string(key);
  if (placement == "query" || placement == "cookie") return queryKey;
  if (placement == "header") return headerKey;
  return {};
}

// Writes one value at its placement; an unknown placement leaves the request untouched. Path
// values are appended, so the order of calls fixes the order of segments: "/x/" with "abc" and
// then "7" becomes "/x/abc/7".
void Place(Request& r, std::string_view placement, std::string_view key, std::string_view value) {
  if (placement == "path") {
    if (r.URL.path.empty() || r.URL.path.back() != '/') r.URL.path += '/';
    r.URL.path += value;
    // The raw form would otherwise still describe the path as it was before the append.
    r.URL.rawPath.clear();
  } else if (placement == "query") {
    auto q = r.URL.QueryValues();
    // Removing the key first leaves a single value for it, even if the query already carried one.
    q.Del(key);
    q.values.emplace_back(std::string(key), std::string(value));
    r.URL.rawQuery = q.Encode();
  } else if (placement == "cookie") {
    AddCookie(r, key, value);
  } else if (placement == "header") {
    SetHeader(r.Header, key, std::string(value));
  }
}

// Counterpart of Place. A missing value and an unknown placement both give an empty string, so
// callers can't tell absent from empty.
std::string Read(const Request& r, std::string_view placement, std::string_view key,
                 const std::vector<std::string_view>& segments, size_t segment) {
  if (placement == "path") return segment < segments.size() ? std::string(segments[segment]) : std::string();
  if (placement == "query") return r.URL.QueryValues().Get(key);
  if (placement == "cookie") {
    if (key.empty()) return {};
    return Cookie(r, key).value_or("");
  }
  if (placement == "header") return GetHeader(r.Header, key);
  return {};
}

// Cuts the encoded payload into chunks whose lengths are draws from the range.
std::vector<std::string> Chunks(std::string_view data, int64_t chunkMin, int64_t chunkMax) {
  std::vector<std::string> out;
  // Encoding comes before cutting, so a cut can fall inside a group of four characters; the chunks
  // have to be joined in order before decoding. With a range of 3-3, 5 bytes encode to 7
  // characters and give chunks of 3, 3 and 1. Empty data gives no chunks.
  std::string enc = EncodeBase64URL(data);
  Range r{chunkMin, chunkMax};
  std::string_view rest = enc;
  while (!rest.empty()) {
    // At least one character is taken each time, as a draw of 0 would never shorten the rest and
    // the loop would not end.
    int64_t n = std::max<int64_t>(1, r.Rand());
    size_t take = std::min<size_t>(rest.size(), static_cast<size_t>(n));
    out.emplace_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  return out;
}

Status Pad(const Config& c, Request& r) {
  auto padding = c.GetNormalizedXPaddingBytes();
  if (!padding) return padding.error();
  // The URL is captured before the callers place session id and sequence, so the base handed to
  // the padding holds neither.
  std::string base = r.URL.String();
  if (c.XPaddingObfsMode) {
    ApplyXPaddingToRequest(r, static_cast<int>(padding->Rand()),
                           {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, base, c.XPaddingMethod});
  } else {
    ApplyXPaddingToRequest(r, static_cast<int>(padding->Rand()),
                           {"queryInHeader", "x_padding", "Referer", base, "repeat-x"});
  }
  return {};
}

// The position of a character is its 6-bit value. DecodeBase64URL spells out the same mapping as
// character ranges, so the two must change together.
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Upper-cases the first letter and each letter after a dash and lower-cases the rest: "x-API-key"
// becomes "X-Api-Key". Header is a case-sensitive map, so setting and looking up must both go
// through this to meet at the same entry.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    auto u = static_cast<unsigned char>(c);
    // Only tokens are canonicalised; anything else stays as given.
    if (u <= ' ' || u >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

int64_t Range::Rand() const {
  // uniform_int_distribution requires its lower bound not to exceed the upper, so a reversed range
  // built by hand also yields Min here.
  if (Min >= Max) return Min;
  return std::uniform_int_distribution<int64_t>(Min, Max)(Rng());
}

// Splits at each dash, so negative numbers can't be written: "-5" becomes an empty part and "5",
// and the empty part fails to parse. A successful result therefore has 0 <= Min <= Max. "30" gives
// 30-30 and "20 - 80" gives 20-80, while "80-20" and "1-2-3" end in the error at the bottom.
Result<Range> ParseRange(std::string_view text, std::string_view def) {
  std::string_view t = Trim(text);
  if (t.empty()) t = Trim(def);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto v = ParseInt(parts[0]);
    if (!v) return v.error();
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto lo = ParseInt(Trim(parts[0]));
    if (!lo) return lo.error();
    auto hi = ParseInt(Trim(parts[1]));
    if (!hi) return hi.error();
    if (*lo >= 0 && *hi >= *lo) return Range{*lo, *hi};
  }
  return errorf("invalid range: {}", text.empty() ? def : text);
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}

// A blank text or a Max of 0 selects the default for the data placement; for placements other than
// cookie and header that is the post size limit, whose own parse error may come back. Other ranges
// have both ends raised to at least 64: "10-100" becomes 64-100, and "10-20" becomes 64-64.
Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto byPlacement = [&]() -> Result<Range> {
    const std::string p = NormalizedUplinkDataPlacement();
    if (p == "cookie") return Range{2048, 3072};
    if (p == "header") return Range{3072, 4096};
    return GetNormalizedScMaxEachPostBytes();
  };
  if (Trim(UplinkChunkSize).empty()) return byPlacement();
  auto r = ParseRange(UplinkChunkSize, "");
  if (!r) return wrapf(r.error(), "invalid uplink-chunk-size: {}", r.error());
  if (r->Max == 0) return byPlacement();
  return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
}

std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }

// The result starts and ends with a slash: "x" becomes "/x/", and "/" stays as it is because its
// one character is both ends. ExtractSessionAndSeq relies on the closing slash, so that the first
// segment starts right after this prefix.
std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p += '/';
  return p;
}

std::string Config::NormalizedUplinkHTTPMethod() const { return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod; }
std::string Config::NormalizedSessionPlacement() const { return SessionPlacement.empty() ? "path" : SessionPlacement; }
std::string Config::NormalizedSessionKey() const {
  return DefaultKey(NormalizedSessionPlacement(), SessionKey, "x_session", "X-Session");
}
std::string Config::NormalizedSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
std::string Config::NormalizedSeqKey() const { return DefaultKey(NormalizedSeqPlacement(), SeqKey, "x_seq", "X-Seq"); }
std::string Config::NormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

Header Config::GetRequestHeader() const {
  Header h;
  // Two configured names that differ only in case meet in one entry, and the later in map order
  // wins: with "X-A" and "x-a" that is the value of "x-a".
  for (const auto& [k, v] : Headers) h[CanonicalHeaderKey(k)] = {v};
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

// Chunks are numbered from 0 in the header name, so a key "x-data" gives "X-Data-0", "X-Data-1"
// and so on. The map sorts names as text, with "-10" before "-2", so the order of the chunks has
// to be taken from the number.
Header Config::GetRequestHeaderWithPayload(std::string_view data, int64_t chunkMin, int64_t chunkMax) const {
  Header h = GetRequestHeader();
  auto chunks = Chunks(data, chunkMin, chunkMax);
  for (size_t i = 0; i < chunks.size(); ++i)
    h[CanonicalHeaderKey(UplinkDataKey + "-" + std::to_string(i))] = {chunks[i]};
  return h;
}

std::vector<std::pair<std::string, std::string>> Config::GetRequestCookiesWithPayload(std::string_view data,
                                                                                      int64_t chunkMin,
                                                                                      int64_t chunkMax) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto chunks = Chunks(data, chunkMin, chunkMax);
  for (size_t i = 0; i < chunks.size(); ++i) out.emplace_back(UplinkDataKey + "_" + std::to_string(i), chunks[i]);
  return out;
}

// Replaces whatever values the name had; it does not append.
void SetHeader(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string GetHeader(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

// A header that is present with an empty first value counts as absent.
bool HasHeaderValue(const Header& h, std::string_view name) { return !GetHeader(h, name).empty(); }

// Pairs are joined into the first "Cookie" value, as in "a=1; b=2", so a configured Cookie header
// is kept and extended.
void AddCookie(Request& r, std::string_view name, std::string_view value) {
  auto& v = r.Header["Cookie"];
  std::string pair = std::string(name) + "=" + std::string(value);
  if (v.empty()) v.push_back(std::move(pair));
  else v.front() += "; " + pair;
}

std::optional<std::string> Cookie(const Request& r, std::string_view name) {
  auto it = r.Header.find("Cookie");
  if (it == r.Header.end()) return std::nullopt;
  for (const auto& line : it->second) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // The rest moves on before the checks below, so a skipped part can't stall the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Only the first "=" splits name from value, so a value may contain more of them; a part
      // without one is skipped.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view val = Trim(part.substr(eq + 1));
      // One pair of surrounding quotes is dropped; the length check keeps a lone quote from being
      // taken as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

url::URL BaseURL(const Config& c) {
  url::URL u;
  u.scheme = "https";
  u.host = c.Host;
  u.path = c.NormalizedPath();
  return u;
}

// The session goes first: when both are in the path, ExtractSessionAndSeq expects it in segment 0
// and the sequence in segment 1.
void PlaceSessionAndSeq(const Config& c, Request& r, std::string_view session, std::string_view seq) {
  if (!session.empty()) Place(r, c.NormalizedSessionPlacement(), c.NormalizedSessionKey(), session);
  if (!seq.empty()) Place(r, c.NormalizedSeqPlacement(), c.NormalizedSeqKey(), seq);
}

SessionSeq ExtractSessionAndSeq(const Config& c, const Request& r, std::string_view path) {
  const std::string sp = c.NormalizedSessionPlacement(), qp = c.NormalizedSeqPlacement();
  std::vector<std::string_view> segments;
  if (sp == "path" || qp == "path") {
    std::string_view rest = r.URL.path;
    // Only the length of path is used, so the caller must pass the prefix the request really has.
    // For "/x/" and "/x/abc/7" the rest is "abc/7", split into "abc" and "7". A request path
    // shorter than the prefix leaves one empty segment and so an empty id.
    rest = rest.size() >= path.size() ? rest.substr(path.size()) : std::string_view();
    size_t start = 0;
    for (;;) {
      size_t slash = rest.find('/', start);
      segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  SessionSeq out;
  out.Session = Read(r, sp, c.NormalizedSessionKey(), segments, 0);
  // If the session travels elsewhere, the sequence is the first path segment instead of the
  // second.
  out.Seq = Read(r, qp, c.NormalizedSeqKey(), segments, sp == "path" ? 1 : 0);
  return out;
}

Status FillStreamRequest(const Config& c, Request& r, std::string_view session) {
  // This assignment replaces the whole header map, so it has to come before padding, ids and
  // content type, which may all write headers.
  r.Header = c.GetRequestHeader();
  if (auto st = Pad(c, r); !st.ok()) return st;
  PlaceSessionAndSeq(c, r, session, "");
  // Set last, so it overrides a configured Content-Type.
  if (r.StreamBody && !c.NoGRPCHeader) SetHeader(r.Header, "Content-Type", "application/grpc");
  return {};
}

// Puts the payload into cookies or headers if so configured, otherwise into the body, which takes
// a copy. On an error the request may already be partly filled and should not be sent.
Status FillPacketRequest(const Config& c, Request& r, std::string_view session, std::string_view seq,
                         std::string_view payload) {
  const std::string placement = c.NormalizedUplinkDataPlacement();
  r.StreamBody = false;
  if (placement == "cookie" || placement == "header") {
    auto chunk = c.GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    // The payload travels outside the body here, so a body left from earlier use is removed and
    // the length is an explicit 0.
    r.Body.reset();
    r.ContentLength = 0;
    if (placement == "cookie") {
      // Headers are assigned before the cookies are added, because AddCookie writes into this same
      // map.
      r.Header = c.GetRequestHeader();
      for (auto& [k, v] : c.GetRequestCookiesWithPayload(payload, chunk->Min, chunk->Max)) AddCookie(r, k, v);
    } else {
      r.Header = c.GetRequestHeaderWithPayload(payload, chunk->Min, chunk->Max);
    }
  } else {
    r.Header = c.GetRequestHeader();
    r.Body = std::string(payload);
    r.ContentLength = static_cast<int64_t>(payload.size());
  }
  if (auto st = Pad(c, r); !st.ok()) return st;
  PlaceSessionAndSeq(c, r, session, seq);
  return {};
}

void WriteResponseHeader(const Config& c, Header& response, std::string_view method, const Header& request) {
  std::string origin = GetHeader(request, "Origin");
  // The caller's origin is echoed where there is one, because browsers reject "*" on requests with
  // credentials, which the cookie placements below call for.
  SetHeader(response, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (c.NormalizedSessionPlacement() == "cookie" || c.NormalizedSeqPlacement() == "cookie" ||
      c.XPaddingPlacement == "cookie" || c.NormalizedUplinkDataPlacement() == "cookie")
    SetHeader(response, "Access-Control-Allow-Credentials", "true");
  // A preflight asks which method and headers it may use; the answer repeats what was asked, or
  // "*" if nothing was named.
  if (method == "OPTIONS") {
    std::string m = GetHeader(request, "Access-Control-Request-Method");
    std::string h = GetHeader(request, "Access-Control-Request-Headers");
    SetHeader(response, "Access-Control-Allow-Methods", m.empty() ? "*" : m);
    SetHeader(response, "Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

std::string EncodeBase64URL(std::string_view data) {
  std::string out;
  // The exact output length, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64URL[(v >> s) & 63];
  }
  // One or two bytes remain, and the missing low bits are zero. The single byte 0x41 splits into
  // 16 and 16 and gives "QQ", with no "=" added.
  if (size_t rest = data.size() - i; rest) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kB64URL[(v >> 18) & 63];
    out += kB64URL[(v >> 12) & 63];
    if (rest == 2) out += kB64URL[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // One character beyond a multiple of four carries just 6 bits, too few for a byte, so no
  // encoding has that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    else return std::nullopt;
    // Old bits are shifted out of the top of acc; that does no harm, as only the newest bits,
    // fewer than 16, are read. For "QQ" 12 bits are gathered, the upper 8 give 0x41, and the last
    // 4 are dropped as filler.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace krav::transport::xhttp
