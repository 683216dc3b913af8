// The Sudoku pair as two processes: KravCore holds a `sudoku` listener (its
// flows go direct), this test's mixed port holds the core's sudoku adapter
// pointing at it. curl reaches a loopback nginx byte for byte and a DNS
// question reaches dnsmasq over UDP over TCP, on the plain, tunnel and
// multiplex roads.
#include "adapter/parser.hpp"
#include "caller/caller.hpp"
#include "common/structure/structure.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/openssl_at_exit.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using namespace krav::testsupport;

// Both ends must hold the same key. It is pasted into single-quoted YAML for the listener and
// double-quoted JSON for the adapter, so a quote character or backslash here would break one of
// the two texts.
constexpr const char* kPairKey = "two-process sudoku key";

TEST(SudokuPair, AdapterHereListenerInKravCore) {
  for (const char* p : {kNginxBin, "/usr/bin/curl"})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
  TempDir dir("krav-sudoku-pair");
  NginxPeer web;
  uint16_t webPort = FreeLoopbackPort();
  ASSERT_TRUE(web.Start(NginxStatic(webPort), webPort)) << web.Log();
  const std::string payload = RandomBytes(300000, 5);
  WriteFile(web.Www() / "file.bin", payload);
  DnsmasqPeer dns;
  // dnsmasq is optional, unlike nginx and curl: when it is missing or fails to start, only the DNS
  // question is left out of each road and the downloads still run.
  const bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();

  TempDir home("krav-sudoku-pair-home");
  caller::Options options;
  options.corePath = KRAV_CORE_PATH;
  options.outputFile = (dir / "core.log").string();
  auto core = caller::Caller::Start(options);
  ASSERT_TRUE(core.ok()) << core.error().Message();
  // EXPECT_TRUE is used because the ASSERT macros return void and cannot stand in a lambda that
  // returns a value. A failed call is recorded and gives an empty Reply, so the test goes on to
  // the caller's own check.
  auto call = [&](std::string_view method, const boost::json::value& data) {
    auto r = (*core)->Call(method, data, 20s);
    EXPECT_TRUE(r.ok()) << method;
    return r.ok() ? *r : caller::Reply{};
  };
  // The object is serialized first and then wrapped in a value, so the core receives a JSON string
  // holding JSON text, not a nested object. setupConfig is called the same way.
  boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
  ASSERT_EQ(call("initVorta", boost::json::value(boost::json::serialize(init))).data, boost::json::value(true));

  // The key strings are spliced in right after an existing entry, so each is either empty or
  // starts with a comma. For "plain, no mask" the YAML ends in "true, disable-http-mask: true}"
  // and the JSON in "\"http-mask\": false}".
  struct Road {
    std::string name, serverKeys, adapterKeys;
  };
  const Road roads[] = {
      {"plain, legacy mask", "", ""},
      {"plain, no mask", ", disable-http-mask: true", R"(, "http-mask": false)"},
      {"stream", ", http-mask-mode: stream", R"(, "http-mask-mode": "stream")"},
      {"ws", ", http-mask-mode: ws", R"(, "http-mask-mode": "ws")"},
      {"poll, shared client", ", http-mask-mode: poll", R"(, "http-mask-mode": "poll", "http-mask-multiplex": "auto")"},
      {"multiplex", "", R"(, "http-mask-multiplex": "on")"},
  };
  // One core process serves all the roads: each round overwrites config.yaml with a listener on a
  // fresh port and applies it again.
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    const uint16_t port = FreeLoopbackPort();
    WriteFile(home / "config.yaml",
              fmt::format("allow-lan: false\nmode: direct\nlog-level: info\n"
                          "listeners:\n"
                          "  - {{name: sd, type: sudoku, listen: 127.0.0.1, port: {}, key: '{}',\n"
                          "     allow-private-destinations: true{}}}\n",
                          port, kPairKey, r.serverKeys));
    auto setup = call("setupConfig", boost::json::value(boost::json::serialize(boost::json::object{})));
    ASSERT_EQ(setup.code, 0) << boost::json::serialize(setup.data);
    (void)call("startListener", nullptr);
    // The reply of startListener is discarded, so this wait is what shows that the listener
    // accepts connections before the adapter dials it.
    ASSERT_TRUE(Eventually([port] { return LoopbackPortOpen(port); })) << ReadFile(dir / "core.log");

    auto entry = structure::ParseJSON(fmt::format(
        R"({{"name": "sd", "type": "sudoku", "server": "127.0.0.1", "port": {}, "key": "{}"{}}})", port, kPairKey,
        r.adapterKeys));
    auto proxy = adapter::ParseProxy(*entry->IfMap());
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    {
      // The inner block destroys the mixed port before the proxy it uses is closed.
      MixedCore mixed(*proxy);
      ASSERT_TRUE(mixed.ok());
      // The second download goes through the same adapter, so a road that works only for its first
      // flow fails here.
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(mixed.Curl(fmt::format("http://127.0.0.1:{}/file.bin", webPort)).out, payload)
            << ReadFile(dir / "core.log");
      if (haveDns) ExpectDnsAnswer(*proxy, dns);
    }
    (void)(*proxy)->Close();
  }
  // A peer that is no Sudoku client reaches the fallback through the core.
  const uint16_t port = FreeLoopbackPort();
  WriteFile(home / "config.yaml",
            fmt::format("allow-lan: false\nmode: direct\nlog-level: info\n"
                        "listeners:\n"
                        "  - {{name: sd, type: sudoku, listen: 127.0.0.1, port: {}, key: '{}',\n"
                        "     handshake-timeout: 1, fallback: '127.0.0.1:{}'}}\n",
                        port, kPairKey, webPort));
  auto setup = call("setupConfig", boost::json::value(boost::json::serialize(boost::json::object{})));
  ASSERT_EQ(setup.code, 0) << boost::json::serialize(setup.data);
  (void)call("startListener", nullptr);
  ASSERT_TRUE(Eventually([port] { return LoopbackPortOpen(port); })) << ReadFile(dir / "core.log");
  // curl is given no proxy option: it speaks plain HTTP straight to the sudoku port, and can get
  // the payload only if the listener hands the connection to nginx.
  auto r = RunCommand(fmt::format("/usr/bin/curl -sS --max-time 20 http://127.0.0.1:{}/file.bin", port), 30);
  EXPECT_EQ(r.out, payload) << ReadFile(dir / "core.log");
  EXPECT_EQ((*core)->Stop(10s), 0);
}

}  // namespace
}  // namespace krav::bridge
