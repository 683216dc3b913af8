// Our simple-obfs servers under the Debian obfs-local: bytes sent to
// obfs-local's plain port reach our server side whole, and its answer comes
// back, in both modes.
#include "transport/simpleobfs/simpleobfs.hpp"

#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/ss_peers.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::simpleobfs {
namespace {

using namespace krav::testsupport;

// Reads n bytes through the obfs server side, answers with them reversed.
awaitable<void> ServeOnce(std::shared_ptr<net::socket::TcpListener> l, bool tls, size_t n) {
  // Neither a failed accept nor a failed read is reported from here. The coroutine just returns,
  // and the test notices through its own ReadFull, which then gets no answer.
  auto c = co_await l->Accept();
  if (!c.ok()) co_return;
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  auto s = tls ? NewTLSObfsServer(*c) : NewHTTPObfsServer(*c);
  std::vector<uint8_t> got;
  std::vector<uint8_t> b(1000);
  // A Read gives at most the 1000 bytes of b and may give fewer, so the pieces are gathered until
  // n have come. Nothing is answered before that, so a lost byte on the way up leaves the test
  // without any answer.
  while (got.size() < n) {
    auto r = co_await s->Read(b);
    if (!r.ok()) co_return;
    got.insert(got.end(), b.begin(), b.begin() + long(*r));
  }
  // The reversal makes the answer differ from the upload, so bytes merely echoed on the way would
  // not pass the comparison.
  std::reverse(got.begin(), got.end());
  (void)co_await s->Write(got);
}

TEST(SimpleObfsInterop, OurServersUnderObfsLocal) {
  if (!HaveProgram(kObfsLocalBin)) GTEST_SKIP() << kObfsLocalBin << " missing (scripts/setup.sh installs it)";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "http");
    auto l = ListenLoopback();
    uint16_t serverPort = l->Addr()->GetAddrPort()->port;
    std::string up = RandomBytes(40000, 5);
    // The server has to be waiting in Accept before obfs-local connects to it, and it runs beside
    // the test, whose own calls block.
    Spawn(ServeOnce(l, tls, up.size()), "obfs server");
    TempDir dir("krav-obfs-local");
    PeerProcess local;
    uint16_t localPort = FreeLoopbackPort();
    ASSERT_TRUE(local.Start({kObfsLocalBin, "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1",
                             "-l", std::to_string(localPort), "--obfs", tls ? "tls" : "http", "--obfs-host",
                             "obfs.test"},
                            (dir / "obfs-local.log").string()));
    // Start returning does not mean that the program listens yet; connecting before it does would
    // be refused.
    ASSERT_TRUE(local.WaitForPort(localPort));
    auto c = RunSync(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), localPort}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (void)(*c)->SetReadDeadline(Clock::now() + kWait);
    ASSERT_TRUE(Await((*c)->Write(Bytes(up))));
    std::string back(up.size(), '\0');
    // ReadFull wants exactly as many bytes as were sent. If they don't all come, the failure shows
    // obfs-local's own log as well.
    auto st = Await(net::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size())));
    ASSERT_TRUE(st) << st.error().Message() << ReadFile(dir / "obfs-local.log");
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, up);
    (void)l->Close();
  }
}

}  // namespace
}  // namespace krav::transport::simpleobfs
