// curl as HTTP, SOCKS4/4a and SOCKS5 client of the mixed port.
#include "listener/mixed/mixed.hpp"

#include "adapter/inbound/access.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

namespace krav::listener::mixed {
namespace {

using testsupport::DirectTunnel;
using testsupport::RunCommand;
using testsupport::TinyHttpServer;

TEST(MixedInterop, CurlEveryProtocol) {
  if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  // The allow list is set by a free function and not through the listener, so it would outlive
  // this test. It is opened before the first connection and emptied again at the end.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
  auto tunnel = std::make_shared<DirectTunnel>();
  TinyHttpServer server;
  // Port 0 lets the system choose, so the address for curl must be read back from the listener.
  auto l = New("127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string proxy = (*l)->Address();
  struct Case {
    std::string args;
    Type type;
  };
  std::string port = std::to_string(server.Port());
  // With -p curl sends CONNECT even for a plain http URL, hence HTTPS; without it the request
  // itself goes to the proxy, hence HTTP. The 4a and hostname forms leave resolving localhost to
  // the proxy.
  const Case cases[] = {
      {"--socks4 " + proxy + " http://127.0.0.1:" + port + "/", Type::SOCKS4},
      {"--socks4a " + proxy + " http://localhost:" + port + "/", Type::SOCKS4},
      {"--socks5 " + proxy + " http://127.0.0.1:" + port + "/", Type::SOCKS5},
      {"--socks5-hostname " + proxy + " http://localhost:" + port + "/", Type::SOCKS5},
      {"-p -x http://" + proxy + " http://127.0.0.1:" + port + "/", Type::HTTPS},
      {"-x http://" + proxy + " http://127.0.0.1:" + port + "/", Type::HTTP},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(RunCommand("curl -s --max-time 15 " + c.args).out, TinyHttpServer::kBody) << c.args;
    // The tunnel keeps all metadata since the start, so each round waits for one more entry and
    // takes the last: one after the first case, six after the sixth.
    auto m = tunnel->WaitTCP(++n).back();
    EXPECT_EQ(m.Type, c.type) << c.args;
    EXPECT_EQ(m.InName, "DEFAULT-MIXED") << c.args;
  }
  adapter::inbound::SetAllowedIPs({});
}

}  // namespace
}  // namespace krav::listener::mixed
