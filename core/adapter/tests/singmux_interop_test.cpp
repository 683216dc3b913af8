// The multiplexer wrapper under curl: 100 parallel downloads from a loopback
// nginx through the core's mixed port and a socks5 adapter wrapped with
// `smux`, to the small test SOCKS5 server that hands the carriers to the
// multiplexer's server side.
#include "adapter/outbound/singmux.hpp"
#include "adapter/outbound/socks5.hpp"
#include "adapter/proxy.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/mux_server.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

TEST(SingMuxInterop, ParallelCurlDownloadsShareCarriers) {
  if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "needs nginx-light and curl";
  NginxPeer web;
  uint16_t webPort = FreeLoopbackPort();
  std::filesystem::create_directories(web.Www());
  const std::string body = RandomBytes(256 * 1024, 11);
  WriteFile(web.Www() / "file", body);
  ASSERT_TRUE(web.Start(NginxStatic(webPort), webPort)) << web.Log();
  const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/file";

  struct Case {
    const char* protocol;
    int maxConnections, minStreams, maxStreams;
  };
  for (const Case& c : {Case{"smux", 4, 0, 0}, Case{"yamux", 0, 0, 30}, Case{"h2mux", 3, 10, 0}}) {
    SCOPED_TRACE(c.protocol);
    MuxSocksServer server;
    Socks5Option s;
    s.Name = "mux-curl";
    s.Server = "127.0.0.1";
    s.Port = server.port;
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = c.protocol;
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto mux = NewSingMux(o, *NewSocks5(s));
    ASSERT_TRUE(mux.ok()) << mux.error().Message();
    MixedCore core(adapter::NewProxy(*mux));
    ASSERT_TRUE(core.ok());
    // One curl with its 100 transfers open at once (a hundred curl
    // processes cost more CPU than the whole path under test).
    auto r = RunCommand("/usr/bin/curl -sS --no-progress-meter -Z --parallel-max 100 --parallel-immediate --max-time 30 "
                        "--local-port 20000-32000 --socks5-hostname " +
                            core.Address() + " -o /dev/null -w '%{size_download}\\n' '" + url + "?[1-100]'",
                        90);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::istringstream lines(r.out);
    int ok = 0;
    for (std::string line; std::getline(lines, line);) ok += line == std::to_string(body.size());
    EXPECT_EQ(ok, 100) << r.out;
    EXPECT_GE(server.Carriers(), 1);
    if (c.maxConnections > 0) EXPECT_LE(server.Carriers(), c.maxConnections);
    EXPECT_EQ(server.Direct(), 0);
    (void)(*mux)->Close();
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
