// Small faults found by attacking the core, each through a real KravCore
// driven over the app channel: the cache file's last batch at exit, a
// Shadowsocks server that announces a chunk longer than the format allows,
// and share links that no proxy can be made of.
#include "caller/caller.hpp"
#include "bridge/tests/core_session.hpp"
#include "testing/async.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/holding_server.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/shadowsocks/shadowaead.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

using testing_session::Json;

class HostileCore : public ::testing::Test {
 protected:
  void TearDown() override {
    if (core_) core_->Stop(5s);
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", testsupport::ReadFile(out_ / "core.log").c_str());
  }

  // A new core on home, initialised; its output goes on after the last one's.
  void StartCore(const std::filesystem::path& home) {
    caller::Options options;
    options.corePath = testsupport::CoreUnderTest();  // KRAV_CORE_UNDER_TEST: an older build
    options.outputFile = (out_ / "core.log").string();
    options.env = {"SAFE_PATHS="};
    auto started = caller::Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
    boost::json::object init{{"home-dir", home.string()}, {"version", 1}, {"key", ""}};
    ASSERT_EQ(Call("initVorta", Json(init)).data, boost::json::value(true));
  }
  caller::Reply Call(std::string_view method, const boost::json::value& data = nullptr) {
    auto r = core_->Call(method, data, 20s);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : caller::Reply{};
  }
  // Writes config.yaml into home and applies it; the setup's reply text.
  std::string Setup(const std::filesystem::path& home, std::string_view yaml) {
    testsupport::WriteFile(home / "config.yaml", yaml);
    return Call("setupConfig", Json(boost::json::object{})).Text();
  }
  // The provider's record in getExternalProviders; null when none.
  boost::json::value Provider(const std::string& name) {
    boost::system::error_code ec;
    auto list = boost::json::parse(Call("getExternalProviders").Text(), ec);
    if (ec || !list.is_array()) return nullptr;
    for (const auto& p : list.as_array())
      if (p.is_object() && p.as_object().contains("name") && p.as_object().at("name") == boost::json::value(name))
        return p;
    return nullptr;
  }

  TempDir out_{"krav-hostile-out"};
  std::unique_ptr<caller::Caller> core_;
};

// Until fd's peer ends the connection (EOF or reset), within wait; the bytes
// that came before are dropped.
bool EndsWithin(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// What goes into the cache file's batch (here a provider's subscription
// information, written when its fetch answers) survives every way the core
// ends at once: each of them once lost it.
TEST_F(HostileCore, CacheBatchSurvivesEveryWayOut) {
  const std::string body = "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}\n";
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\n"
      "Subscription-Userinfo: upload=1; download=2; total=3; expire=4\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  struct Way {
    std::string name;
    std::function<int(caller::Caller&)> end;  // gives the exit code
  };
  const Way ways[] = {
      {"crash action", [](caller::Caller& c) { (void)c.Call("crash", nullptr, 5s); return c.WaitExit(5s); }},
      {"termination signal", [](caller::Caller& c) { ::kill(c.Pid(), SIGTERM); return c.WaitExit(5s); }},
      {"app ends the session", [](caller::Caller& c) { return c.Stop(5s); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir home("krav-hostile-home");
    std::string yaml;
    {
      testsupport::HoldingServer server(answer);
      yaml = fmt::format(
          "mode: rule\nproxy-providers:\n  sub:\n    type: http\n    url: http://127.0.0.1:{}/sub\n"
          "    interval: 3600\nproxy-groups:\n  - {{name: G, type: select, use: [sub]}}\nrules:\n  - MATCH,DIRECT\n",
          server.Port());
      StartCore(home.path());
      if (HasFatalFailure()) return;
      ASSERT_EQ(Setup(home.path(), yaml), "");
      // Fetched: the information is known and the local copy is written.
      std::string path;
      ASSERT_TRUE(testsupport::Eventually([&] {
        auto p = Provider("sub");
        if (!p.is_object() || p.as_object().at("subscription-info").is_null()) return false;
        path = std::string(p.as_object().at("path").as_string());
        return std::filesystem::exists(path) && std::filesystem::file_size(path) == body.size();
      }));
      int code = way.end(*core_);
      EXPECT_GE(code, 0) << "the core did not end by itself";
      core_.reset();
    }
    // The server is gone: only the cache file can tell the information now
    // (the provider loads its local copy, in the background).
    StartCore(home.path());
    if (HasFatalFailure()) return;
    ASSERT_EQ(Setup(home.path(), yaml), "");
    boost::json::value p;
    EXPECT_TRUE(testsupport::Eventually([&] {
      p = Provider("sub");
      return p.is_object() && p.as_object().at("count") == boost::json::value(1) &&
             !p.as_object().at("subscription-info").is_null();
    })) << boost::json::serialize(p);
    if (p.is_object())
      EXPECT_EQ(boost::json::serialize(p.as_object().at("subscription-info")),
                R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
    EXPECT_EQ(core_->Stop(5s), 0);
    core_.reset();
  }
}

// A Shadowsocks server that answers a valid salt and then a sealed chunk
// length of 0xFFFF: the request ends at once instead of waiting for a
// chunk that the format cannot carry.
TEST_F(HostileCore, ShadowsocksChunkLengthAboveTheLimitEndsTheRequest) {
  namespace ss = transport::shadowsocks;
  auto cipher = ss::shadowaead::AESGCM(ss::Kdf("hostile-pw", 16));
  ASSERT_TRUE(cipher.ok()) << cipher.error().Message();
  ss::Bytes salt((*cipher)->SaltSize(), 0x5a);
  auto aead = (*cipher)->Encrypter(salt);
  ASSERT_TRUE(aead.ok());
  uint8_t nonce[32] = {};
  const uint8_t length[2] = {0xFF, 0xFF};
  uint8_t sealed[2 + ss::AEAD::kOverhead];
  ASSERT_TRUE((*aead)->Seal(nonce, length, sealed));
  std::string answer(salt.begin(), salt.end());
  answer.append(reinterpret_cast<const char*>(sealed), sizeof sealed);
  testsupport::HoldingServer server(answer);  // then holds the connection open

  TempDir home("krav-hostile-home");
  uint16_t mixed = testsupport::FreeLoopbackPort();
  StartCore(home.path());
  if (HasFatalFailure()) return;
  ASSERT_EQ(Setup(home.path(),
                  fmt::format("mixed-port: {}\nmode: rule\nproxies:\n"
                              "  - {{name: hostile, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, "
                              "password: hostile-pw}}\nrules:\n  - MATCH,hostile\n",
                              mixed, server.Port())),
            "");
  ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  int fd = -1;
  ASSERT_TRUE(testsupport::Eventually([&] {
    try {
      fd = testsupport::ConnectLoopbackFd(mixed);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  std::string request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\nhello";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(EndsWithin(fd, 5000ms)) << "the request still waits on the chunk";
  EXPECT_EQ(server.Accepted(), 1);
  ::close(fd);
}

// A subscription of share links from a file provider: links with a port
// outside 1-65535 or a NUL in the name once became proxies (ones that can
// never dial, or whose name is cut short as C text). They are left out now,
// with a warning, and the good links load.
TEST_F(HostileCore, ShareLinksWithBadPortsOrNulNamesAreLeftOut) {
  TempDir home("krav-hostile-home");
  testsupport::WriteFile(home.path() / "links.txt",
                         "trojan://pw@127.0.0.1:1#good-1\n"
                         "trojan://pw@127.0.0.1:70000#far-port\n"
                         "trojan://pw@127.0.0.1:0#zero-port\n"
                         "trojan://pw@127.0.0.1:2#nul%00name\n"
                         "socks5://127.0.0.1:3#good-2\n");
  StartCore(home.path());
  if (HasFatalFailure()) return;
  ASSERT_EQ(Setup(home.path(),
                  "mode: rule\nproxy-providers:\n  links:\n    type: file\n    path: ./links.txt\n"
                  "proxy-groups:\n  - {name: G, type: select, use: [links]}\nrules:\n  - MATCH,DIRECT\n"),
            "");
  // Loaded in the background: the good links, and only they.
  boost::json::value p;
  EXPECT_TRUE(testsupport::Eventually([&] {
    p = Provider("links");
    return p.is_object() && p.as_object().at("count") != boost::json::value(0);
  })) << boost::json::serialize(p);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.as_object().at("count"), boost::json::value(2));
  auto proxies = Call("getProxies").data;
  ASSERT_TRUE(proxies.is_object()) << boost::json::serialize(proxies);
  auto& group = proxies.as_object().at("proxies").as_object().at("G").as_object();
  EXPECT_EQ(boost::json::serialize(group.at("all")), R"(["good-1","good-2"])");
  EXPECT_NE(testsupport::ReadFile(out_ / "core.log").find("port 70000 is outside 1-65535"), std::string::npos);
}

}  // namespace
}  // namespace krav::bridge
