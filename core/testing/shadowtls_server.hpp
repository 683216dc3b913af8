// A ShadowTLS server for the tests (versions 1, 2 and 3), on 127.0.0.1 at a
// port the kernel gives, one thread per connection. It relays the handshake
// between the client and a borrowed site (a loopback nginx), recognises the
// client as its version says, then relays the inner stream to a data server
// (a loopback ss-server). A client it does not recognise keeps talking to
// the site. It records each connection's first ClientHello and what it
// made of it, and the CPU time its own threads spent.
#pragma once

#include "transport/shadowtls/protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport::shadowtls {

namespace st = transport::shadowtls;
using Bytes = std::vector<uint8_t>;

struct Seen {
  std::vector<Bytes> hellos;  // each connection's first ClientHello message
  int connections = 0;
  int switched = 0;    // connections handed to the data server
  int siteOnly = 0;    // connections that stayed with the site to their end
  int ended = 0;       // connections whose thread is done (its CPU counted)
};

class Server {
 public:
  Server(int version, std::string password, uint16_t sitePort, uint16_t dataPort)
      : version_(version), password_(std::move(password)), sitePort_(sitePort), dataPort_(dataPort) {
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec: peers a test starts must not hold its connections open.
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }

  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    ::close(lfd_);
  }

  uint16_t Port() const { return port_; }

  template <class Pred>
  Seen WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return pred(seen_); });
    return seen_;
  }
  Seen Snapshot() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // CPU seconds of the connection threads that have ended.
  double CpuSeconds() const { return double(cpuMicros_.load()) / 1e6; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    track(fd);
    return fd;
  }

  void track(int fd) {
    std::lock_guard lock(mu_);
    live_.insert(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  void release(int fd) {
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      live_.erase(fd);
    }
    ::close(fd);
  }

  void update(const std::function<void(Seen&)>& f) {
    {
      std::lock_guard lock(mu_);
      f(seen_);
    }
    cv_.notify_all();
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      live_.insert(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        rusage ru{};
        ::getrusage(RUSAGE_THREAD, &ru);
        cpuMicros_ += ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000L +
                      ru.ru_stime.tv_usec;
        update([](Seen& s) { ++s.ended; });
      });
    }
  }

  static bool sendAll(int fd, std::span<const uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b = b.subspan(size_t(n));
    }
    return true;
  }

  // One whole record off the front of buf, if there is one.
  struct Record {
    uint8_t type = 0;
    Bytes payload;
    Bytes raw;
  };
  static std::optional<Record> takeRecord(Bytes& buf) {
    if (buf.size() < 5) return std::nullopt;
    size_t len = size_t(buf[3]) << 8 | buf[4];
    if (buf.size() < 5 + len) return std::nullopt;
    Record r;
    r.type = buf[0];
    r.raw.assign(buf.begin(), buf.begin() + long(5 + len));
    r.payload.assign(buf.begin() + 5, buf.begin() + long(5 + len));
    buf.erase(buf.begin(), buf.begin() + long(5 + len));
    return r;
  }

  // The state of one connection.
  struct Conn {
    int c = -1, s = -1, d = -1;  // client, site, data server
    Bytes fromClient, fromSite;
    bool switched = false, siteOnly = false, helloSeen = false, helloChecked = false;
    // v1
    bool siteCCS = false;
    // v2
    std::optional<st::HMAC> mac;
    std::vector<std::array<uint8_t, 20>> sums;
    int checked = 0;
    // v3
    Bytes hs;
    std::optional<st::V3Keys> keys;
  };

  void serve(int cfd) {
    Conn k;
    k.c = cfd;
    k.s = connectTo(sitePort_);
    if (version_ == 2) {
      k.mac.emplace(st::AsBytes(password_));
      k.sums.push_back(k.mac->Sum());
    }
    update([](Seen& s) { ++s.connections; });
    if (k.s >= 0) loop(k);
    update([&](Seen& s) { s.siteOnly += !k.switched; });
    release(k.c);
    release(k.s);
    release(k.d);
  }

  bool toData(Conn& k) {
    k.d = connectTo(dataPort_);
    if (k.d < 0) return false;
    release(k.s);
    k.s = -1;
    k.switched = true;
    update([](Seen& s) { ++s.switched; });
    return true;
  }

  void loop(Conn& k) {
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      pollfd p[2] = {{k.c, POLLIN, 0}, {k.switched ? k.d : k.s, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return;
      if (p[0].revents) {
        ssize_t n = ::recv(k.c, b.data(), b.size(), 0);
        if (n <= 0) return;
        if (!fromClient(k, std::span<const uint8_t>(b.data(), size_t(n)))) return;
      }
      // A switch while handling the client leaves the polled site's event
      // for a socket that is gone.
      const int peer = k.switched ? k.d : k.s;
      if (p[1].revents && p[1].fd == peer) {
        ssize_t n = ::recv(peer, b.data(), b.size(), 0);
        if (n <= 0) return;
        if (!fromPeer(k, std::span<const uint8_t>(b.data(), size_t(n)))) return;
      }
    }
  }

  void recordHello(Conn& k, const Bytes& buf) {
    if (k.helloSeen || buf.size() < 5) return;
    size_t len = size_t(buf[3]) << 8 | buf[4];
    if (buf.size() < 5 + len) return;
    k.helloSeen = true;
    Bytes hello(buf.begin() + 5, buf.begin() + long(5 + len));
    update([&](Seen& s) { s.hellos.push_back(hello); });
  }

  bool fromClient(Conn& k, std::span<const uint8_t> in) {
    if (k.switched && version_ == 1) return sendAll(k.d, in);
    if (k.siteOnly) return sendAll(k.s, in);
    k.fromClient.insert(k.fromClient.end(), in.begin(), in.end());
    recordHello(k, k.fromClient);
    if (version_ == 1) {
      bool ok = sendAll(k.s, k.fromClient);
      k.fromClient.clear();
      return ok;
    }
    while (auto r = takeRecord(k.fromClient)) {
      // Only the first hello carries the tag (one after a HelloRetryRequest
      // keeps the session id but not the rest).
      const bool first = version_ == 3 && r->type == st::kHandshake && !k.helloChecked;
      if (first) k.helloChecked = true;
      if (first && !st::VerifySessionID(password_, r->payload)) {
        // A probe: the site has it from here on, untouched.
        k.siteOnly = true;
        r->raw.insert(r->raw.end(), k.fromClient.begin(), k.fromClient.end());
        k.fromClient.clear();
        return sendAll(k.s, r->raw);
      }
      if (k.switched) {
        if (r->type != st::kApplicationData) return false;
        if (version_ == 2) {
          if (!sendAll(k.d, r->payload)) return false;
          continue;
        }
        if (!st::OpenV3(k.keys->SRC, r->payload)) {
          static constexpr uint8_t alert[] = {st::kAlert, 3, 3, 0, 2, 2, 20};
          sendAll(k.c, alert);
          return false;
        }
        if (!sendAll(k.d, std::span<const uint8_t>(r->payload).subspan(st::kTagLen))) return false;
        continue;
      }
      if (r->type == st::kApplicationData && version_ == 2 && k.checked < 3) {
        ++k.checked;
        const auto& p = r->payload;
        bool match = p.size() >= st::kV2HMACLen && std::any_of(k.sums.begin(), k.sums.end(), [&](const auto& s) {
                       return std::equal(s.begin(), s.begin() + st::kV2HMACLen, p.begin());
                     });
        if (match) {
          if (!toData(k)) return false;
          if (!sendAll(k.d, std::span<const uint8_t>(p).subspan(st::kV2HMACLen))) return false;
          continue;
        }
      }
      if (r->type == st::kApplicationData && version_ == 3 && k.keys && st::OpenV3(k.keys->SRC, r->payload)) {
        if (!toData(k)) return false;
        if (!sendAll(k.d, std::span<const uint8_t>(r->payload).subspan(st::kTagLen))) return false;
        continue;
      }
      if (!sendAll(k.s, r->raw)) return false;
    }
    return true;
  }

  bool fromPeer(Conn& k, std::span<const uint8_t> in) {
    if (k.switched) {
      if (version_ == 1) return sendAll(k.c, in);
      Bytes out;
      if (version_ == 2)
        st::FrameRecords(in, out);
      else
        st::SealV3(k.keys->SRS, in, out);
      return sendAll(k.c, out);
    }
    if (k.siteOnly) return sendAll(k.c, in);
    k.fromSite.insert(k.fromSite.end(), in.begin(), in.end());
    while (auto r = takeRecord(k.fromSite)) {
      if (version_ == 1) {
        // The site's Finished: the first handshake record after its
        // ChangeCipherSpec ends the handshake. The switch comes first, so
        // that the client's data, sent once it has the Finished, already
        // goes to the data server.
        const bool finished = r->type == st::kHandshake && k.siteCCS;
        if (r->type == st::kChangeCipherSpec) k.siteCCS = true;
        if (finished && !toData(k)) return false;
        if (!sendAll(k.c, r->raw)) return false;
        if (finished) {
          k.fromSite.clear();
          return true;
        }
        continue;
      }
      if (version_ == 2) {
        if (!sendAll(k.c, r->raw)) return false;
        k.mac->Update(r->raw);
        if (k.sums.size() < 256) k.sums.push_back(k.mac->Sum());
        continue;
      }
      if (!k.keys && r->type == st::kHandshake) {
        k.hs.insert(k.hs.end(), r->payload.begin(), r->payload.end());
        auto sh = st::ParseServerHello(k.hs);
        if (!sh.ok()) {
          k.siteOnly = true;
        } else if (*sh && (*sh)->HelloRetryRequest) {
          size_t used = 4 + (size_t(k.hs[1]) << 16 | size_t(k.hs[2]) << 8 | k.hs[3]);
          k.hs.erase(k.hs.begin(), k.hs.begin() + long(used));
        } else if (*sh && !(*sh)->TLS13) {
          k.siteOnly = true;  // v3 needs TLS 1.3: a TLS 1.2 site is only relayed
        } else if (*sh) {
          k.keys.emplace(password_, std::span<const uint8_t, 32>((*sh)->Random));
        }
      }
      if (k.keys && r->type == st::kApplicationData) {
        Bytes p = st::RewriteHandshakePayload(*k.keys, r->payload);
        Bytes rec = {st::kApplicationData, 3, 3, uint8_t(p.size() >> 8), uint8_t(p.size())};
        rec.insert(rec.end(), p.begin(), p.end());
        if (!sendAll(k.c, rec)) return false;
        continue;
      }
      if (!sendAll(k.c, r->raw)) return false;
      if (k.siteOnly) {
        bool ok = sendAll(k.c, k.fromSite);
        k.fromSite.clear();
        return ok;
      }
    }
    return true;
  }

  int version_;
  std::string password_;
  uint16_t sitePort_, dataPort_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> live_;
  std::vector<std::thread> threads_;
  Seen seen_;
  std::atomic<long> cpuMicros_{0};
};

}  // namespace krav::testsupport::shadowtls
