// The REST controller of a real KravCore under hostile clients: refusals
// come from the request head alone, before any body is read, and a patch
// with a port no listener can take changes nothing.
//
// KRAV_CORE_UNDER_TEST runs the rows against another build of the core.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/process_rss.hpp"
#include "caller/caller.hpp"
#include "testing/async.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using testsupport::ConnectLoopbackFd;
using testsupport::SendAllFd;

constexpr const char* kSecret = "hostile-secret";
constexpr size_t kBigBody = 60u << 20;

struct Answer {
  std::string data;
  bool ended = false;  // the core closed (or reset) the connection
  int Status() const {
    int status = 0;
    std::sscanf(data.c_str(), "HTTP/1.1 %d", &status);
    return status;
  }
  std::string Body() const {
    auto at = data.find("\r\n\r\n");
    return at == std::string::npos ? "" : data.substr(at + 4);
  }
};

// Reads until the core ends the connection or waitMs pass.
Answer ReadAnswer(int fd, int waitMs) {
  Answer a;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.ended = n == 0 || errno == ECONNRESET;
      break;
    }
    a.data.append(buf, static_cast<size_t>(n));
  }
  return a;
}

class HostileController : public testing_session::CoreSession {
 protected:
  void SetUp() override {
    CoreSession::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    Apply(kSecret);
  }

  // The whole apply, which re-creates the controller with this secret.
  void Apply(const std::string& secret) {
    testsupport::WriteFile(home_ / "config.yaml",
                           fmt::format("port: {}\nsocks-port: {}\nmixed-port: {}\nallow-lan: false\nmode: rule\n"
                                       "log-level: info\nexternal-controller: 127.0.0.1:{}\nsecret: \"{}\"\n"
                                       "rules:\n  - MATCH,DIRECT\n",
                                       httpPort_, socksPort_, mixedPort_, api_, secret));
    ASSERT_EQ(Call("setupConfig", boost::json::value("{}")).Text(), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
    ASSERT_TRUE(testsupport::Eventually([this] { return testsupport::LoopbackPortOpen(api_); }));
  }

  // Bytes on a fresh connection to the controller and what comes back.
  Answer Exchange(const std::string& bytes, int waitMs = 3000) {
    int fd = ConnectLoopbackFd(api_);
    SendAllFd(fd, bytes);
    Answer a = ReadAnswer(fd, waitMs);
    ::close(fd);
    return a;
  }

  // One request with the secret and a JSON body; the connection closes.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return Exchange(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                                method, path, kSecret, body.size(), body),
                    10000);
  }

  const uint16_t api_ = testsupport::FreeLoopbackPort();
  const uint16_t httpPort_ = testsupport::FreeLoopbackPort();
  const uint16_t socksPort_ = testsupport::FreeLoopbackPort();
  const uint16_t mixedPort_ = testsupport::FreeLoopbackPort();
};

// Each row sends only a request head (and at most a little of its body): the
// answer must come without the body, and the connection must end. Every
// refusal row failed on the core before: it waited for the body, answered
// 413 or 100 Continue first, or kept the connection. The last secret row is
// the control: with the secret the body is read and the connection serves
// the next request.
TEST_F(HostileController, RefusalsComeFromTheHeadAlone) {
  const std::string big = std::to_string(kBigBody);
  const std::string ws =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Row {
    const char* name;
    bool secret;  // the controller has one
    std::string send;
    int status;     // of the first answer
    std::string has;  // a text the answers carry; empty: not checked
  };
  const std::string unauthorized = "\r\n\r\n{\"message\":\"Unauthorized\"}\n";
  const std::string forbidden = "\r\n\r\n{\"message\":\"Forbidden\"}\n";
  const Row rows[] = {
      {"PUT /configs without the secret, 60 MiB announced", true,
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + big + "\r\n\r\n{\"payload\":\"", 401,
       unauthorized},
      {"PUT /configs with a wrong secret", true,
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nContent-Length: " + big +
           "\r\n\r\n",
       401, unauthorized},
      {"PUT /configs without the secret, asking to continue", true,
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " + big + "\r\n\r\n",
       401, unauthorized},
      {"PATCH /configs without the secret, chunked", true,
       "PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n{\"mode\"", 401,
       unauthorized},
      {"PUT /storage without the secret, over the route's limit", true,
       "PUT /storage/k HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + big + "\r\n\r\n", 401, unauthorized},
      {"WebSocket upgrade with a wrong token, 60 MiB announced", true,
       "GET /logs?token=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ws + "Content-Length: " + big + "\r\n\r\n", 401,
       unauthorized},
      {"WebSocket upgrade with a wrong token", true, "GET /traffic?token=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ws + "\r\n",
       401, unauthorized},
      {"GET / without the secret on a kept connection", true, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401,
       unauthorized},
      {"unknown path with a body still coming", true,
       "PUT /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + big + "\r\n\r\n", 404, ""},
      {"with the secret the body is read and the connection kept for the next request", true,
       fmt::format("PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {0}\r\n"
                   "Content-Length: 2\r\n\r\n{{}}GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer {0}\r\nConnection: close\r\n\r\n",
                   kSecret),
       204, "\"yuld\":true"},
      {"no secret: the host of another machine, 60 MiB announced", false,
       "PUT /configs HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " + big + "\r\n\r\n", 403, forbidden},
      {"no secret: a page of another site, 60 MiB announced", false,
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: " + big +
           "\r\n\r\n",
       403, forbidden},
  };
  for (bool secret : {true, false}) {
    if (!secret) Apply("");
    for (const Row& row : rows) {
      if (row.secret != secret) continue;
      SCOPED_TRACE(row.name);
      Answer a = Exchange(row.send);
      EXPECT_EQ(a.Status(), row.status) << a.data.substr(0, 200);
      EXPECT_NE(a.data.find(row.has), std::string::npos) << a.data.substr(0, 400);
      EXPECT_TRUE(a.ended) << "the connection was kept";
    }
  }
}

// 16 clients without the secret each push a 60 MiB configuration body: the
// core answers 401 and holds none of it (before, it read every body whole
// and grew by about a gigabyte).
TEST_F(HostileController, SecretlessBodiesHoldNoMemory) {
  constexpr int kClients = 16;
  const pid_t pid = core_->Pid();
  const long before = RssKiB(pid);
  ASSERT_GT(before, 0);
  std::vector<int> fds;
  std::vector<size_t> sent(kClients, 0);
  std::vector<bool> done(kClients, false);
  const std::string head =
      fmt::format("PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", kBigBody);
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectLoopbackFd(api_);
    ASSERT_TRUE(SendAllFd(fd, head));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  const std::string chunk(1 << 20, 'x');
  long peak = before;
  std::vector<std::string> answers(kClients);
  const auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  while (std::count(done.begin(), done.end(), true) < kClients && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> ps;
    for (int i = 0; i < kClients; ++i) ps.push_back({fds[i], short(done[i] ? 0 : POLLOUT | POLLIN), 0});
    ::poll(ps.data(), ps.size(), 50);
    for (int i = 0; i < kClients; ++i) {
      if (done[i]) continue;
      char buf[4096];
      ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
      if (r > 0) answers[i].append(buf, static_cast<size_t>(r));
      if (r == 0 || (r < 0 && errno != EAGAIN)) done[i] = true;
      if (done[i] || !(ps[i].revents & POLLOUT)) continue;
      ssize_t n = ::send(fds[i], chunk.data(), std::min(chunk.size(), kBigBody - sent[i]), MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN) || sent[i] == kBigBody) done[i] = true;
    }
    peak = std::max(peak, RssKiB(pid));
  }
  peak = std::max(peak, RssKiB(pid));
  for (int fd : fds) ::close(fd);
  EXPECT_LT(peak - before, 100 * 1024) << "RSS " << before << " kB before, peak " << peak << " kB";
  for (const auto& a : answers) {
    if (!a.empty()) {
      EXPECT_EQ(a.rfind("HTTP/1.1 401", 0), 0u) << a.substr(0, 100);
    }
  }
}

// A port no listener can take is refused with a message that names it, and
// nothing of the patch is applied: the working listeners stay. 0 still
// closes a listener.
TEST_F(HostileController, PatchRefusesPortsOutOfRange) {
  struct Row {
    std::string patch, message;
  };
  const Row rows[] = {
      {R"({"mixed-port":99999})", "mixed-port 99999 is not a port (0 to 65535)"},
      {R"({"mixed-port":-5})", "mixed-port -5 is not a port (0 to 65535)"},
      {R"({"port":65536})", "port 65536 is not a port (0 to 65535)"},
      {R"({"socks-port":-1})", "socks-port -1 is not a port (0 to 65535)"},
      {R"({"redir-port":99999})", "redir-port 99999 is not a port (0 to 65535)"},
      {R"({"tproxy-port":100000})", "tproxy-port 100000 is not a port (0 to 65535)"},
      {R"({"mode":"global","mixed-port":99999})", "mixed-port 99999 is not a port (0 to 65535)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.patch);
    Answer a = Api("PATCH", "/configs", row.patch);
    EXPECT_EQ(a.Status(), 400) << a.data;
    EXPECT_EQ(a.Body(), boost::json::serialize(boost::json::object{{"message", row.message}}) + "\n");
    for (uint16_t port : {httpPort_, socksPort_, mixedPort_}) EXPECT_TRUE(testsupport::LoopbackPortOpen(port)) << port;
    auto general = boost::json::parse(Api("GET", "/configs").Body()).as_object();
    EXPECT_EQ(general.at("mixed-port").to_number<int>(), mixedPort_);
    EXPECT_EQ(general.at("port").to_number<int>(), httpPort_);
    EXPECT_EQ(general.at("mode"), boost::json::value("rule"));
  }
  EXPECT_EQ(Api("PATCH", "/configs", R"({"socks-port":0})").Status(), 204);
  EXPECT_FALSE(testsupport::LoopbackPortOpen(socksPort_));
  EXPECT_TRUE(testsupport::LoopbackPortOpen(mixedPort_));
}

}  // namespace
}  // namespace krav::bridge
