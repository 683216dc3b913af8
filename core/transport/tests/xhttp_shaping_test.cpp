// XHTTP's shared record and request shaping: ranges, paths, placements of
// session, sequence, uplink data and padding read back by the server's
// rules, the HPACK-sized tokenish padding, and the browser headers for fixed
// dates and draws.
#include "transport/xhttp/browser.hpp"
#include "transport/xhttp/config.hpp"
#include "transport/xhttp/padding.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <random>
#include <string>

namespace krav::transport::xhttp {
namespace {

using namespace std::chrono;

TEST(XhttpRange, Parse) {
  struct Case {
    const char* text;
    const char* def;
    int64_t min, max;
    const char* err;  // a prefix of the error, or null
  };
  // Blank or whitespace-only text falls back to the default, and a single number becomes both
  // ends. Since "-" is the separator, "-5" splits into an empty first part and fails as an empty
  // number instead of giving minus five.
  const Case cases[] = {
      {" 5 ", "", 5, 5, nullptr},
      {"10 - 20", "", 10, 20, nullptr},
      {"", "30", 30, 30, nullptr},
      {"  ", "100-1000", 100, 1000, nullptr},
      {"20-10", "", 0, 0, "invalid range: 20-10"},
      {"1-2-3", "", 0, 0, "invalid range: 1-2-3"},
      {"-5", "", 0, 0, "strconv.Atoi: parsing \"\""},
      {"", "", 0, 0, "strconv.Atoi"},
      {"x", "", 0, 0, "strconv.Atoi: parsing \"x\""},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.def);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.text;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It lets the table pin the stable part of a message and ignore the rest.
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << c.text << ": " << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, (Range{c.min, c.max})) << c.text;
    }
  }
}

// Unset options yield their built-in ranges, and a failing getter puts the option's name in front
// of the parser's message. A zero post size parses as a range but is refused afterwards, because
// it must be greater than zero.
TEST(XhttpRange, GettersAndChunkSize) {
  Config c;
  EXPECT_EQ(*c.GetNormalizedXPaddingBytes(), (Range{100, 1000}));
  EXPECT_EQ(*c.GetNormalizedScMaxEachPostBytes(), (Range{1000000, 1000000}));
  EXPECT_EQ(*c.GetNormalizedScStreamUpServerSecs(), (Range{20, 80}));
  c.ScMaxEachPostBytes = "0";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().error().Message(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  c.XPaddingBytes = "9-1";
  EXPECT_EQ(c.GetNormalizedXPaddingBytes().error().Message(), "invalid x-padding-bytes: invalid range: 9-1");

  struct Case {
    const char* placement;
    const char* chunk;
    Range want;
  };
  // An unset chunk size depends on the placement: 3072 to 4096 for headers, 2048 to 3072 for
  // cookies. For the body, "0" yields the post limit set below, 1000. Explicit ends under 64 are
  // raised to 64 one by one, so 10-100 becomes 64-100 and 10-20 becomes 64-64.
  const Case cases[] = {
      {"header", "", {3072, 4096}}, {"cookie", " ", {2048, 3072}}, {"header", "100", {100, 100}},
      {"body", "0", {1000, 1000}},  {"header", "10-100", {64, 100}}, {"header", "10-20", {64, 64}},
  };
  for (const auto& k : cases) {
    Config d;
    d.ScMaxEachPostBytes = "1000";
    d.UplinkDataPlacement = k.placement;
    d.UplinkChunkSize = k.chunk;
    EXPECT_EQ(*d.GetNormalizedUplinkChunkSize(), k.want) << k.placement << " " << k.chunk;
  }
}

TEST(XhttpConfig, NormalisedPathsAndKeys) {
  // The normalised path has a slash at both ends whichever of them the option already carries, so
  // a session or sequence can be appended directly.
  const std::pair<const char*, const char*> paths[] = {{"", "/"}, {"x", "/x/"}, {"/x/", "/x/"}, {"a/b", "/a/b/"}};
  for (auto [in, out] : paths) {
    Config c;
    c.Path = in;
    EXPECT_EQ(c.NormalizedPath(), out) << in;
  }
  Config c;
  // The default key follows the placement: the header style is X-Seq, while query and cookie share
  // the lower-case underscore form. A value carried in the path has no key, hence the empty
  // string.
  c.SessionPlacement = "query";
  c.SeqPlacement = "header";
  EXPECT_EQ(c.NormalizedSessionKey(), "x_session");
  EXPECT_EQ(c.NormalizedSeqKey(), "X-Seq");
  c.SessionPlacement = "cookie";
  c.SeqPlacement = "path";
  EXPECT_EQ(c.NormalizedSessionKey(), "x_session");
  EXPECT_EQ(c.NormalizedSeqKey(), "");
}

// A request as the server would see it: the client's URL and headers.
Request Received(const Request& sent) {
  // Only these four fields are copied. Client-side state such as StreamBody does not reach the
  // extraction, which must work from what the request itself carries.
  Request r;
  r.Method = sent.Method;
  r.URL = sent.URL;
  r.Header = sent.Header;
  r.Body = sent.Body;
  return r;
}

TEST(XhttpConfig, SessionAndSequencePlacementsRoundTrip) {
  struct Case {
    const char* session;
    const char* seq;
  };
  // Session and sequence may travel in different places, so mixed pairs are tried as well as equal
  // ones. The last case leaves both unset, which must behave like "path".
  const Case cases[] = {{"path", "path"},     {"query", "query"}, {"cookie", "cookie"}, {"header", "header"},
                        {"path", "query"},    {"query", "path"},  {"cookie", "path"},   {"header", "cookie"},
                        {"", ""}};
  for (const auto& k : cases) {
    Config c;
    c.Host = "example.com";
    c.Path = "/p";
    c.SessionPlacement = k.session;
    c.SeqPlacement = k.seq;
    Request r;
    r.Method = "POST";
    r.URL = BaseURL(c);
    // The client side writes session "S" and sequence "3" into the request, and the extraction
    // below has to find them from the same configuration. The two sides must change together or
    // these checks fail.
    ASSERT_TRUE(FillPacketRequest(c, r, "S", "3", "data").ok());
    auto got = ExtractSessionAndSeq(c, Received(r), c.NormalizedPath());
    EXPECT_EQ(got.Session, "S") << k.session << "/" << k.seq;
    EXPECT_EQ(got.Seq, "3") << k.session << "/" << k.seq;
    if (std::string(k.session).empty()) EXPECT_EQ(r.URL.path, "/p/S/3");
    // The Referer is the base URL: no session in it.
    EXPECT_EQ(GetHeader(r.Header, "Referer").rfind("https://example.com/p/?x_padding=X", 0), 0u);
  }
}

TEST(XhttpConfig, UplinkDataChunks) {
  Config c;
  c.UplinkDataKey = "d";
  // Ten bytes are 80 bits, which need 14 characters at 6 bits each without padding. Chunks of 4
  // therefore give 4, 4, 4 and 2, numbered from 0 under the canonical form of the key, and joining
  // them in that order restores the text.
  auto h = c.GetRequestHeaderWithPayload("0123456789", 4, 4);
  EXPECT_EQ(EncodeBase64URL("0123456789").size(), 14u);
  EXPECT_EQ(h["D-0"].front().size(), 4u);
  EXPECT_EQ(h["D-1"].front().size(), 4u);
  EXPECT_EQ(h["D-2"].front().size(), 4u);
  EXPECT_EQ(h["D-3"].front().size(), 2u);
  EXPECT_EQ(h.count("D-4"), 0u);
  EXPECT_EQ(h["D-0"][0] + h["D-1"][0] + h["D-2"][0] + h["D-3"][0], EncodeBase64URL("0123456789"));
  EXPECT_TRUE(c.GetRequestCookiesWithPayload("", 4, 4).empty());

  // The fixed seed repeats the same bytes on every run. The lengths cover each remainder modulo 3,
  // and so each shape the final base64 group can take.
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 257u}) {
    std::string data(n, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto back = DecodeBase64URL(EncodeBase64URL(data));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
  }
  // Five characters leave a lone one in the last group, whose 6 bits cannot make a byte. The other
  // two inputs use the standard alphabet's "+/" and "=" padding, neither of which the URL form
  // accepts here.
  EXPECT_FALSE(DecodeBase64URL("abcde").has_value());
  EXPECT_FALSE(DecodeBase64URL("ab+/").has_value());
  EXPECT_FALSE(DecodeBase64URL("ab==").has_value());
}

// A streamed body is labelled as gRPC unless NoGRPCHeader is set. An empty session leaves the path
// alone, while "sid" is appended to the root path. A padding range that does not parse makes the
// fill fail with the option's name in the message.
TEST(XhttpConfig, StreamRequestContentType) {
  Config c;
  c.Host = "h";
  Request r;
  r.URL = BaseURL(c);
  r.StreamBody = true;
  ASSERT_TRUE(FillStreamRequest(c, r, "").ok());
  EXPECT_EQ(GetHeader(r.Header, "Content-Type"), "application/grpc");
  c.NoGRPCHeader = true;
  Request s;
  s.URL = BaseURL(c);
  s.StreamBody = true;
  ASSERT_TRUE(FillStreamRequest(c, s, "sid").ok());
  EXPECT_EQ(GetHeader(s.Header, "Content-Type"), "");
  EXPECT_EQ(s.URL.path, "/sid");
  c.XPaddingBytes = "x";
  Request t;
  EXPECT_EQ(FillStreamRequest(c, t, "").error().Message().rfind("invalid x-padding-bytes: ", 0), 0u);
}

TEST(XhttpConfig, CrossOriginHeaders) {
  Config c;
  Header req, resp;
  // Without an Origin the answer is the wildcard and carries no credentials header. Browsers
  // reject a wildcard on credentialed requests, so once cookies are in play the caller's origin
  // has to be echoed, as the second half checks.
  WriteResponseHeader(c, resp, "POST", req);
  EXPECT_EQ(GetHeader(resp, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(resp.count("Access-Control-Allow-Credentials"), 0u);
  SetHeader(req, "Origin", "https://a.example");
  SetHeader(req, "Access-Control-Request-Method", "PUT");
  c.SeqPlacement = "cookie";
  Header opt;
  WriteResponseHeader(c, opt, "OPTIONS", req);
  EXPECT_EQ(GetHeader(opt, "Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(GetHeader(opt, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(GetHeader(opt, "Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(GetHeader(opt, "Access-Control-Allow-Headers"), "*");
}

// nghttp2's deflater, Huffman-coding a header value: the value's length in
// bytes, or -1 when it sent the value raw.
int NghttpHuffmanLength(nghttp2_hd_deflater* d, const std::string& value) {
  // No HPACK Huffman code is longer than 30 bits, so four bytes for each value byte plus 64 for
  // the framing leaves room for the whole block.
  std::vector<uint8_t> out(value.size() * 4 + 64);
  // The no-index flag keeps the field out of the dynamic table, and "zz" is not in the static one.
  // Each call therefore emits the name literally, and the parsing below can rely on that layout.
  nghttp2_nv nv{(uint8_t*)"zz", (uint8_t*)value.data(), 2, value.size(), NGHTTP2_NV_FLAG_NO_INDEX};
  auto n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), &nv, 1);
  EXPECT_GT(n, 0);
  size_t p = 0;
  // The deflater is created with table size 0, below HPACK's default of 4096, so its first block
  // opens with an update. Size 0 fits the 5-bit prefix, which is why skipping one byte is enough.
  if ((out[p] & 0xe0) == 0x20) ++p;  // a table size update
  ++p;                               // literal, never indexed, new name
  p += 1 + (out[p] & 0x7f);
  // The top bit of the length byte is the Huffman flag. When it is clear the value was sent raw,
  // and there is no coded length to report.
  if (!(out[p] & 0x80)) return -1;
  int len = out[p] & 0x7f;
  if (len < 127) return len;
  // The 7-bit prefix integer's continuation bytes.
  int m = 0;
  // A full prefix means 127 plus 7-bit groups, lowest first, with the top bit set on all but the
  // last. A length of 300 arrives as 0x7f, 0xad, 0x01 after masking the flag: 127 + 45 + (1 << 7).
  len = 127;
  while (true) {
    ++p;
    len += (out[p] & 0x7f) << m;
    m += 7;
    if (!(out[p] & 0x80)) break;
  }
  return len;
}

TEST(XhttpPadding, HuffmanSizeAgreesWithNghttp2) {
  nghttp2_hd_deflater* d = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&d, 0), 0);
  // Every byte value, carried by short-coded digits so Huffman wins.
  for (int b = 0; b < 256; ++b) {
    std::string v(8, static_cast<char>(b));
    // The eight tested bytes cost at most 30 bits each, 30 bytes together, and 120 zeros at 5 bits
    // cost 75. That is 105 at worst against 128 raw, so the helper does not return -1 for a long
    // code.
    v += std::string(120, '0');
    EXPECT_EQ(NghttpHuffmanLength(d, v), int(HuffmanEncodedSize(v))) << b;
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 50; ++i) {
    std::string v = GenerateTokenishPaddingBase62(int(rng() % 900) + 10);
    int n = NghttpHuffmanLength(d, v);
    // A value sent raw gives -1 and is skipped, because nghttp2 then offers no Huffman length to
    // compare with.
    if (n >= 0) EXPECT_EQ(n, int(HuffmanEncodedSize(v)));
  }
  nghttp2_hd_deflate_del(d);
}

TEST(XhttpPadding, Generate) {
  EXPECT_EQ(GeneratePadding("repeat-x", 0), "");
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  // An unknown method name behaves like "repeat-x" instead of failing.
  EXPECT_EQ(GeneratePadding("whatever", 5), "XXXXX");
  for (int target : {1, 2, 10, 100, 1000, 4000}) {
    auto t = GeneratePadding("tokenish", target);
    int64_t size = int64_t(HuffmanEncodedSize(t));
    // Tokenish padding aims at a Huffman-coded size, not a character count, and may miss the
    // target by up to 2 bytes either way.
    EXPECT_LE(std::abs(size - target), 2) << target;
    for (char ch : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  }
  // Target 100 starts from 125 characters.
  size_t drawn = 0;
  auto counting = [&](std::span<uint8_t> b) {
    for (auto& x : b) x = 0;  // every byte gives "0", 5 bits
    drawn += b.size();
    return true;
  };
  // 125 zeros at 5 bits are 625 bits, rounded up to 79 bytes. X and Z have 8-bit codes, so each
  // appended letter adds exactly one byte, and nineteen of them reach 98, the lowest size accepted
  // for 100.
  auto t = GenerateTokenishPaddingBase62(100, counting);
  // 125 zeros are 79 bytes: "X" and "Z" are appended until within 2.
  EXPECT_GE(HuffmanEncodedSize(t), 98u);
  EXPECT_LE(HuffmanEncodedSize(t), 102u);
  EXPECT_EQ(t.substr(0, 125), std::string(125, '0'));
  EXPECT_EQ(t.substr(125, 4), "XZXZ");
  // A random source that reports failure yields an empty string, not partly filled padding.
  EXPECT_EQ(GenerateTokenishPaddingBase62(100, [](std::span<uint8_t>) { return false; }), "");
  EXPECT_EQ(GeneratePadding("tokenish", 0), "");
}

TEST(XhttpPadding, PlacementsRoundTrip) {
  struct Case {
    bool obfs;
    const char* placement;
    const char* key;
    const char* header;
    const char* method;
  };
  const Case cases[] = {
      {false, "", "", "", ""},
      {false, "", "", "", "tokenish"},
      {true, "header", "", "X-Pad", ""},
      {true, "header", "", "X-Pad", "tokenish"},
      {true, "queryInHeader", "pp", "Referer", ""},
      {true, "queryInHeader", "pp", "X-Ref", "tokenish"},
      {true, "query", "pp", "", ""},
      {true, "query", "pp", "", "tokenish"},
      {true, "cookie", "pp", "", ""},
      {true, "cookie", "pp", "", "tokenish"},
  };
  for (const auto& k : cases) {
    Config c;
    c.Host = "example.com";
    c.Path = "/p/";
    c.XPaddingObfsMode = k.obfs;
    c.XPaddingPlacement = k.placement;
    c.XPaddingKey = k.key;
    c.XPaddingHeader = k.header;
    c.XPaddingMethod = k.method;
    Request r;
    r.Method = "GET";
    r.URL = BaseURL(c);
    ASSERT_TRUE(FillStreamRequest(c, r, "S").ok());
    auto got = ExtractXPaddingFromRequest(c, Received(r), c.XPaddingObfsMode);
    EXPECT_FALSE(got.empty()) << k.placement << k.method;
    // The configuration leaves the padding range unset, so the client draws from the default 100
    // to 1000, the same bounds that are given to the check.
    EXPECT_TRUE(IsPaddingValid(c, got, 100, 1000, c.XPaddingMethod)) << k.placement << k.method << got.size();
    if (!k.obfs) EXPECT_FALSE(r.URL.QueryValues().Has("x_padding"));
  }
}

TEST(XhttpPadding, ServerSearchAndCheck) {
  Config c;
  Request r;
  r.URL = *url::ParseURL("https://h/p/?x_padding=XXX");
  // With no Referer the server looks in the request's URL. Once a Referer is present its value is
  // used instead, although the URL still carries XXX.
  EXPECT_EQ(ExtractXPaddingFromRequest(c, r, false), "XXX");
  SetHeader(r.Header, "Referer", "https://h/p/?x_padding=YY");
  EXPECT_EQ(ExtractXPaddingFromRequest(c, r, false), "YY");

  // The lower bound is inclusive for "repeat-x". "tokenish" compares the Huffman size with a
  // tolerance of 2, and X codes to one byte, so 98 of them pass a minimum of 100 and 97 do not.
  // Empty padding fails even when the minimum is 0.
  EXPECT_FALSE(IsPaddingValid(c, std::string(99, 'X'), 100, 1000, "repeat-x"));
  EXPECT_TRUE(IsPaddingValid(c, std::string(100, 'X'), 100, 1000, "repeat-x"));
  EXPECT_TRUE(IsPaddingValid(c, std::string(98, 'X'), 100, 1000, "tokenish"));
  EXPECT_FALSE(IsPaddingValid(c, std::string(97, 'X'), 100, 1000, "tokenish"));
  EXPECT_FALSE(IsPaddingValid(c, "", 0, 1000, "repeat-x"));
  EXPECT_TRUE(IsPaddingValid(c, std::string(500, 'X'), 0, 0, "repeat-x"));  // the default range

  Header resp;
  ApplyXPaddingToResponse(resp, 50, {"header", "", "X-Padding", "", "repeat-x"});
  EXPECT_EQ(GetHeader(resp, "X-Padding"), std::string(50, 'X'));
  Header q;
  // A response has no base URL to extend, so the header value is just the query string.
  ApplyXPaddingToResponse(q, 3, {"queryInHeader", "k", "X-Ref", "", ""});
  EXPECT_EQ(GetHeader(q, "X-Ref"), "?k=XXX");
  Header ck;
  ApplyXPaddingToResponse(ck, 3, {"cookie", "k", "", "", ""});
  EXPECT_EQ(ck["Set-Cookie"].front(), "k=XXX; Path=/");
}

// Dates are taken as UTC, since sys_days counts from the Unix epoch, so the results do not depend
// on the machine's time zone.
SysSeconds At(year_month_day d, int hour = 0) { return SysSeconds(sys_days(d)) + hours(hour); }

TEST(XhttpBrowser, Versions) {
  // The first two dates straddle a release day, where one day changes the answer. The second
  // argument is the draw: on 24 March 2026 a draw of 0 gives 145 while 0.99 gives 143, so a high
  // draw stands for a browser that lags behind.
  EXPECT_EQ(ChromeVersion(At(2026y / January / 13), 0), 143);
  EXPECT_EQ(ChromeVersion(At(2026y / January / 14), 0), 144);
  EXPECT_EQ(ChromeVersion(At(2026y / February / 18), 0), 144);
  EXPECT_EQ(ChromeVersion(At(2026y / March / 24), 0), 145);
  EXPECT_EQ(ChromeVersion(At(2026y / March / 24), 0.99), 143);
  EXPECT_EQ(FirefoxVersion(At(2024y / August / 23), 0), 128);
  EXPECT_EQ(FirefoxVersion(At(2024y / September / 23), 0), 129);
  EXPECT_EQ(CurlVersion(At(2023y / May / 19), 0), "8.0.0");
  EXPECT_EQ(CurlVersion(At(2023y / July / 16), 0), "8.1.0");
  EXPECT_EQ(SafariVersion(At(2025y / September / 23), 0), "26.0");
  EXPECT_EQ(SafariVersion(At(2025y / September / 22), 0), "25.6");
  EXPECT_EQ(SafariVersion(At(2025y / October / 9), 0), "26.0");  // 16 days: entry 1
  EXPECT_EQ(SafariVersion(At(2025y / November / 7), 0), "26.1");  // 45 days: entry 3
  // The table index stays within 24 for every day and draw.
  for (int day = 0; day < 800; day += 7)
    for (double r : {0.0, 0.5, 0.999})
      EXPECT_NO_FATAL_FAILURE(SafariVersion(At(2024y / January / 1) + days(day), r));
}

TEST(XhttpBrowser, Brands) {
  // At 144 the made-up brand comes first, then Chromium, then the product. Order, punctuation and
  // the made-up version vary with the major version, so the whole string is compared.
  EXPECT_EQ(ChromeBrands(144, false),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  // 145: permutation 1 (021), grease ":" and "-", version "99".
  EXPECT_EQ(ChromeBrands(145, true),
            "\"Not:A-Brand\";v=\"99\", \"Microsoft Edge\";v=\"145\", \"Chromium\";v=\"145\"");
}

TEST(XhttpBrowser, Imitation) {
  // A fixed date and zero draws make every version below reproducible; Chrome comes out as 144, as
  // in the version test.
  const BrowserVersions v = ComputeBrowserVersions(At(2026y / January / 14), 0, 0, 0, 0);
  Header none;
  TryDefaultHeadersWith(none, "fetch", v);
  EXPECT_EQ(none["Sec-CH-UA"].front(), ChromeBrands(144, false));
  EXPECT_EQ(GetHeader(none, "User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/144.0.0.0 "
            "Safari/537.36");
  // Sec-CH-UA and DNT are not in canonical header form, which would be Sec-Ch-Ua and Dnt, so they
  // are read from the map under the spelling they are stored with.
  EXPECT_EQ(none["DNT"].front(), "1");
  EXPECT_EQ(GetHeader(none, "Priority"), "u=1, i");
  EXPECT_EQ(GetHeader(none, "Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(GetHeader(none, "Accept"), "*/*");
  EXPECT_EQ(GetHeader(none, "Pragma"), "no-cache");

  Header ff{{"User-Agent", {"firefox"}}};
  TryDefaultHeadersWith(ff, "fetch", v);
  EXPECT_NE(GetHeader(ff, "User-Agent").find("Firefox/"), std::string::npos);
  EXPECT_EQ(GetHeader(ff, "Accept-Language"), "en-US,en;q=0.5");
  EXPECT_EQ(GetHeader(ff, "Priority"), "u=4");
  EXPECT_EQ(ff.count("Sec-CH-UA"), 0u);

  // Keywords are case-sensitive: "Chrome" is taken as a literal user agent, and a caller's own
  // user agent gets no browser headers added around it.
  Header cap{{"User-Agent", {"Chrome"}}};
  TryDefaultHeadersWith(cap, "fetch", v);
  EXPECT_EQ(cap.size(), 1u);

  // The caller's Accept and Priority survive, while Accept-Language and Sec-Fetch-Mode are
  // overwritten to match the imitated browser.
  Header kept{{"User-Agent", {"safari"}}, {"Accept", {"text/x"}}, {"Priority", {"u=0"}},
              {"Accept-Language", {"de"}}, {"Sec-Fetch-Mode", {"navigate"}}};
  TryDefaultHeadersWith(kept, "fetch", v);
  EXPECT_EQ(GetHeader(kept, "Accept"), "text/x");
  EXPECT_EQ(GetHeader(kept, "Priority"), "u=0");
  EXPECT_EQ(GetHeader(kept, "Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(GetHeader(kept, "Sec-Fetch-Mode"), "cors");

  Header curl{{"User-Agent", {"curl"}}};
  TryDefaultHeadersWith(curl, "fetch", v);
  EXPECT_EQ(curl.size(), 1u);
  EXPECT_EQ(GetHeader(curl, "User-Agent").rfind("curl/8.", 0), 0u);

  // This keyword removes the User-Agent entry altogether, whereas the empty value tested next
  // stays in the map as it is.
  Header lib{{"User-Agent", {std::string(kLibraryDefaultKeyword)}}};
  TryDefaultHeadersWith(lib, "fetch", v);
  EXPECT_TRUE(lib.empty());

  Header empty{{"User-Agent", {""}}};
  TryDefaultHeadersWith(empty, "fetch", v);
  EXPECT_EQ(empty.size(), 1u);

  // Through the record: configured headers first, in canonical form.
  Config c;
  c.Headers = {{"x-extra", "1"}, {"user-agent", "edge"}};
  auto h = c.GetRequestHeader();
  EXPECT_EQ(GetHeader(h, "X-Extra"), "1");
  // GetRequestHeader is given no date or draws, so only fragments that hold for any version are
  // compared.
  EXPECT_NE(GetHeader(h, "User-Agent").find(" Edg/"), std::string::npos);
  EXPECT_NE(h["Sec-CH-UA"].front().find("Microsoft Edge"), std::string::npos);
}

}  // namespace
}  // namespace krav::transport::xhttp
