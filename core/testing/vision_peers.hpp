// Test support: both halves around an XTLS Vision connection on loopback.
// `VisionServer` is a VLESS server half (TLS of the core's own server role,
// VLESS encryption or neither, the request parser, Vision for a request whose
// addons carry the flow) that dials the request's destination on
// 127.0.0.1 and relays with the core's stream copy; `VisionForward` takes a
// local program's connection (curl) and carries it through an adapter to
// one destination. Both note what each session saw: the Vision frames, the
// commands that ended them and the copy path of each direction.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "component/tls/client.hpp"
#include "net/conn/cached_conn.hpp"
#include "net/relay/copy.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "transport/vless/codec.hpp"
#include "transport/vless/encryption/settings.hpp"
#include "transport/vless/vision/vision.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::testsupport {

// What one relayed session saw.
struct VisionSession {
  std::string error;  // set up failed: the error, nothing relayed
  bool vision = false;
  std::vector<transport::vless::vision::Conn::Record> readFrames, writtenFrames;
  int readEnd = -1, writeEnd = -1;
  net::CopyPath up = net::CopyPath::Buffer, down = net::CopyPath::Buffer;  // up: toward the destination
  int64_t upBytes = 0, downBytes = 0;
};

// Copies both ways until both directions end; a direction that ends half
// closes its destination (or closes it when it cannot).
inline awaitable<std::pair<net::CopyResult, net::CopyResult>> CopyBothWays(StreamConnPtr a, StreamConnPtr b) {
  auto done = std::make_shared<AsyncSemaphore>(0);
  auto back = std::make_shared<net::CopyResult>();
  Spawn([](StreamConnPtr from, StreamConnPtr to, std::shared_ptr<net::CopyResult> out,
           std::shared_ptr<AsyncSemaphore> sem) -> awaitable<void> {
    *out = co_await net::Copy(from, to);
    if (to->CloseWrite()) (void)to->Close();
    if (out->err) (void)from->Close();
    sem->Release();
  }(b, a, back, done), "vision-test-copy");
  auto there = co_await net::Copy(a, b);
  if (b->CloseWrite()) (void)b->Close();
  if (there.err) (void)a->Close();
  co_await done->Acquire();
  (void)a->Close();
  (void)b->Close();
  co_return std::make_pair(there, *back);
}

inline void NoteVision(VisionSession& s, const StreamConnPtr& c) {
  for (StreamConnPtr at = c; at; at = at->Upstream()) {
    if (auto v = std::dynamic_pointer_cast<transport::vless::vision::Conn>(at)) {
      s.vision = true;
      s.readFrames = v->ReadFrames();
      s.writtenFrames = v->WrittenFrames();
      s.readEnd = v->ReadEndCommand();
      s.writeEnd = v->WriteEndCommand();
      return;
    }
    if (at.get() == at->Upstream().get()) return;
  }
}

class VisionServer {
 public:
  struct Options {
    std::string certPem, keyPem;  // TLS when set
    uint16_t maxTLSVersion = 0;   // 0: up to TLS 1.3
    std::shared_ptr<transport::vless::encryption::ServerInstance> encryption;
  };

  explicit VisionServer(Options o) : o_(std::move(o)) {
    listener_ = ListenLoopback();
    if (!o_.certPem.empty()) {
      auto pair = component::tls::X509KeyPair(o_.certPem, o_.keyPem);
      if (!pair.ok()) throw std::runtime_error(pair.error().Message());
      tls_ = std::make_shared<component::tls::Config>();
      tls_->Certificates.push_back(*pair);
      tls_->MaxVersion = o_.maxTLSVersion;
    }
    Spawn(acceptLoop(listener_, this, alive_), "vision-test-server");
  }
  ~VisionServer() {
    *alive_ = false;
    (void)listener_->Close();
    // Sessions still running end when their connections close.
    std::unique_lock l(mu_);
    for (auto& c : live_) (void)c->Close();
    cv_.wait_for(l, kWait, [&] { return running_ == 0; });
  }
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;

  uint16_t Port() const { return listener_->Addr()->GetAddrPort()->port; }

  // Serves a stream that came another way (an XHTTP connection): the
  // server's TLS or encryption when set, else VLESS straight on it.
  awaitable<void> ServeConn(StreamConnPtr c) {
    {
      std::lock_guard g(mu_);
      ++running_;
      live_.push_back(c);
    }
    co_await serve(std::move(c));
  }

  std::vector<VisionSession> Sessions() const {
    std::lock_guard l(mu_);
    return sessions_;
  }
  // Waits until n sessions have ended.
  bool WaitSessions(size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return sessions_.size() >= n; });
  }

 private:
  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, VisionServer* self,
                                    std::shared_ptr<std::atomic<bool>> alive) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok() || !*alive) co_return;
      {
        std::lock_guard g(self->mu_);
        ++self->running_;
        self->live_.push_back(*c);
      }
      Spawn(self->serve(*c), "vision-test-session");
    }
  }

  awaitable<void> serve(StreamConnPtr c) {
    VisionSession s;
    co_await serveOne(c, s);
    std::lock_guard g(mu_);
    sessions_.push_back(std::move(s));
    std::erase(live_, c);
    --running_;
    cv_.notify_all();
  }

  awaitable<void> serveOne(StreamConnPtr c, VisionSession& s) {
    namespace vless = transport::vless;
    (void)c->SetReadDeadline(Clock::now() + kWait);
    StreamConnPtr secured;
    if (tls_) {
      auto t = component::tls::Server(c, tls_);
      if (!t.ok()) {
        s.error = t.error().Message();
        co_return;
      }
      if (auto st = co_await (*t)->Handshake(Context::Background()); !st.ok()) {
        s.error = st.error().Message();
        (void)c->Close();
        co_return;
      }
      secured = *t;
    } else if (!o_.encryption) {
      secured = c;
    } else {
      auto e = co_await o_.encryption->Handshake(c);
      if (!e.ok()) {
        s.error = e.error().Message();
        (void)c->Close();
        co_return;
      }
      secured = *e;
    }
    std::vector<uint8_t> in, b(4096);
    std::optional<vless::Request> req;
    while (!req) {
      auto parsed = vless::ParseRequest(in);
      if (!parsed.ok()) {
        s.error = parsed.error().Message();
        (void)secured->Close();
        co_return;
      }
      if (parsed->need == 0) {
        req = parsed->request;
        break;
      }
      auto n = co_await secured->Read(b);
      if (!n.ok()) {
        s.error = n.error().Message();
        (void)secured->Close();
        co_return;
      }
      in.insert(in.end(), b.begin(), b.begin() + long(*n));
    }
    std::vector<uint8_t> rest(in.begin() + long(req->size), in.end());
    StreamConnPtr upper = net::NewCachedConn(secured, std::move(rest));
    const uint8_t response[2] = {0, 0};
    if (auto w = co_await secured->Write(response); !w.ok()) {
      s.error = w.error().Message();
      co_return;
    }
    // The addons carry the flow as field 1 (0A, length, text).
    std::string flow;
    if (req->addons.size() >= 2 && req->addons[0] == 0x0A && req->addons.size() >= 2u + req->addons[1])
      flow.assign(req->addons.begin() + 2, req->addons.begin() + 2 + req->addons[1]);
    if (flow == vless::kXRV) {
      auto v = vless::vision::NewConn(upper, secured, req->uuid);
      if (!v.ok()) {
        s.error = v.error().Message();
        (void)secured->Close();
        co_return;
      }
      upper = *v;
    }
    const auto& d = req->dst;
    IpAddr ip = IpAddr::V4(127, 0, 0, 1);
    if (d.AddrType == vless::kAtypIPv4) ip = IpAddr::V4(d.Addr[0], d.Addr[1], d.Addr[2], d.Addr[3]);
    AddrPort to{ip, d.Port};
    auto out = co_await net::socket::TcpConn::Connect(to);
    if (!out.ok()) {
      s.error = out.error().Message();
      (void)upper->Close();
      co_return;
    }
    (void)c->SetReadDeadline(TimePoint{});
    auto [up, down] = co_await CopyBothWays(upper, *out);
    s.up = up.path;
    s.down = down.path;
    s.upBytes = up.bytes;
    s.downBytes = down.bytes;
    NoteVision(s, upper);
  }

  Options o_;
  component::tls::ConfigPtr tls_;
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int running_ = 0;
  std::vector<StreamConnPtr> live_;  // the accepted connections of running sessions
  std::vector<VisionSession> sessions_;
};

// Carries every connection it accepts through dial (an adapter's
// DialContext for one destination), noting the client side's sessions.
class VisionForward {
 public:
  using DialFunc = std::function<awaitable<Result<StreamConnPtr>>()>;
  explicit VisionForward(DialFunc dial) : dial_(std::move(dial)) {
    listener_ = ListenLoopback();
    Spawn(acceptLoop(listener_, this, alive_), "vision-test-forward");
  }
  ~VisionForward() {
    *alive_ = false;
    (void)listener_->Close();
    std::unique_lock l(mu_);
    for (auto& c : live_) (void)c->Close();
    cv_.wait_for(l, kWait, [&] { return running_ == 0; });
  }
  VisionForward(const VisionForward&) = delete;
  VisionForward& operator=(const VisionForward&) = delete;

  uint16_t Port() const { return listener_->Addr()->GetAddrPort()->port; }
  std::vector<VisionSession> Sessions() const {
    std::lock_guard l(mu_);
    return sessions_;
  }
  bool WaitSessions(size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return sessions_.size() >= n; });
  }

 private:
  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, VisionForward* self,
                                    std::shared_ptr<std::atomic<bool>> alive) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok() || !*alive) co_return;
      {
        std::lock_guard g(self->mu_);
        ++self->running_;
        self->live_.push_back(*c);
      }
      Spawn(self->serve(*c), "vision-test-forward-session");
    }
  }

  awaitable<void> serve(StreamConnPtr c) {
    VisionSession s;
    auto out = co_await dial_();
    if (!out.ok()) {
      s.error = out.error().Message();
      (void)c->Close();
    } else {
      auto [up, down] = co_await CopyBothWays(c, *out);
      s.up = up.path;
      s.down = down.path;
      s.upBytes = up.bytes;
      s.downBytes = down.bytes;
      NoteVision(s, *out);
    }
    std::lock_guard g(mu_);
    sessions_.push_back(std::move(s));
    std::erase(live_, c);
    --running_;
    cv_.notify_all();
  }

  DialFunc dial_;
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int running_ = 0;
  std::vector<StreamConnPtr> live_;  // the accepted connections of running sessions
  std::vector<VisionSession> sessions_;
};

}  // namespace krav::testsupport
