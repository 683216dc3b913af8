// HTTP obfs against a scripted server on loopback: the request head of the
// first write, raw later writes, the skipped response head of any status,
// and the cap on that head.
#include "transport/httpobfs/httpobfs.hpp"

#include "net/conn/buffered_conn.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::httpobfs {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::MakeTcpPair;

// Checks httpConn byte for byte over a real TCP pair, with the test holding the raw server end.
// What the client writes is read back unparsed from p.server, and what Send puts on p.server is
// read through httpConn, so each direction is tested alone. Both helpers take the connection
// pointer by value, which keeps it alive while the coroutine is suspended.
awaitable<Result<std::string>> ReadN(StreamConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto st = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!st.ok()) co_return st.error();
  co_return out;
}

awaitable<Status> Send(StreamConnPtr c, std::string s) {
  auto w = co_await c->Write(Bytes(s));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

TEST(HttpObfsTest, DefaultRequestHead) {
  auto p = MakeTcpPair();
  auto c = std::make_shared<httpConn>(p.client, HTTPConfig{"", "obfs.test", {}, {}});
  ASSERT_TRUE(Await(c->Write(Bytes("hello"))));
  ASSERT_TRUE(Await(c->Write(Bytes("again"))));
  std::string want = "GET / HTTP/1.1\r\nHost: obfs.test\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 5\r\n\r\n";
  // The ten extra bytes are the two five-byte writes. A second head in front of "again" would
  // shift the bytes and fail the comparison.
  auto got = Await(ReadN(p.server, want.size() + 10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want + "helloagain");
}

TEST(HttpObfsTest, ConfiguredHostAndHeaders) {
  HTTPConfig cfg{"POST", "obfs.test", {"/a"}, {{"Host", {"one.test", "two.test"}}, {"x-thing", {"v"}}}};
  // A null connection will do, since the head is built as text and nothing is sent.
  httpConn c(nullptr, cfg);
  for (int i = 0; i < 20; ++i) {
    std::string head = c.RequestHead(3);
    EXPECT_TRUE(head.starts_with("POST /a HTTP/1.1\r\nHost: one.test\r\n") ||
                head.starts_with("POST /a HTTP/1.1\r\nHost: two.test\r\n"));
    // The request line takes 18 bytes, so the expected Host line starts at offset 18. Searching
    // from 25 passes it and finds a second one if both configured values were written.
    EXPECT_EQ(head.find("Host:", 25), std::string::npos);
    EXPECT_NE(head.find("X-Thing: v\r\n"), std::string::npos);
  }
}

TEST(HttpObfsTest, ResponseHeadSkipped) {
  for (std::string status : {"200 OK", "404 Not Found"}) {
    SCOPED_TRACE(status);
    auto p = MakeTcpPair();
    auto c = std::make_shared<httpConn>(p.client, HTTPConfig{"", "obfs.test", {}, {}});
    // Head and payload go out in one write, so payload bytes read along with the head must be
    // kept. Content-Length says 4 but seven bytes are expected: the length does not cut the
    // stream.
    ASSERT_TRUE(Await(Send(p.server, "HTTP/1.1 " + status + "\r\nServer: x\r\nContent-Length: 4\r\n\r\npayload")));
    auto got = Await(ReadN(c, 7));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "payload");
  }
}

TEST(HttpObfsTest, ShortOrHugeHeadFailsTheRead) {
  auto p = MakeTcpPair();
  auto c = std::make_shared<httpConn>(p.client, HTTPConfig{});
  ASSERT_TRUE(Await(Send(p.server, "HTTP/1.1 200 OK\r\nServer")));
  (void)p.server->Close();
  std::vector<uint8_t> buf(4);
  auto r = Await(c->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected EOF");

  auto q = MakeTcpPair();
  auto d = std::make_shared<httpConn>(q.client, HTTPConfig{});
  // The filler alone is as long as the cap, so the status line and "X: " push the head over it
  // whatever the constant is.
  std::string huge = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHead, 'a') + "\r\n\r\n";
  // Started without waiting: the reader gives up partway, so this write may stay blocked until d
  // is closed. Its result is collected after that.
  auto sent = testsupport::Start(Send(q.server, huge));
  auto r2 = Await(d->Read(buf));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "http obfs: response head too large");
  (void)d->Close();
  (void)testsupport::Get(sent);
}

}  // namespace
}  // namespace krav::transport::httpobfs
