// Test support: a scripted DNS server on 127.0.0.1 (UDP and TCP on one
// port). Each name has a script: the addresses and TTL to answer, an rcode,
// a delay, silence, the truncated flag (over UDP), a wrong id, extra TXT
// data, or a forger's reply (to another question, or with records of
// another owner); names without a script get NXDOMAIN. Every query that
// arrives is recorded with its transport and id; TCP connections are
// counted as they come and as their clients close them. Threads of its
// own, stopped and joined by the destructor.
#pragma once

#include "dns/msg.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

class DnsResponder {
 public:
  struct Script {
    std::vector<std::string> a;     // A answers
    std::vector<std::string> aaaa;  // AAAA answers
    std::vector<std::string> txt;   // TXT answers (each one string)
    uint32_t ttl = 60;
    int rcode = 0;
    std::chrono::milliseconds delay{0};
    bool silent = false;     // never answers
    bool truncate = false;   // UDP replies carry TC and no records
    bool wrongId = false;    // the reply's id is the query's plus one
    bool wrongIdFirst = false;  // UDP: a reply of another id first, then the right one
    // A reply of the right id to the question for this name goes first,
    // its A records (forgedA) owned by this name; the right reply follows.
    std::string foreignQuestion;
    std::vector<std::string> forgedA;
    // The answer records carry this owner instead of the name asked.
    std::string foreignOwner;
  };
  struct Query {
    std::string name;
    uint16_t qtype = 0;
    bool tcp = false;
    uint16_t id = 0;
    std::optional<dns::ClientSubnet> subnet;
    size_t ednsOptions = 0;
    uint16_t fromPort = 0;  // the client's port, over UDP
  };

  DnsResponder() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One port for both: try until the TCP side binds the UDP side's port.
    for (int i = 0; i < 50; ++i) {
      sa.sin_port = 0;
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
      socklen_t len = sizeof sa;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        port_ = ntohs(sa.sin_port);
        break;
      }
      ::close(udp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    if (port_ == 0 || ::listen(tcp_, 64) != 0) throw std::runtime_error("dns responder: no port");
    loop_ = std::thread([this] { Loop(); });
  }
  ~DnsResponder() {
    stop_ = true;
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    if (loop_.joinable()) loop_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(tcp_);
    ::close(udp_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // name: fully qualified, as queried ("a.example.").
  void Set(const std::string& name, Script s) {
    std::lock_guard l(mu_);
    scripts_[name] = std::move(s);
  }
  std::vector<Query> Queries() const {
    std::lock_guard l(mu_);
    return queries_;
  }
  // TCP connections accepted so far, and those the client closed (not
  // those the 10 s receive limit ended).
  int Connections() const { return connections_.load(); }
  int ClosedConnections() const { return closedByClient_.load(); }
  size_t Count(const std::string& name) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& q : queries_) n += q.name == name;
    return n;
  }
  // Waits (bounded) until at least n queries for name arrived.
  bool WaitCount(const std::string& name, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] {
      size_t c = 0;
      for (const auto& q : queries_) c += q.name == name;
      return c >= n;
    });
  }

 private:
  // The replies to send, in order (none for silence).
  std::vector<std::vector<uint8_t>> Answer(std::vector<uint8_t> wire, bool tcp, bool* second = nullptr,
                                           uint16_t fromPort = 0) {
    auto q = dns::Msg::Unpack(wire);
    if (!q.ok() || q->QuestionCount() == 0) return {};
    auto question = q->FirstQuestion();
    Script s;
    bool known;
    {
      std::lock_guard l(mu_);
      queries_.push_back(
          {question.Name, question.Qtype, tcp, q->Id(), dns::edns0Subnet(*q), dns::ednsOptionCount(*q), fromPort});
      auto it = scripts_.find(question.Name);
      known = it != scripts_.end();
      if (known) s = it->second;
    }
    cv_.notify_all();
    if (!known) s.rcode = dns::RcodeNameError;
    if (s.silent) return {};
    if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
    dns::Msg reply;
    reply.SetReply(*q);
    reply.SetRcode(s.rcode);
    reply.SetRecursionAvailable(true);
    if (s.truncate && !tcp) {
      reply.SetTruncated(true);
    } else {
      const std::string owner = s.foreignOwner.empty() ? question.Name : s.foreignOwner;
      auto add = [&](const std::string& type, const std::string& data) {
        (void)reply.AddRecord(dns::Section::Answer, owner + " " + std::to_string(s.ttl) + " IN " + type + " " + data);
      };
      if (question.Qtype == dns::TypeA || question.Qtype == dns::TypeCNAME)
        for (const auto& a : s.a) add("A", a);
      if (question.Qtype == dns::TypeAAAA)
        for (const auto& a : s.aaaa) add("AAAA", a);
      if (question.Qtype == dns::TypeTXT)
        for (const auto& t : s.txt) add("TXT", "\"" + t + "\"");
    }
    if (s.wrongId || (second && s.wrongIdFirst && !*second)) reply.SetId(uint16_t(q->Id() + 1));
    std::vector<std::vector<uint8_t>> out;
    if (!s.foreignQuestion.empty()) {
      dns::Msg forged;
      forged.SetReply(*q);
      forged.SetRecursionAvailable(true);
      (void)forged.SetQuestionName(s.foreignQuestion);
      for (const auto& a : s.forgedA)
        (void)forged.AddRecord(dns::Section::Answer, s.foreignQuestion + " " + std::to_string(s.ttl) + " IN A " + a);
      if (auto p = forged.Pack(); p.ok()) out.push_back(std::move(*p));
    }
    if (auto packed = reply.Pack(); packed.ok()) out.push_back(std::move(*packed));
    return out;
  }

  void Spawn(std::function<void()> fn) {
    std::lock_guard l(mu_);
    workers_.emplace_back(std::move(fn));
  }

  void ServeUDP(std::vector<uint8_t> wire, sockaddr_in from) {
    auto q = dns::Msg::Unpack(wire);
    bool wrongFirst = false;
    if (q.ok() && q->QuestionCount() > 0) {
      std::lock_guard l(mu_);
      auto it = scripts_.find(q->FirstQuestion().Name);
      wrongFirst = it != scripts_.end() && it->second.wrongIdFirst;
    }
    bool second = false;
    auto replies = Answer(wire, false, &second, ntohs(from.sin_port));
    if (replies.empty()) return;
    for (const auto& r : replies)
      ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    if (wrongFirst) {
      second = true;
      auto right = dns::Msg::Unpack(replies.back());
      if (right.ok()) {
        right->SetId(q->Id());
        if (auto p = right->Pack(); p.ok())
          ::sendto(udp_, p->data(), p->size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
  }

  // eof: set when the client closed its side.
  static bool ReadFull(int fd, uint8_t* p, size_t n, bool* eof = nullptr) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r == 0 && eof) *eof = true;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  void ServeTCP(int fd) {
    bool eof = false;
    for (;;) {
      uint8_t len[2];
      if (!ReadFull(fd, len, 2, &eof)) break;
      std::vector<uint8_t> wire(size_t(len[0]) << 8 | len[1]);
      if (!ReadFull(fd, wire.data(), wire.size())) break;
      std::vector<uint8_t> framed;
      for (const auto& r : Answer(std::move(wire), true)) {
        framed.push_back(uint8_t(r.size() >> 8));
        framed.push_back(uint8_t(r.size()));
        framed.insert(framed.end(), r.begin(), r.end());
      }
      if (framed.empty()) continue;
      if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
    if (eof) ++closedByClient_;
  }

  void Loop() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (stop_) break;
      if (fds[0].revents & POLLIN) {
        std::vector<uint8_t> buf(65535);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          buf.resize(size_t(n));
          Spawn([this, buf = std::move(buf), from] { ServeUDP(buf, from); });
        }
      }
      if (fds[1].revents & POLLIN) {
        int fd = ::accept(tcp_, nullptr, nullptr);
        if (fd >= 0) {
          ++connections_;
          timeval tv{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          Spawn([this, fd] { ServeTCP(fd); });
        }
      }
    }
  }

  int udp_ = -1;
  int tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closedByClient_{0};
  std::thread loop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<Query> queries_;
  std::vector<std::thread> workers_;
};

}  // namespace krav::testsupport
