// curl against the XHTTP handler's HTTP/1.1 front (and its h2c front by
// prior knowledge): the error answers as a table, a second stream-up
// upload for a session whose first one is still open, the cross-origin
// answer to OPTIONS, a kept-alive connection carrying two requests, and an
// HTTP/1.0 answer without chunks.
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/xhttp_front.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::xhttp {
namespace {

using testsupport::Await;
using testsupport::RunCommand;
using testsupport::XhttpFront;

// Reads until Read reports an error, drops the bytes and closes. It writes nothing, so the bodies
// matched in these tests come from the handler's own answers, not from an echo.
awaitable<void> CurlTestSink(StreamConnPtr c) {
  std::array<uint8_t, 4096> buf{};
  while ((co_await c->Read(buf)).ok()) {
  }
  c->Close();
}

// The post limit of 5 bytes lets a six-byte body trip it. A mode the server doesn't know still
// gets through New; it shows up later as a 404 on the request, which the "unknown mode" row
// depends on.
ServerHandlerPtr CurlTestHandler(const std::string& mode = "") {
  ServerOptions o;
  o.Config.Host = "example.com";
  o.Config.Path = "/p";
  o.Config.Mode = mode;
  o.Config.ScMaxEachPostBytes = "5";
  o.Handler = CurlTestSink;
  return *ServerHandler::New(o);
}

// curl's -e sets the Referer, where the server looks for the padding. The single quotes are for
// the shell, which would otherwise act on the question mark in the URL.
const std::string kCurlPad = "-e 'https://example.com/p/?x_padding=" + std::string(200, 'X') + "'";

// -i puts the status line and headers in front of the body, so one string can be searched for all
// three. The 2>&1 adds curl's own error text, which then shows in the failure message.
std::string CurlAt(const std::string& args, bool h2c = false) {
  return RunCommand(fmt::format("/usr/bin/curl -sS -i --max-time 10 {} {} 2>&1",
                                h2c ? "--http2-prior-knowledge" : "--http1.1", args))
      .out;
}

TEST(XhttpCurl, ErrorAnswers) {
  if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl missing";
  // The args hold a {} where the port goes, since each row gets its own front later. The 413 row
  // sends six bytes against the limit of 5. An empty body text means that the body isn't checked.
  struct Case {
    const char* name;
    const char* mode;
    std::string args;  // after the URL's port
    const char* status;
    const char* body;
  } cases[] = {
      {"other host", "", "-X POST " + kCurlPad + " -H 'Host: other.com:80' http://127.0.0.1:{}/p/", "404",
       "404 page not found"},
      {"other path", "", "-X POST " + kCurlPad + " http://127.0.0.1:{}/q/", "404", "404 page not found"},
      {"GET with a sequence", "", kCurlPad + " http://127.0.0.1:{}/p/S/1", "404", "404 page not found"},
      {"unknown mode", "stream-two", "-X POST " + kCurlPad + " http://127.0.0.1:{}/p/", "404", "404 page not found"},
      {"no padding", "", "-X POST http://127.0.0.1:{}/p/", "400", "invalid xpadding"},
      {"body too large", "", "--data-binary 123456 " + kCurlPad + " http://127.0.0.1:{}/p/S/0", "413", "body too large"},
      {"bad sequence", "", "--data-binary 1 " + kCurlPad + " http://127.0.0.1:{}/p/S/x1", "400", "invalid xhttp seq"},
      {"empty post", "", "--data-binary '' " + kCurlPad + " http://127.0.0.1:{}/p/S/0", "200", ""},
  };
  for (bool h2c : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (h2c ? " (h2c)" : ""));
      // A new handler and front for each row and protocol keep session S of one row from reaching
      // the next.
      XhttpFront front(CurlTestHandler(c.mode), h2c ? XhttpFront::Kind::H2c : XhttpFront::Kind::H1);
      std::string args = c.args;
      // Plain text replacement, so just the first {} of a row is filled. CurlAt passes args as a
      // value and not as a format, so a second one would reach curl as it stands.
      args.replace(args.find("{}"), 2, std::to_string(front.Port()));
      // The "other host" row brings its own Host header; a second one in front of it would blur
      // what is tested.
      if (std::string(c.name) != "other host") args = "-H 'Host: example.com' " + args;
      const std::string out = CurlAt(args, h2c);
      EXPECT_NE(out.find(std::string(h2c ? "HTTP/2 " : "HTTP/1.1 ") + c.status), std::string::npos) << out;
      // The blank line ahead of the text pins it to the start of the body, so a match inside a
      // header doesn't count.
      if (*c.body) EXPECT_NE(out.find(std::string("\r\n\r\n") + c.body + "\n"), std::string::npos) << out;
    }
  }
}

TEST(XhttpCurl, OptionsAnswersCrossOrigin) {
  if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl missing";
  XhttpFront front(CurlTestHandler(), XhttpFront::Kind::H1);
  // No padding is sent, yet the answer must be 200. Origin and the requested method come back as
  // sent; without them the handler answers "*" for both, as the server test's OPTIONS row shows.
  const std::string out = CurlAt(fmt::format("-H 'Host: example.com' -X OPTIONS -H 'Origin: https://a.test' "
                                                           "-H 'Access-Control-Request-Method: PUT' "
                                                           "http://127.0.0.1:{}/p/",
                                                           front.Port()));
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: https://a.test"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Methods: PUT"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Headers: *"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Padding: XXXXX"), std::string::npos) << out;
}

// HTTP/1.0 gets its answer unchunked, ended by the close.
TEST(XhttpCurl, Http10AnswerEndsWithTheConnection) {
  if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl missing";
  XhttpFront front(CurlTestHandler(), XhttpFront::Kind::H1);
  // Calls RunCommand directly because CurlAt adds a protocol flag of its own. Leaving out the
  // padding gives a 400 with a short fixed body, which is enough to see how the answer is framed.
  const std::string out =
      RunCommand(fmt::format("/usr/bin/curl -sS -i --max-time 10 --http1.0 -H 'Host: example.com' -X POST "
                             "http://127.0.0.1:{}/p/ 2>&1",
                             front.Port()))
          .out;
  EXPECT_NE(out.find("HTTP/1.1 400"), std::string::npos) << out;
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\ninvalid xpadding\n"), std::string::npos) << out;
}

// A first upload left open holds the session's reader; curl's second one
// is refused, after a request that went on the same kept connection.
TEST(XhttpCurl, SecondStreamUpUploadConflicts) {
  if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl missing";
  XhttpFront front(CurlTestHandler(), XhttpFront::Kind::H1);
  auto c = Await(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), front.Port()}));
  ASSERT_TRUE(c.ok());
  // One chunk of one byte and no closing zero chunk, so the request body stays unfinished and the
  // upload stays open while curl runs. This is why the first upload is written by hand.
  const std::string head = "POST /p/S HTTP/1.1\r\nHost: example.com\r\nReferer: https://example.com/p/?x_padding=" +
                           std::string(200, 'X') + "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
  ASSERT_TRUE(Await((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()))));
  std::array<uint8_t, 512> buf{};
  // Waiting for this answer also sets the order: curl starts after the server has taken the first
  // upload. The 15 characters compared below are exactly "HTTP/1.1 200 OK".
  auto n = Await((*c)->Read(buf));  // the 200 of the held upload
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 15), "HTTP/1.1 200 OK");
  // --next starts a fresh set of options, so -sS, -i, --http1.1 and the Host header are given
  // again for the second request. The first request uses session T to leave S alone.
  const std::string out =
      CurlAt(fmt::format("-H 'Host: example.com' {0} http://127.0.0.1:{1}/p/T/1 --next -sS -i --http1.1 "
                         "-H 'Host: example.com' --data-binary x {0} http://127.0.0.1:{1}/p/S",
                         kCurlPad, front.Port()));
  EXPECT_NE(out.find("HTTP/1.1 409"), std::string::npos) << out;
  EXPECT_NE(out.find("uploadQueue.reader already exists"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;  // GET with a sequence, same connection
  // One connection is the held upload and the other is curl's, shared by both of its requests. A
  // count of 3 would mean the connection wasn't kept after the 404.
  EXPECT_EQ(front.Accepted(), 2);
  (*c)->Close();
}

}  // namespace
}  // namespace krav::transport::xhttp
