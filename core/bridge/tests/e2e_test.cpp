// The whole road as the app drives it: the caller starts KravCore, initialises
// it, writes config.yaml with a select group over DIRECT and REJECT, applies
// it and opens the mixed port; requests through that port reach a loopback
// HTTP server and show up as events, connections and traffic; the group is
// switched, delays are tested, the log is forwarded and connections closed.
#include "caller/caller.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr int kWaitMs = 10000;
constexpr std::string_view kBody = "hello from loopback";

boost::json::value Json(const boost::json::value& v) { return boost::json::value(boost::json::serialize(v)); }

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

// A port nobody listens on now.
uint16_t FreePort() {
  int fd = ListenLoopback();
  uint16_t port = PortOf(fd);
  ::close(fd);
  return port;
}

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
    caller::Options options;
    options.corePath = KRAV_CORE_PATH;
    options.outputFile = (out_ / "core.log").string();
    auto started = Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
    boost::json::object init{{"home-dir", home_.path().string()}, {"version", 1}, {"key", ""}};
    ASSERT_EQ(Call("initVorta", Json(init)).data, boost::json::value(true));
    mixedPort_ = FreePort();
    WriteFile(home_ / "config.yaml",
              "mixed-port: " + std::to_string(mixedPort_) +
                  "\n"
                  "allow-lan: false\n"
                  "mode: rule\n"
                  "log-level: info\n"
                  "proxy-groups:\n"
                  "  - name: Proxy\n"
                  "    type: select\n"
                  "    proxies: [DIRECT, REJECT]\n"
                  "rules:\n"
                  "  - MATCH,Proxy\n");
    ASSERT_EQ(Text("setupConfig", Json({{"test-url", "http://127.0.0.1:" + std::to_string(http_.Port()) + "/"}})),
              "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }
  void TearDown() override {
    if (core_) {
      EXPECT_EQ(core_->Stop(10s), 0);
    }
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", testsupport::ReadFile(out_ / "core.log").c_str());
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

}  // namespace
}  // namespace krav::bridge
