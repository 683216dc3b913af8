// The whole road as the app drives it: the caller starts KravCore, initialises
// it, writes config.yaml with a select group over DIRECT and REJECT, applies
// it and opens the mixed port; requests through that port reach a loopback
// HTTP server and show up as events, connections and traffic; the group is
// switched, delays are tested, the log is forwarded and connections closed.
#include "bridge/tests/descriptor_limits.hpp"
#include "bridge/tests/core_session.hpp"
#include "caller/caller.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/holding_server.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using caller::Caller;
using caller::Event;
using caller::Reply;
using testsupport::ConnectLoopbackFd;
using testsupport::HoldingServer;
using testsupport::SendAllFd;
using testsupport::TempDir;
using testsupport::WriteFile;
using testing_limits::RaiseDescriptorLimit;
using testing_limits::WithDescriptorLimit;

constexpr int kWaitMs = 10000;
constexpr std::string_view kBody = "hello from loopback";

using testing_session::Json;

int ListenLoopback(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port nobody listens on now, from this test's own block.
uint16_t FreePort() { return testsupport::FreeLoopbackPort(); }

// A loopback HTTP server on threads: "/" answers kBody and closes; "/hold"
// sends a head and then a kilobyte every 50 ms until the peer goes away.
class HttpServer {
 public:
  HttpServer() : fd_(ListenLoopback()) {
    port_ = PortOf(fd_);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::lock_guard l(mu_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      ++requests_;
      if (head.find(" /hold ") != std::string::npos) {
        std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        std::string chunk(1024, 'x');
        bool ok = ::send(c, start.data(), start.size(), MSG_NOSIGNAL) > 0;
        for (int i = 0; ok && !stop_ && i < 2000; ++i) {
          ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
          std::this_thread::sleep_for(50ms);  // pacing of the stream, not synchronisation
        }
      } else {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }

  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// A client of the mixed port. Its source port is below the ephemeral range,
// so it can never equal the local port of one of the core's own outbound
// connections (the loopback detector would refuse it).
class Client {
 public:
  explicit Client(uint16_t proxyPort) {
    static std::atomic<uint16_t> next{static_cast<uint16_t>(20000 + (::getpid() % 200) * 50)};
    for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_port = htons(next++);
      if (next >= 32000) next = 20000;
      src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        continue;
      }
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(proxyPort);
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        if (errno == ECONNREFUSED) return;
        continue;
      }
      fd_ = fd;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  void Get(uint16_t port, std::string_view path) {
    std::string req = "GET http://127.0.0.1:" + std::to_string(port) + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  // Reads until the text holds want, the peer closes, or the wait ends.
  std::string ReadUntil(std::string_view want, int waitMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (want.empty() || got_.find(want) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) != 1) break;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the peer closed within the wait (data before the close is read).
  bool WaitClosed(int waitMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) closed_ = true;
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCore();
    mixedPort_ = FreePort();
    WriteFile(home_ / "config.yaml",
              "mixed-port: " + std::to_string(mixedPort_) +
                  "\n"
                  "allow-lan: false\n"
                  "mode: rule\n"
                  "log-level: info\n" +
                  ProfileAndRules());
    Apply();
  }
  void TearDown() override {
    if (core_) {
      EXPECT_EQ(core_->Stop(10s), 0);
    }
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", testsupport::ReadFile(out_ / "core.log").c_str());
  }

  // The rest of config.yaml: a select group over DIRECT and REJECT for everything.
  virtual std::string ProfileAndRules() const {
    return "proxy-groups:\n"
           "  - name: Proxy\n"
           "    type: select\n"
           "    proxies: [DIRECT, REJECT]\n"
           "rules:\n"
           "  - MATCH,Proxy\n";
  }
  void StartCore() {
    caller::Options options;
    options.corePath = testsupport::CoreUnderTest();
    options.outputFile = (out_ / "core.log").string();
    auto started = Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
    boost::json::object init{{"home-dir", home_.path().string()}, {"version", 1}, {"key", ""}};
    ASSERT_EQ(Call("initVorta", Json(init)).data, boost::json::value(true));
  }
  void Apply() {
    ASSERT_EQ(Text("setupConfig", Json({{"test-url", "http://127.0.0.1:" + std::to_string(http_.Port()) + "/"}})),
              "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }

  Reply Call(std::string_view method, const boost::json::value& data = nullptr) {
    auto r = core_->Call(method, data, 20s);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Reply{};
  }
  std::string Text(std::string_view method, const boost::json::value& data = nullptr) {
    Reply r = Call(method, data);
    EXPECT_EQ(r.code, 0) << method << " " << boost::json::serialize(r.data);
    return r.Text();
  }
  boost::json::object TextObject(std::string_view method, const boost::json::value& data = nullptr) {
    auto parsed = boost::json::parse(Text(method, data));
    return parsed.is_object() ? parsed.as_object() : boost::json::object{};
  }

  // A request event for the server's port.
  std::optional<Event> WaitRequestEvent() {
    std::string port = std::to_string(http_.Port());
    return core_->WaitEvent("request", std::chrono::milliseconds(kWaitMs), [port](const Event& e) {
      auto* o = e.data.if_object();
      if (!o || !o->contains("metadata") || !o->at("metadata").is_object()) return false;
      auto& md = o->at("metadata").as_object();
      return md.contains("destinationPort") && md.at("destinationPort") == boost::json::value(port);
    });
  }

  TempDir out_{"krav-e2e-out"};
  TempDir home_{"krav-e2e-home"};
  HttpServer http_;
  uint16_t mixedPort_ = 0;
  std::unique_ptr<Caller> core_;
};

TEST_F(EndToEnd, RequestsEventsTrafficSelectionDelayLogAndClose) {
  ASSERT_EQ(Call("startLog").data, boost::json::value(true));

  // A request through the mixed port reaches the server via DIRECT.
  {
    Client client(mixedPort_);
    ASSERT_TRUE(client.Connected());
    client.Get(http_.Port(), "/");
    EXPECT_NE(client.ReadUntil(kBody).find(kBody), std::string::npos);
  }
  auto request = WaitRequestEvent();
  ASSERT_TRUE(request.has_value()) << "no request event";
  auto& tracked = request->data.as_object();
  for (auto key : {"id", "metadata", "start", "chains", "rule", "rulePayload"})
    EXPECT_TRUE(tracked.contains(key)) << key;

  // The log is forwarded while the request is served.
  EXPECT_TRUE(core_->WaitEvent("log", std::chrono::milliseconds(kWaitMs)).has_value());

  // The total counts the bytes; DIRECT traffic is not proxied traffic.
  auto total = TextObject("getTotalTraffic", false);
  EXPECT_GT(total["down"].to_number<int64_t>(), 0);
  EXPECT_GT(total["up"].to_number<int64_t>(), 0);
  auto proxied = TextObject("getTotalTraffic", true);
  EXPECT_EQ(proxied["down"].to_number<int64_t>(), 0);

  // A streaming connection is listed, counted per second and closed by
  // closeConnections.
  Client hold(mixedPort_);
  ASSERT_TRUE(hold.Connected());
  hold.Get(http_.Port(), "/hold");
  ASSERT_NE(hold.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  auto holdEvent = WaitRequestEvent();
  ASSERT_TRUE(holdEvent.has_value());
  std::string holdId(holdEvent->data.as_object().at("id").as_string());
  auto connections = TextObject("getConnections");
  bool listed = false;
  if (connections["connections"].is_array())
    for (const auto& c : connections["connections"].as_array()) listed |= c.as_object().at("id") == boost::json::value(holdId);
  EXPECT_TRUE(listed) << boost::json::serialize(connections);

  bool counted = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !counted && std::chrono::steady_clock::now() < until;) {
    counted = TextObject("getTraffic", false)["down"].to_number<int64_t>() > 0;
    if (!counted) hold.ReadUntil("", 200);  // keep reading while the tick turns over
  }
  EXPECT_TRUE(counted) << "the per-second download stayed 0";

  EXPECT_EQ(Call("closeConnections").data, boost::json::value(true));
  EXPECT_TRUE(hold.WaitClosed()) << "the held connection stayed open";
  EXPECT_EQ(Call("closeConnection", boost::json::value(holdId)).data, boost::json::value(false));

  // The group lists and switches.
  auto proxies = Call("getProxies").data;
  ASSERT_TRUE(proxies.is_object()) << boost::json::serialize(proxies);
  auto& all = proxies.as_object().at("all").as_array();
  ASSERT_GE(all.size(), 2u) << boost::json::serialize(all);
  EXPECT_EQ(all[0], boost::json::value("GLOBAL"));
  EXPECT_EQ(all[1], boost::json::value("Proxy"));
  EXPECT_TRUE(proxies.as_object().at("proxies").as_object().contains("DIRECT"));

  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "Nope"}, {"proxy-name", "DIRECT"}})), "Not found group");
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "DIRECT"}, {"proxy-name", "REJECT"}})),
            "Group is not selectable");
  EXPECT_NE(Text("changeProxy", Json({{"group-name", "Proxy"}, {"proxy-name", "absent"}})), "");
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "Proxy"}, {"proxy-name", "REJECT"}})), "");
  auto now = Call("getProxies").data.as_object().at("proxies").as_object().at("Proxy").as_object().at("now");
  EXPECT_EQ(now, boost::json::value("REJECT"));
  int before = http_.Requests();
  {
    Client client(mixedPort_);
    ASSERT_TRUE(client.Connected());
    client.Get(http_.Port(), "/");
    std::string answer = client.ReadUntil(kBody, 3000);
    EXPECT_EQ(answer.find(kBody), std::string::npos) << answer;
  }
  EXPECT_EQ(http_.Requests(), before);
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "Proxy"}, {"proxy-name", "DIRECT"}})), "");

  // A delay test replies and raises the event.
  std::string url = "http://127.0.0.1:" + std::to_string(http_.Port()) + "/";
  core_->ClearEvents();
  auto delay = boost::json::parse(Text("asyncTestDelay", Json({{"proxy-name", "DIRECT"}, {"timeout", 5000}})));
  EXPECT_EQ(delay.as_object().at("url"), boost::json::value(url)) << "the default test URL is the setup's";
  EXPECT_EQ(delay.as_object().at("name"), boost::json::value("DIRECT"));
  EXPECT_GT(delay.as_object().at("value").to_number<int64_t>(), 0);
  auto delayEvent = core_->WaitEvent("delay", std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(delayEvent.has_value());
  EXPECT_EQ(delayEvent->data.as_object().at("name"), boost::json::value("DIRECT"));
  auto rejected = boost::json::parse(Text("asyncTestDelay", Json({{"proxy-name", "REJECT"}, {"timeout", 2000}})));
  EXPECT_EQ(rejected.as_object().at("value"), boost::json::value(-1));
}

// ---- hostile clients and broken upstreams, through the real core ----

struct ReadOutcome {
  std::string data;
  bool closed = false;  // orderly end
  int error = 0;        // errno of a failed read (ECONNRESET for a reset)
};

// Reads until the peer ends, fails, want.size() bytes came (when want > 0),
// or the wait passes.
ReadOutcome ReadFd(int fd, size_t want = 0, int waitMs = kWaitMs) {
  ReadOutcome out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (want == 0 || out.data.size() < want) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, want ? std::min(sizeof buf, want - out.data.size()) : sizeof buf, 0);
    if (n == 0) {
      out.closed = true;
      break;
    }
    if (n < 0) {
      out.error = errno;
      break;
    }
    out.data.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string PortBytes(uint16_t port) { return {char(port >> 8), char(port & 0xff)}; }

// The core with a rule that refuses "localhost" and everything else direct,
// selections stored in the cache file.
class Hostile : public EndToEnd {
 protected:
  std::string ProfileAndRules() const override {
    return "profile:\n"
           "  store-selected: true\n"
           "proxy-groups:\n"
           "  - name: Proxy\n"
           "    type: select\n"
           "    proxies: [DIRECT, REJECT]\n"
           "rules:\n"
           "  - DOMAIN,localhost,REJECT\n"
           "  - DOMAIN,picked.test,Proxy\n"
           "  - MATCH,DIRECT\n";
  }
  std::string Now(const std::string& group) {
    auto r = core_->Call("getProxies", nullptr, 20s);
    if (!r.ok() || !r->data.is_object()) return "";
    auto& g = r->data.as_object().at("proxies").as_object().at(group).as_object();
    return std::string(g.at("now").as_string());
  }
  // What the core answers to bytes sent on a fresh client connection.
  ReadOutcome Exchange(std::string_view bytes, size_t want = 0, int waitMs = 5000) {
    int fd = ConnectLoopbackFd(mixedPort_);
    if (fd < 0) return {};
    SendAllFd(fd, bytes);
    auto got = ReadFd(fd, want, waitMs);
    ::close(fd);
    return got;
  }
};

// Each row: what a client sends, what must come back, and whether the
// loopback server may be reached. Every row failed on the core before.
TEST_F(Hostile, RegressionTable) {
  const std::string port = std::to_string(http_.Port());
  const std::string s5 = std::string("\x05\x01\x00", 3);
  const std::string nulName = std::string("localhost\0.ok.test", 18);
  struct Row {
    std::string name, send, replyPrefix;  // replyPrefix: text, or hex when it starts with "hex:"
    bool reachesServer;
  };
  const Row rows[] = {
      {"domain rule by letter case (HTTP)",
       "GET http://LocalHost:" + port + "/ HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n", "HTTP/1.1 502", false},
      {"domain rule by letter case (CONNECT)",
       "CONNECT LOCALHOST:" + port + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n\r\n", false},
      {"domain rule by letter case (SOCKS5)",
       s5 + std::string("\x05\x01\x00\x03\x09", 5) + "LocalHost" + PortBytes(http_.Port()) +
           "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "hex:050005000001", false},
      {"name cut at a NUL (SOCKS5)",
       s5 + std::string("\x05\x01\x00\x03\x12", 5) + nulName + PortBytes(http_.Port()), "hex:050005040001", false},
      {"empty name (SOCKS5)", s5 + std::string("\x05\x01\x00\x03\x00", 5) + PortBytes(http_.Port()),
       "hex:050005040001", false},
      {"port 0 (SOCKS5)", s5 + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00", 10), "hex:050005020001",
       false},
      {"port out of range (CONNECT)", "CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"port 0 (CONNECT)", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"empty port (CONNECT)", "CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"%00 port (CONNECT)", "CONNECT 127.0.0.1:%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"no acceptable method (SOCKS5)", std::string("\x05\x01\x01", 3), "hex:05ff", false},
      {"unknown command (SOCKS5)", s5 + std::string("\x05\x09\x00\x01\x7f\x00\x00\x01", 8) + PortBytes(http_.Port()),
       "hex:050005070001", false},
      {"unknown address type (SOCKS5)", s5 + std::string("\x05\x01\x00\x05", 4), "hex:050005080001", false},
      {"request of version 4 (SOCKS5)",
       s5 + std::string("\x04\x01\x00\x01\x7f\x00\x00\x01", 8) + PortBytes(http_.Port()), "hex:050005010001", false},
      {"request line over the cap", "GET http://127.0.0.1:" + port + "/" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414", false},
      {"head over the cap",
       "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       false},
      {"header without a colon", "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nNo colon\r\n\r\n", "HTTP/1.1 400",
       false},
      {"Content-Length and Transfer-Encoding",
       "POST http://127.0.0.1:" + port +
           "/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int before = http_.Requests();
    auto got = Exchange(row.send, 0, 3000);
    if (row.replyPrefix.rfind("hex:", 0) == 0) {
      std::string want = row.replyPrefix.substr(4);
      EXPECT_EQ(Hex(got.data).substr(0, want.size()), want);
    } else {
      EXPECT_EQ(got.data.substr(0, row.replyPrefix.size()), row.replyPrefix) << got.data.substr(0, 200);
    }
    EXPECT_EQ(got.data.find(kBody), std::string::npos) << "served";
    if (!row.reachesServer) EXPECT_EQ(http_.Requests(), before) << "the server was reached";
  }
}

TEST_F(Hostile, AbsoluteUrlBeatsTheHostHeader) {
  HttpServer decoy;
  std::string request = "GET http://127.0.0.1:" + std::to_string(http_.Port()) +
                        "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(decoy.Port()) + "\r\n\r\n";
  auto got = Exchange(request, 0, 5000);
  EXPECT_NE(got.data.find(kBody), std::string::npos) << got.data;
  EXPECT_EQ(http_.Requests(), 1);
  EXPECT_EQ(decoy.Requests(), 0) << "the Host header chose the server";
}

TEST_F(Hostile, UpstreamResetReachesTheClientAsAReset) {
  HoldingServer up("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial", HoldingServer::Then::Reset);
  for (bool viaConnect : {true, false}) {
    SCOPED_TRACE(viaConnect ? "CONNECT" : "SOCKS5");
    int fd = ConnectLoopbackFd(mixedPort_);
    ASSERT_GE(fd, 0);
    std::string p = std::to_string(up.Port());
    if (viaConnect) {
      SendAllFd(fd, "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n");
    } else {
      SendAllFd(fd, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + PortBytes(up.Port()));
    }
    auto got = ReadFd(fd);
    EXPECT_NE(got.data.find("partial"), std::string::npos) << Hex(got.data.substr(0, 64));
    EXPECT_FALSE(got.closed) << "the cut-off download ended like a complete one";
    EXPECT_EQ(got.error, ECONNRESET);
    ::close(fd);
  }
}

// A client that resets after sending closes both sides at once, also when
// the upstream never answers; the core's descriptors return.
// The sockets the process has open (the relay's pool of splice pipes may
// rightly keep pipes).
size_t OpenSocketsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(e.path(), link).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Waits (bounded) until done() holds; gives its last answer. Looked at
// every 100 ms: a look at the core's descriptors reads all of /proc/PID/fd,
// and one wait here lasts the core's 30 s half-close time.
template <class F>
bool WaitUntil(F&& done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// n CONNECT tunnels through the mixed port to up, each sending "hello",
// answered and arrived.
std::vector<int> OpenHelloTunnels(uint16_t mixedPort, HoldingServer& up, int n) {
  std::vector<int> clients;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectLoopbackFd(mixedPort);
    SendAllFd(fd, "CONNECT 127.0.0.1:" + std::to_string(up.Port()) + " HTTP/1.1\r\n\r\nhello");
    clients.push_back(fd);
  }
  for (int fd : clients) EXPECT_EQ(ReadFd(fd, 39).data, "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_TRUE(WaitUntil([&] { return up.Accepted() >= n; }, 10s));
  return clients;
}

TEST_F(Hostile, ClientResetClosesTheSilentUpstreamAtOnce) {
  HoldingServer up;
  const size_t baseline = OpenSocketsOf(core_->Pid());
  constexpr int kClients = 50;
  for (int fd : OpenHelloTunnels(mixedPort_, up, kClients)) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return up.ClosedByPeer() == kClients; }, 10s))
      << "upstream connections held after their clients reset";
  EXPECT_TRUE(WaitUntil([&] { return OpenSocketsOf(core_->Pid()) == baseline; }, 10s))
      << "the core's sockets did not return";
}

// Clients that finish normally while their upstream accepted and never
// answers nor closes: after the half-close time (30 s) the core lets both
// sides go. (This test waits that long.)
TEST_F(Hostile, SilentUpstreamIsLetGoAfterTheHalfCloseTime) {
  HoldingServer up;
  const size_t baseline = OpenSocketsOf(core_->Pid());
  for (int fd : OpenHelloTunnels(mixedPort_, up, 20)) ::close(fd);  // an orderly end: the FIN is passed on
  EXPECT_TRUE(WaitUntil([&] { return OpenSocketsOf(core_->Pid()) == baseline; }, 50s))
      << "tunnels to a silent upstream held after their clients left";
}

// Thousands of concurrent clients from ephemeral ports: none is taken for
// one of the core's own outgoing connections.
// Raises this process's descriptor limit to at least n (the core started
// afterwards inherits it); false when the hard limit is lower.
TEST_F(Hostile, ConcurrentLocalClientsAreNotRefusedAsLoops) {
  constexpr int kClients = 2000;
  // Two descriptors per client here (client and upstream end) and in the core.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (!RaiseDescriptorLimit(3 * kClients)) GTEST_SKIP() << "descriptor limit too low for this many clients";
  if (before.rlim_cur < 3 * kClients) {
    ASSERT_EQ(core_->Stop(10s), 0);  // again with the higher limit
    core_.reset();
    StartCore();
    Apply();
  }
  HoldingServer up;
  std::vector<int> clients;
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(up.Port()) + " HTTP/1.1\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectLoopbackFd(mixedPort_);
    ASSERT_GE(fd, 0) << i;
    SendAllFd(fd, connect);
    clients.push_back(fd);
  }
  auto until = std::chrono::steady_clock::now() + 30s;
  while (up.Accepted() < kClients && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(up.Accepted(), kClients) << "clients were refused";
  for (int fd : clients) ::close(fd);
  std::string log = testsupport::ReadFile(out_ / "core.log");
  EXPECT_EQ(log.find("reject loopback connection"), std::string::npos);
}

// The core out of descriptors (RLIMIT_NOFILE 1024) with clients still
// coming: accepting pauses with one warning per episode, and once the
// clients leave a new one is served.
TEST_F(Hostile, OutOfDescriptorsWarnsOnceAndServesAgain) {
  constexpr int kClients = 1500;  // two descriptors each in the core
  if (!RaiseDescriptorLimit(2 * kClients + 100)) GTEST_SKIP() << "descriptor limit too low for this many clients";
  ASSERT_EQ(core_->Stop(10s), 0);
  core_.reset();
  ASSERT_TRUE(WithDescriptorLimit(1024, [this] { StartCore(); }));  // the core inherits the limit
  ASSERT_FALSE(HasFatalFailure());
  Apply();

  HoldingServer up;
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(up.Port()) + " HTTP/1.1\r\n\r\n";
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectLoopbackFd(mixedPort_);
    ASSERT_GE(fd, 0) << i;
    SendAllFd(fd, connect);
    clients.push_back(fd);
  }
  auto warnings = [this] {
    std::string log = testsupport::ReadFile(out_ / "core.log");
    int n = 0;
    for (size_t at = 0; (at = log.find("accept failed, pausing", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (warnings() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(warnings(), 1) << "accept errors not reported once";
  EXPECT_LT(up.Accepted(), kClients);
  for (int fd : clients) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  // Served again: a plain request through the port.
  bool served = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !served && std::chrono::steady_clock::now() < end;) {
    auto got = Exchange("GET http://127.0.0.1:" + std::to_string(http_.Port()) + "/ HTTP/1.1\r\n\r\n", 0, 3000);
    served = got.data.find(kBody) != std::string::npos;
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(warnings(), 1);
}

TEST_F(Hostile, StoredSelectionSurvivesARestart) {
  EXPECT_EQ(Now("Proxy"), "DIRECT");
  auto r = core_->Call("changeProxy", Json({{"group-name", "Proxy"}, {"proxy-name", "REJECT"}}), 20s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text(), "");
  EXPECT_EQ(core_->Stop(10s), 0);
  core_.reset();
  StartCore();
  Apply();
  EXPECT_EQ(Now("Proxy"), "REJECT") << "the selection was not stored";
}

}  // namespace
}  // namespace krav::bridge
