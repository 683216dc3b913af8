// The standard TLS server role over a loopback TCP pair with the standard
// client: ALPN picks the server's first protocol the client offers, the
// client's SNI is seen, data goes both ways, and a configuration without a
// certificate is refused. (Vision's tests take its buffers over.)
#include "component/tls/client.hpp"

#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::component::tls {
namespace {

using testsupport::Await;

TEST(TLSServer, HandshakeALPNServerNameAndRawInput) {
  auto leaf = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
  auto p = testsupport::MakeTcpPair();
  auto ccfg = std::make_shared<Config>();
  ccfg->InsecureSkipVerify = true;
  ccfg->ServerName = "localhost";
  ccfg->NextProtos = {"http/1.1", "h2"};
  auto scfg = std::make_shared<Config>();
  scfg->Certificates.push_back(*X509KeyPair(leaf.certPem, leaf.keyPem));
  scfg->NextProtos = {"h2", "http/1.1"};
  auto c = Client(p.client, ccfg);
  auto s = Server(p.server, scfg);
  ASSERT_TRUE(c.ok() && s.ok());
  auto sh = testsupport::Start((*s)->Handshake(Context::Background()));
  auto ch = Await((*c)->Handshake(Context::Background()));
  ASSERT_TRUE(ch.ok()) << ch.error().Message();
  ASSERT_TRUE(testsupport::Get(sh).ok());
  auto st = (*s)->ConnectionState();
  EXPECT_EQ(st.Version, VersionTLS13);
  EXPECT_TRUE(st.HandshakeComplete);
  EXPECT_EQ(st.NegotiatedProtocol, "h2");
  EXPECT_EQ(st.ServerName, "localhost");
  EXPECT_EQ((*c)->ConnectionState().NegotiatedProtocol, "h2");

  // Application data both ways; nothing is left in the buffers after it.
  std::string msg = "hello";
  ASSERT_TRUE(Await((*c)->Write(testsupport::Bytes(msg))).ok());
  std::vector<uint8_t> b(64);
  auto n = Await((*s)->Read(b));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(*n)), msg);
  EXPECT_TRUE((*s)->TakePlaintext().empty());
  EXPECT_TRUE((*s)->TakeRawInput().empty());
  ASSERT_TRUE(Await((*s)->Write(testsupport::Bytes("back"))).ok());
  n = Await((*c)->Read(b));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(*n)), "back");
}

// Records already received whole come in one read up to the reader's
// buffer (a peer that writes small records costs one write downstream for
// several); a reader that asked for a record at a time gets one; a read
// past the peer's close_notify ends only after the bytes before it.
TEST(TLSServer, BufferedRecordsComeInOneReadUnlessOneAtATime) {
  auto leaf = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
  for (bool oneAtATime : {false, true}) {
    SCOPED_TRACE(oneAtATime ? "one at a time" : "batched");
    auto p = testsupport::MakeTcpPair();
    auto ccfg = std::make_shared<Config>();
    ccfg->InsecureSkipVerify = true;
    ccfg->ServerName = "localhost";
    auto scfg = std::make_shared<Config>();
    scfg->Certificates.push_back(*X509KeyPair(leaf.certPem, leaf.keyPem));
    auto c = Client(p.client, ccfg);
    auto s = Server(p.server, scfg);
    ASSERT_TRUE(c.ok() && s.ok());
    if (oneAtATime) (*c)->ReadRecordAtATime();
    auto sh = testsupport::Start((*s)->Handshake(Context::Background()));
    ASSERT_TRUE(Await((*c)->Handshake(Context::Background())).ok());
    ASSERT_TRUE(testsupport::Get(sh).ok());
    // Ten records of 1,000 bytes, all on the wire before the first read.
    std::string want;
    for (int i = 0; i < 10; ++i) {
      std::string rec(1000, char('a' + i));
      ASSERT_TRUE(Await((*s)->Write(testsupport::Bytes(rec))).ok());
      want += rec;
    }
    std::vector<uint8_t> b(65536);
    std::string got;
    size_t reads = 0;
    while (got.size() < want.size()) {
      auto n = Await((*c)->Read(b));
      ASSERT_TRUE(n.ok()) << n.error().Message();
      ++reads;
      if (oneAtATime) EXPECT_EQ(*n, 1000u);
      got.append(b.begin(), b.begin() + long(*n));
    }
    EXPECT_EQ(got, want);
    if (oneAtATime)
      EXPECT_EQ(reads, 10u);
    else
      EXPECT_LE(reads, 2u);
  }
}

// ReadReceived gives only what already arrived, Receive is the wait for
// more: nothing before the peer wrote, a record's rest without another
// read of the socket, Receive's error at the end of the stream.
TEST(TLSServer, ReadReceivedTakesOnlyWhatArrived) {
  auto leaf = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
  auto p = testsupport::MakeTcpPair();
  auto ccfg = std::make_shared<Config>();
  ccfg->InsecureSkipVerify = true;
  ccfg->ServerName = "localhost";
  auto scfg = std::make_shared<Config>();
  scfg->Certificates.push_back(*X509KeyPair(leaf.certPem, leaf.keyPem));
  auto c = Client(p.client, ccfg);
  auto s = Server(p.server, scfg);
  ASSERT_TRUE(c.ok() && s.ok());
  std::vector<uint8_t> b(3);
  auto before = (*c)->ReadReceived(b);  // before the handshake
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, 0u);
  auto sh = testsupport::Start((*s)->Handshake(Context::Background()));
  ASSERT_TRUE(Await((*c)->Handshake(Context::Background())).ok());
  ASSERT_TRUE(testsupport::Get(sh).ok());
  auto none = (*c)->ReadReceived(b);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);

  ASSERT_TRUE(Await((*s)->Write(testsupport::Bytes("hello"))).ok());
  Result<size_t> n = size_t{0};
  for (int i = 0; i < 100 && n.ok() && *n == 0; ++i) {
    auto st = Await((*c)->Receive());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    n = (*c)->ReadReceived(b);
  }
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(std::string(b.begin(), b.end()), "hel");
  n = (*c)->ReadReceived(b);  // the record's rest, already opened
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 2), "lo");
  n = (*c)->ReadReceived(b);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  ASSERT_TRUE(Await((*s)->Write(testsupport::Bytes("again"))).ok());
  std::vector<uint8_t> all(16);
  auto r = Await((*c)->Read(all));  // Read still waits by itself
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(all.begin(), all.begin() + long(*r)), "again");

  (void)(*s)->Close();
  EXPECT_FALSE(Await((*c)->Receive()).ok());
}

TEST(TLSServer, NeedsACertificate) {
  auto p = testsupport::MakeTcpPair();
  auto s = Server(p.server, std::make_shared<Config>());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "tls: neither Certificates nor GetCertificate set in Config");
}

}  // namespace
}  // namespace krav::component::tls
