// The real KravCore with a forging name server on loopback: replies to
// another question and records of another owner must not steer the core's
// own dials, and the server must not see the ids the core's clients chose.
#include "bridge/tests/core_session.hpp"
#include "dns/msg.hpp"
#include "testing/dns_responder.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace krav::bridge {
namespace {

using testing_session::CoreSession;
using testsupport::DnsResponder;

// An HTTP server on one loopback address and port, on threads: every
// request head gets 200 and the server's name, then the connection closes.
class AddressedHttp {
 public:
  AddressedHttp(const char* ip, uint16_t port, std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~AddressedHttp() {
    stop_ = true;
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[2048];
      for (int i = 0; i < 64 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        ++requests_;
        std::string reply = fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                        name_.size(), name_);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string name_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
};

class HostileDns : public CoreSession {
 protected:
  void SetUp() override {
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    mixed_ = testsupport::FreeLoopbackPort();
    dns_ = testsupport::FreeLoopbackPort(SOCK_DGRAM);
    std::string yaml = fmt::format(
        "mixed-port: {}\nmode: rule\nlog-level: debug\nipv6: false\n"
        "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: normal\n"
        "  default-nameserver: ['{}']\n  nameserver: ['{}']\n"
        "  nameserver-policy:\n    'q-tcp.test': 'tcp://{}'\n"
        "rules:\n  - MATCH,DIRECT\n",
        mixed_, dns_, responder_.Addr(), responder_.Addr(), responder_.Addr());
    ASSERT_EQ(Setup(yaml), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }

  // What a plain HTTP request for the URL through the mixed port brings
  // back ("" when the core closed without an answer).
  std::string Get(const std::string& host, uint16_t port) {
    testsupport::RawClient client(mixed_);
    std::string target = fmt::format("{}:{}", host, port);
    client.Send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
    return client.Rest();
  }

  // One query with the given id to the core's DNS listener; the reply.
  Result<dns::Msg> Ask(const std::string& name, uint16_t id) {
    auto q = dns::Msg::NewQuery(name, dns::TypeA);
    if (!q.ok()) return q.error();
    q->SetId(id);
    auto wire = q->Pack();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(dns_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<uint8_t> buf(4096);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    if (n <= 0) return Error::New("no reply from the core's DNS listener");
    return dns::Msg::Unpack(std::span<const uint8_t>(buf.data(), size_t(n)));
  }

  DnsResponder responder_;
  uint16_t mixed_ = 0;
  uint16_t dns_ = 0;
};

// Each row: a name the forger answers for, and whether the request may
// reach the real server. The forged address never gets a request. Every
// row failed on the core before.
TEST_F(HostileDns, ForgedDnsAnswersDoNotSteerTheCoresDials) {
  std::unique_ptr<AddressedHttp> real, forged;
  for (int i = 0; i < 5 && !(real && real->ok() && forged && forged->ok()); ++i) {
    real = std::make_unique<AddressedHttp>("127.0.0.1", 0, "real");
    if (real->ok()) forged = std::make_unique<AddressedHttp>("127.0.0.2", real->Port(), "forged");
  }
  ASSERT_TRUE(real && real->ok() && forged && forged->ok());
  struct Row {
    std::string what, name;
    DnsResponder::Script script;
    bool reachesReal;
  };
  const Row rows[] = {
      {"a reply to another question first (UDP)", "q-udp.test",
       {.a = {"127.0.0.1"}, .foreignQuestion = "evil.test.", .forgedA = {"127.0.0.2"}}, true},
      {"the address under another owner (UDP)", "o-udp.test", {.a = {"127.0.0.2"}, .foreignOwner = "evil.test."},
       false},
      {"a reply to another question (TCP)", "q-tcp.test",
       {.a = {"127.0.0.1"}, .foreignQuestion = "evil.test.", .forgedA = {"127.0.0.2"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    responder_.Set(row.name + ".", row.script);
    const int before = real->Requests();
    std::string got = Get(row.name, real->Port());
    EXPECT_EQ(forged->Requests(), 0) << got;
    EXPECT_EQ(got.find("forged"), std::string::npos) << got;
    EXPECT_EQ(real->Requests() - before, row.reachesReal ? 1 : 0) << got;
    EXPECT_TRUE(responder_.WaitCount(row.name + ".", 1, std::chrono::seconds(1)));
  }
}

TEST_F(HostileDns, TheNameServerSeesIdsOfTheCoresOwn) {
  constexpr int kQueries = 8;
  for (int i = 0; i < kQueries; ++i) {
    std::string name = fmt::format("id{}.test.", i);
    responder_.Set(name, {.a = {"192.0.2.1"}});
    auto reply = Ask(name, 4660);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->Id(), 4660);
    EXPECT_EQ(dns::msgToIP(*reply).size(), 1u);
  }
  std::multiset<uint16_t> ids;
  for (const auto& q : responder_.Queries()) ids.insert(q.id);
  ASSERT_EQ(ids.size(), size_t(kQueries));
  // Random ids: one may hit 4660 by chance, not all.
  EXPECT_LE(ids.count(4660), 1u);
  EXPECT_GE(std::set<uint16_t>(ids.begin(), ids.end()).size(), size_t(kQueries - 1));
}

}  // namespace
}  // namespace krav::bridge
