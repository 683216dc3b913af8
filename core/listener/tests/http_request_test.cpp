/*
 * Checks the HTTP head and body parsing, header clean-up and head writing used by the listener,
 * working purely on strings in memory with no sockets. Tests are mostly tables: each row gives raw
 * text and the fields or bytes it must yield, and the row's input is streamed into failure
 * messages. Heads go through a parser first, because body decoding and the response writers depend
 * on what the head declared. Results are checked for success before they are dereferenced where a
 * failure would make the later checks meaningless.
 */
#include "listener/http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::listener::http {
namespace {

// Views the characters as bytes without copying, so the result is valid only while the string
// behind it lives.
std::span<const uint8_t> Span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The parser is gone when this returns, so it suits tests that need the head alone. Body decoding
// needs the same parser for both stages.
Result<Request> Parse(std::string_view head) {
  RequestParser p;
  return p.ParseHead(head);
}

TEST(HttpRequestTest, HeadEndIsFoundAcrossGrowingInput) {
  std::string data = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Carries the search position from one call to the next. The first piece ends in one CRLF and
  // the next begins with another, so the resumed search must still match a terminator split across
  // the two.
  size_t scanned = 0;
  EXPECT_FALSE(FindHeadEnd(data, scanned));
  data += "\r\nbody";
  auto end = FindHeadEnd(data, scanned);
  ASSERT_TRUE(end);
  // The returned offset lies just past the blank line, which leaves "body" outside the head.
  EXPECT_EQ(data.substr(0, *end), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
}

TEST(HttpRequestTest, ParsesAbsoluteConnectAndRelativeTargets) {
  struct Case {
    std::string head;
    std::string scheme, host, uri, reqHost;
    int minor;
  };
  // The rows fix how a target is split: the fragment is dropped, the scheme is lowercased, user
  // info is removed, and "?q" without a path becomes "/?q". An absolute URL beats the Host header,
  // so the first row yields example.com and not other. CONNECT fills only the host and leaves the
  // scheme empty.
  std::vector<Case> cases = {
      {"GET http://example.com/a?b=1#frag HTTP/1.1\r\nHost: other\r\n\r\n", "http", "example.com", "/a?b=1",
       "example.com", 1},
      {"GET HTTP://user:pw@example.com:8080?q HTTP/1.1\r\n\r\n", "http", "example.com:8080", "/?q",
       "example.com:8080", 1},
      {"CONNECT example.com:443 HTTP/1.0\r\n\r\n", "", "example.com:443", "/", "example.com:443", 0},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", "", "[2001:db8::1]:443", "/", "[2001:db8::1]:443", 1},
      {"GET /relative HTTP/1.1\r\nHost: h.test\r\n\r\n", "", "", "/relative", "h.test", 1},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.head);
    ASSERT_TRUE(r.ok()) << c.head << ": " << r.error().Message();
    EXPECT_EQ(r->URL.Scheme, c.scheme) << c.head;
    EXPECT_EQ(r->URL.Host, c.host) << c.head;
    EXPECT_EQ(r->URL.RequestURI, c.uri) << c.head;
    EXPECT_EQ(r->Host, c.reqHost) << c.head;
    EXPECT_EQ(r->ProtoMinor, c.minor) << c.head;
  }
}

TEST(HttpRequestTest, RejectsMalformedHeads) {
  // Besides syntax errors, the rows cover ambiguous framing: chunked together with a length, or
  // two differing lengths, would leave the end of the body open to interpretation. Text after the
  // blank line is refused too, so callers must cut the head exactly.
  for (std::string head : {"GARBAGE\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "GET http://a:xx/ HTTP/1.1\r\n\r\n",
                           "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "GET / HTTP/1.1\r\n\r\nleft over",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"}) {
    EXPECT_FALSE(Parse(head).ok()) << head;
  }
}

TEST(HttpRequestTest, DecodesChunkedAndSizedBodies) {
  struct Case {
    std::string head, wire, body;
  };
  std::vector<Case> cases = {
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT",
       "hello world"},
      {"PUT http://a/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "abcdNEXT", "abcd"},
  };
  for (const auto& c : cases) {
    RequestParser p;
    ASSERT_TRUE(p.ParseHead(c.head).ok());
    std::string body;
    std::string_view in = c.wire;
    // Three bytes are fewer than the five-byte first chunk, so the decoder has to stop in the
    // middle of a chunk and resume. The sized body "abcd" likewise cannot fit in a single step.
    std::vector<uint8_t> out(3);
    while (!p.Done()) {
      auto step = p.ParseBody(Span(in), out);
      ASSERT_TRUE(step.ok()) << step.error().Message();
      // A step may consume framing without producing output, but one that does neither would make
      // this loop spin forever.
      ASSERT_TRUE(step->consumed > 0 || step->produced > 0);
      in.remove_prefix(step->consumed);
      body.append(reinterpret_cast<const char*>(out.data()), step->produced);
    }
    EXPECT_EQ(body, c.body);
    // Bytes after the body belong to the next request on the connection, so the decoder must leave
    // them unconsumed.
    EXPECT_EQ(in, "NEXT");
  }
}

TEST(HttpRequestTest, StripsDefaultPortOnly) {
  struct Case {
    std::string in, out;
  };
  // Only port 80 is cut, also behind a bracketed IPv6 address, whose inner colons must not be
  // taken for the port separator. The result is written to both host fields.
  for (const auto& c : std::vector<Case>{{"example.com:80", "example.com"},
                                          {"[::1]:80", "[::1]"},
                                          {"example.com:8080", "example.com:8080"},
                                          {"example.com", "example.com"}}) {
    Request req;
    req.Host = c.in;
    removeExtraHTTPHostPort(req);
    EXPECT_EQ(req.Host, c.out);
    EXPECT_EQ(req.URL.Host, c.out);
  }
  // With no Host set, the value comes from the URL and keeps its ":80".
  Request fromUrl;
  fromUrl.URL.Host = "a.test:80";
  removeExtraHTTPHostPort(fromUrl);
  EXPECT_EQ(fromUrl.Host, "a.test");
}

TEST(HttpRequestTest, RemovesHopByHopHeadersAndTheOnesConnectionNames) {
  Header h;
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{{"proxy-connection", "keep-alive"},
                                                                      {"Proxy-Authorization", "Basic x"},
                                                                      {"TE", "trailers"},
                                                                      {"Trailers", "x"},
                                                                      {"Trailer", "kept"},
                                                                      {"Upgrade", "h2c"},
                                                                      {"Connection", "x-foo , Keep-Alive"},
                                                                      {"X-Foo", "gone"},
                                                                      {"keep-alive", "timeout=5"},
                                                                      {"Accept", "*/*"}})
    h.Add(n, v);
  // Copied before any removal, so each of the two functions starts from the full header set.
  Header proxyOnly = h;
  removeProxyHeaders(proxyOnly);
  EXPECT_FALSE(proxyOnly.Has("Proxy-Connection"));
  EXPECT_TRUE(proxyOnly.Has("Upgrade"));
  EXPECT_TRUE(proxyOnly.Has("Connection"));
  removeHopByHopHeaders(h);
  // Collecting the names also proves that the survivors keep their order. X-Foo goes only because
  // Connection lists it, matched despite the different case and the space before the comma.
  // "Trailers" is removed while "Trailer" stays.
  std::vector<std::string> names;
  for (const auto& f : h.fields) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Trailer", "Accept"}));
}

TEST(HttpRequestTest, KeepAliveAndUpgradeDetection) {
  // The keep-alive value is matched regardless of case and surrounding spaces. It counts only in
  // Proxy-Connection, as the next request shows with Connection alone.
  auto r = Parse("GET http://a/ HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Connection:  Keep-Alive \r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(wantsKeepAlive(*r));
  EXPECT_FALSE(isUpgradeRequest(*r));
  auto plain = Parse("GET http://a/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_FALSE(wantsKeepAlive(*plain));
  // The upgrade token is found inside a comma-separated list, not just as the whole value.
  auto ws = Parse("GET http://a/ HTTP/1.1\r\nConnection: keep-alive, upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_TRUE(isUpgradeRequest(*ws));
}

TEST(HttpRequestTest, ProxyCredentials) {
  struct Case {
    std::string value;
    bool present;
    bool ok;
    std::string user, pass, err;
  };
  // There are three outcomes: no Basic credentials at all, credentials that fail to decode, and a
  // user with a password. The split is at the first colon, so "pa:ss" stays whole. In the last row
  // the encoded text has 11 characters, not a multiple of four, and the error points at byte 11,
  // its end.
  std::vector<Case> cases = {
      {"", false, false, "", "", ""},
      {"Basic", false, false, "", "", ""},
      {"Bearer abcdef", false, false, "", "", ""},
      {"Basic dXNlcjpwYTpzcw==", true, true, "user", "pa:ss", ""},
      {"bAsIc dXNlcjpwYXNz", true, true, "user", "pass", ""},
      {"Basic bm9jb2xvbg==", true, false, "", "", "invalid login"},
      {"Basic !!!!", true, false, "", "", "illegal base64 data at input byte 0"},
      {"Basic dXNlcjpwYXN", true, false, "", "", "illegal base64 data at input byte 11"},
  };
  for (const auto& c : cases) {
    Header h;
    if (!c.value.empty()) h.Add("Proxy-Authorization", c.value);
    auto creds = ProxyCredentials(h);
    ASSERT_EQ(creds.has_value(), c.present) << c.value;
    // An absent value has no result inside, so the checks below would dereference nothing.
    if (!creds) continue;
    ASSERT_EQ(creds->ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ((*creds)->first, c.user);
      EXPECT_EQ((*creds)->second, c.pass);
    } else {
      EXPECT_EQ(creds->error().Message(), c.err) << c.value;
    }
  }
}

TEST(HttpRequestTest, WritesResponsesAndRequests) {
  auto req = Parse("GET http://a.test/x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(req.ok());
  // The response takes its protocol version from the request, hence HTTP/1.0 in the status line.
  Response r = responseWith(407, *req);
  r.Header.Set("Proxy-Authenticate", "Basic");
  EXPECT_EQ(WriteResponseHead(r),
            "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
  r = responseWith(502, *req);
  r.Close = true;
  EXPECT_EQ(WriteResponseHead(r), "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto post = Parse(
      "POST http://a.test:8080/up?x HTTP/1.1\r\nHost: a.test:8080\r\nContent-Length: 3\r\nX-A: 1\r\n\r\n");
  ASSERT_TRUE(post.ok());
  // The absolute URL shrinks to path and query. Content-Length moves behind X-A because framing is
  // written after the ordinary headers.
  EXPECT_EQ(WriteRequestHead(*post), "POST /up?x HTTP/1.1\r\nHost: a.test:8080\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(DialAddress(post->URL), "a.test:8080");
  // A missing port follows the scheme, 443 for https and 80 for http. A bare trailing colon, as in
  // "b.test:", counts as missing.
  EXPECT_EQ(DialAddress(URL{"https", "[::1]", "/"}), "[::1]:443");
  EXPECT_EQ(DialAddress(URL{"http", "b.test:", "/"}), "b.test:80");
}

TEST(HttpRequestTest, ParsesResponsesAndTheirCloseMark) {
  struct Case {
    std::string wire;
    bool head;
    int code;
    int64_t length;
    bool chunked, noBody, close;
  };
  // A length of -1 means the head gives none: the body is either chunked or, for the HTTP/1.0 row,
  // runs until the connection closes, which is why that row also expects close. With the head flag
  // set, the declared 99 is kept although no body follows.
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n", false, 200, 10, false, false, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 200, -1, true, false, false},
      {"HTTP/1.0 200 OK\r\n\r\n", false, 200, -1, false, false, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 204, 0, false, true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, 99, false, true, false},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false, 101, 0,
       false, true, false},
  };
  for (const auto& c : cases) {
    ResponseParser p(c.head);
    // Holding back the last byte leaves the blank line incomplete, so the first call must succeed
    // without finishing the head.
    std::string partial = c.wire.substr(0, c.wire.size() - 1);
    auto n = p.PutHead(Span(partial));
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(p.HeadDone());
    // The parser may take fewer bytes than it was offered. The second call therefore starts at the
    // count taken, and the two counts must add up to the whole head.
    size_t taken = *n;
    n = p.PutHead(Span(std::string_view(c.wire).substr(taken)));
    ASSERT_TRUE(n.ok()) << c.wire << n.error().Message();
    EXPECT_EQ(taken + *n, c.wire.size());
    EXPECT_TRUE(p.HeadDone());
    Response r = p.Head();
    EXPECT_EQ(r.StatusCode, c.code) << c.wire;
    EXPECT_EQ(r.Body.ContentLength, c.length) << c.wire;
    EXPECT_EQ(r.Body.Chunked, c.chunked) << c.wire;
    EXPECT_EQ(r.NoBody, c.noBody) << c.wire;
    EXPECT_EQ(r.Close, c.close) << c.wire;
  }
}

}  // namespace
}  // namespace krav::listener::http
