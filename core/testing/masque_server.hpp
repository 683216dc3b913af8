// Test support: a CONNECT-IP server of our own (no Debian peer speaks it)
// over HTTP/3 on the QUIC layer's listener, speaking the tunnel's small
// HTTP/3 from the server side. Its far side is a TUN device: every packet
// the client sends is written into it, every packet read from it goes to
// the client of the latest tunnel. It records what the client sent
// (SETTINGS, request fields, capsules, its certificate) for the tests.
#pragma once

#include "common/lanes.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/server.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "transport/h2/h2.hpp"
#include "transport/masque/h3.hpp"
#include "transport/openvpn/data.hpp"
#include "transport/masque/wire.hpp"
#include "transport/quic/quic.hpp"

#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

// A TUN device (no packet information header) in the caller's namespace;
// -1 when none can be made.
inline int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a TUN device's packets on a thread of its own and hands each to
// sink: after each wake-up, everything the device holds (the descriptor is
// made non-blocking), so a burst costs one poll rather than one per packet;
// burstEnd, when given, runs after each such burst.
class TunReader {
 public:
  TunReader(int fd, std::function<void(std::span<const uint8_t>)> sink, std::function<void()> burstEnd = {})
      : fd_(fd), sink_(std::move(sink)), burstEnd_(std::move(burstEnd)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        for (int i = 0; i < 256 && !stop_.load(); ++i) {
          const ssize_t n = ::read(fd_, buf.data(), buf.size());
          if (n <= 0) break;
          sink_(std::span<const uint8_t>(buf.data(), size_t(n)));
        }
        if (burstEnd_) burstEnd_();
      }
    });
  }
  ~TunReader() {
    stop_.store(true);
    thread_.join();
  }

 private:
  int fd_;
  std::function<void(std::span<const uint8_t>)> sink_;
  std::function<void()> burstEnd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MasqueH3Server {
 public:
  struct Seen {
    std::vector<transport::masque::Setting> settings;
    std::vector<transport::masque::Field> request;
    std::vector<std::vector<uint8_t>> capsules;  // whole capsules, in order
    std::vector<std::vector<uint8_t>> clientCerts;
  };

  // tunFd: the far side (owned by the caller), or -1 for none.
  explicit MasqueH3Server(int tunFd, MadeCert cert = MakeCert("masque.test", "DNS:masque.test", false, nullptr))
      : cert_(std::move(cert)), tunFd_(tunFd) {
    namespace quic = transport::quic;
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!pc.ok()) return;
    port_ = (*pc)->LocalAddr()->GetAddrPort()->port;
    quic::Listener::Options o;
    o.CertificatePEM = cert_.certPem;
    o.KeyPEM = cert_.keyPem;
    o.ALPN = {"h3"};
    o.RequestClientCertificate = true;
    o.Transport.MaxDatagramFrameSize = 65535;
    o.Transport.InitialPacketSize = 1452;
    o.Transport.PeerUniStreams = 3;
    // The far side's bursts and the client's, as the adapter sizes its own.
    o.Transport.DatagramSendQueue = 4096;
    o.Transport.DatagramReceiveQueue = 4096;
    auto l = quic::Listener::Listen(*pc, o);
    if (!l.ok()) return;
    listener_ = *l;
    state_ = std::make_shared<State>();
    state_->tunFd = tunFd_;
    std::tie(state_->ctx, state_->cancel) = Context::WithCancel(Context::Background());
    accepting_ = Start(accept(listener_, state_));
  }
  ~MasqueH3Server() {
    if (state_) state_->cancel(Error());
    if (listener_) listener_->Close();
    if (accepting_.valid()) accepting_.wait_for(std::chrono::seconds(5));
  }
  bool ok() const { return listener_ != nullptr; }
  uint16_t Port() const { return port_; }
  const MadeCert& Cert() const { return cert_; }
  // The status of the next answers (200 unless set).
  void SetStatus(int status) { state_->status.store(status); }
  Seen Last() const {
    std::lock_guard l(state_->mu);
    return state_->seen;
  }
  int Requests() const { return state_->requests.load(); }
  // Packets from the far side to the client of the latest tunnel: they
  // gather until DeliverGathered hands them to the connection's lane in
  // one task, so a burst of the TUN device costs one thread change and
  // goes out in one flush, and the reader never waits on the connection's
  // lock while the lane sends. Both from one thread (the TUN reader's).
  void Gather(std::span<const uint8_t> packet) {
    gathered_.bytes.insert(gathered_.bytes.end(), packet.begin(), packet.end());
    gathered_.lens.push_back(packet.size());
  }
  void DeliverGathered() {
    if (gathered_.lens.empty()) return;
    transport::quic::ConnPtr c;
    uint64_t id = 0;
    {
      std::lock_guard l(state_->mu);
      c = state_->current;
      id = state_->currentStream;
    }
    auto burst = std::make_shared<Burst>(std::move(gathered_));
    gathered_ = Burst{};
    if (!c) return;
    SpawnOn(c->GetExecutor(), sendGathered(c, id, std::move(burst)), "masque test server burst");
  }
  // Ends every tunnel's request stream with a FIN and its connection.
  void EndTunnels() {
    std::vector<transport::quic::ConnPtr> conns;
    {
      std::lock_guard l(state_->mu);
      conns.swap(state_->conns);
      state_->current.reset();
    }
    for (auto& c : conns) (void)c->CloseWithError(0x100, "");
  }

 private:
  struct State {
    std::mutex mu;
    Seen seen;
    std::vector<transport::quic::ConnPtr> conns;
    transport::quic::ConnPtr current;
    uint64_t currentStream = 0;
    std::atomic<int> status{200};
    std::atomic<int> requests{0};
    int tunFd = -1;
    ContextPtr ctx;
    CancelFunc cancel;
  };

  static awaitable<void> accept(transport::quic::ListenerPtr l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept(st->ctx);
      if (!c.ok()) co_return;
      Spawn(serve(*c, st), "masque test server conn");
    }
  }

  // One TUN wake-up's packets back to back: one buffer per burst, not one
  // per packet.
  struct Burst {
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
  };

  static awaitable<void> sendGathered(transport::quic::ConnPtr c, uint64_t id, std::shared_ptr<Burst> burst) {
    std::vector<uint8_t> head;
    transport::masque::AppendVarint(head, id / 4);
    head.push_back(0);
    size_t at = 0;
    for (size_t n : burst->lens) {
      (void)c->SendDatagram(head, std::span<const uint8_t>(burst->bytes.data() + at, n));
      at += n;
    }
    co_return;
  }

  // The client's packets into the far side, on the connection's lane: the
  // datagrams are taken where they arrive, without a thread change each.
  static awaitable<void> intoTun(transport::quic::ConnPtr c, uint64_t id, std::shared_ptr<State> st) {
    namespace masque = transport::masque;
    std::vector<std::vector<uint8_t>> batch;
    for (;;) {
      if (co_await c->ReceiveDatagrams(st->ctx, batch)) break;
      for (const auto& d : batch) {
        auto packet = masque::ReadH3Datagram(d, id);
        if (!packet.ok() || st->tunFd < 0) continue;
        (void)!::write(st->tunFd, packet->data(), packet->size());
      }
    }
  }

  static awaitable<void> readControl(transport::quic::ConnPtr c, std::shared_ptr<State> st) {
    namespace masque = transport::masque;
    auto s = co_await c->AcceptUniStream(st->ctx);
    if (!s.ok()) co_return;
    masque::H3FrameReader r(*s);
    auto type = co_await r.Varint();
    if (!type.ok() || *type != masque::kH3StreamControl) co_return;
    auto f = co_await r.Next();
    if (!f.ok() || f->first != masque::kH3FrameSettings) co_return;
    auto settings = masque::ReadSettings(f->second);
    if (!settings.ok()) co_return;
    std::lock_guard l(st->mu);
    st->seen.settings = *settings;
  }

  static awaitable<void> readCapsules(std::unique_ptr<transport::masque::H3FrameReader> r,
                                      std::shared_ptr<State> st) {
    namespace masque = transport::masque;
    std::vector<uint8_t> body;
    for (;;) {
      auto f = co_await r->Next();
      if (!f.ok()) co_return;
      if (f->first != masque::kH3FrameData) continue;
      body.insert(body.end(), f->second.begin(), f->second.end());
      for (;;) {
        masque::WireFrame cap;
        auto used = masque::ReadCapsule(body, cap);
        if (!used.ok() || *used == 0) break;
        std::lock_guard l(st->mu);
        st->seen.capsules.emplace_back(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*used));
        body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*used));
      }
    }
  }

  static awaitable<void> serve(transport::quic::ConnPtr c, std::shared_ptr<State> st) {
    namespace masque = transport::masque;
    if (!(co_await c->HandshakeDone(st->ctx)).ok()) co_return;
    {
      std::lock_guard l(st->mu);
      st->seen.clientCerts = c->PeerCertificates();
      st->conns.push_back(c);
    }
    auto control = c->OpenUniStream();
    if (!control.ok()) co_return;
    std::vector<uint8_t> prefix;
    masque::AppendVarint(prefix, masque::kH3StreamControl);
    const masque::Setting settings[] = {{masque::kSettingExtendedConnect, 1}, {masque::kSettingH3Datagram, 1}};
    auto frame = masque::SettingsFrame(settings);
    prefix.insert(prefix.end(), frame.begin(), frame.end());
    (void)(*control)->Send(prefix, false);
    c->Flush();
    Spawn(readControl(c, st), "masque test server control");
    auto s = co_await c->AcceptStream(st->ctx);
    if (!s.ok()) co_return;
    auto stream = *s;
    auto reader = std::make_unique<masque::H3FrameReader>(stream);
    auto head = co_await reader->Next();
    if (!head.ok() || head->first != masque::kH3FrameHeaders) co_return;
    auto fields = masque::DecodeFieldSection(stream->ID(), head->second);
    if (!fields.ok()) co_return;
    st->requests.fetch_add(1);
    const int status = st->status.load();
    {
      std::lock_guard l(st->mu);
      st->seen.request = *fields;
      st->seen.capsules.clear();
    }
    auto answer = masque::EncodeHeadersFrame(stream->ID(), {{":status", std::to_string(status)},
                                                            {"capsule-protocol", "?1"}});
    (void)stream->Send(*answer, status < 200 || status > 299);
    c->Flush();
    if (status < 200 || status > 299) co_return;
    const uint64_t id = static_cast<uint64_t>(stream->ID());
    {
      std::lock_guard l(st->mu);
      st->current = c;
      st->currentStream = id;
    }
    SpawnOn(c->GetExecutor(), intoTun(c, id, st), "masque test server datagrams");
    co_await readCapsules(std::move(reader), st);
    (void)stream;
  }

  MadeCert cert_;
  int tunFd_ = -1;
  uint16_t port_ = 0;
  transport::quic::ListenerPtr listener_;
  std::shared_ptr<State> state_;
  std::future<void> accepting_;
  Burst gathered_;  // the TUN reader's
};

// The same over HTTP/2 on TLS (the server asks for a client certificate):
// one CONNECT per connection, capsules in the request and response bodies.
class MasqueH2Server {
 public:
  struct Seen {
    std::vector<transport::h2::Header> request;
    std::vector<std::vector<uint8_t>> clientCerts;
  };

  explicit MasqueH2Server(int tunFd, MadeCert cert = MakeCert("masque.test", "DNS:masque.test", false, nullptr))
      : cert_(std::move(cert)) {
    namespace tls = component::tls;
    auto loader = component::ca::NewTLSKeyPairLoader(cert_.certPem, cert_.keyPem);
    if (!loader.ok()) return;
    tls::ServerSettings ss;
    ss.Loader = *loader;
    ss.ClientAuthMode = tls::ClientAuth::RequireAny;
    ss.NextProtos = {"h2"};
    auto ctx = tls::NewServerContext(ss);
    if (!ctx.ok()) return;
    auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!l.ok()) return;
    listener_ = *l;
    port_ = listener_->Addr()->GetAddrPort()->port;
    state_ = std::make_shared<State>();
    state_->tunFd = tunFd;
    state_->tls = *ctx;
    accepting_ = Start(accept(listener_, state_));
  }
  ~MasqueH2Server() {
    if (listener_) (void)listener_->Close();
    if (accepting_.valid()) accepting_.wait_for(std::chrono::seconds(5));
    EndTunnels();
  }
  bool ok() const { return listener_ != nullptr; }
  uint16_t Port() const { return port_; }
  const MadeCert& Cert() const { return cert_; }
  void SetStatus(int status) { state_->status.store(status); }
  int Requests() const { return state_->requests.load(); }
  Seen Last() const {
    std::lock_guard l(state_->mu);
    return state_->seen;
  }
  // Packets from the far side to the latest tunnel, as DATAGRAM capsules
  // gathered until DeliverGathered queues them as one piece for one write
  // of the stream (one queue hand-over and wake per TUN burst, not per
  // packet). Both from one thread (the TUN reader's).
  void Gather(std::span<const uint8_t> packet) {
    transport::masque::AppendVarint(gathered_, transport::masque::kCapsuleDatagram);
    transport::masque::AppendVarint(gathered_, packet.size());
    gathered_.insert(gathered_.end(), packet.begin(), packet.end());
  }
  void DeliverGathered() {
    if (gathered_.empty()) return;
    std::shared_ptr<transport::openvpn::PacketQueue> q;
    {
      std::lock_guard l(state_->mu);
      q = state_->toClient;
    }
    if (q) (void)q->TryPush(gathered_);
    gathered_.clear();
  }
  // Ends the latest tunnel's response body (the client reads its end).
  void EndTunnels() {
    std::shared_ptr<transport::openvpn::PacketQueue> q;
    {
      std::lock_guard l(state_->mu);
      q = std::move(state_->toClient);
    }
    if (q) q->Close();
  }

 private:
  struct State {
    std::mutex mu;
    Seen seen;
    component::tls::ServerContextPtr tls;
    std::shared_ptr<transport::openvpn::PacketQueue> toClient;
    std::atomic<int> status{200};
    std::atomic<int> requests{0};
    int tunFd = -1;
  };

  static awaitable<void> accept(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      // On the socket's lane, as a real listener serves: the session, its
      // handler and the writer never change threads per frame.
      if (auto* tcp = dynamic_cast<net::socket::TcpConn*>(c->get()))
        SpawnOn(Executor(asio::make_strand(tcp->Context())), serve(*c, st), "masque h2 test server conn");
      else
        Spawn(serve(*c, st), "masque h2 test server conn");
    }
  }

  static awaitable<void> serve(StreamConnPtr raw, std::shared_ptr<State> st) {
    auto t = component::tls::Server(raw, st->tls);
    if (!t.ok()) co_return;
    auto conn = *t;
    if (!(co_await conn->Handshake(Context::Background())).ok()) co_return;
    {
      std::vector<std::vector<uint8_t>> certs;
      for (const auto& c : conn->ConnectionState().PeerCertificates) certs.emplace_back(c.Raw().begin(), c.Raw().end());
      std::lock_guard l(st->mu);
      st->seen.clientCerts = std::move(certs);
    }
    std::function<awaitable<void>(transport::h2::StreamPtr)> handler = [st](transport::h2::StreamPtr s) {
      return serveStream(s, st);
    };
    co_await transport::h2::Serve(conn, std::move(handler));
  }

  // What is queued (bursts of capsules) goes out as one write of the
  // stream.
  static awaitable<void> toClient(transport::h2::StreamPtr s, std::shared_ptr<transport::openvpn::PacketQueue> q) {
    for (;;) {
      auto p = co_await q->Pop(Context::Background());
      if (!p.ok()) break;
      std::vector<uint8_t> out = std::move(*p);
      while (out.size() < 256 * 1024) {
        auto next = q->TryPop();
        if (!next) break;
        out.insert(out.end(), next->begin(), next->end());
      }
      if (!(co_await s->Write(out)).ok()) break;
    }
    (void)s->CloseWrite();
  }

  static awaitable<void> serveStream(transport::h2::StreamPtr s, std::shared_ptr<State> st) {
    namespace masque = transport::masque;
    st->requests.fetch_add(1);
    const int status = st->status.load();
    {
      std::lock_guard l(st->mu);
      st->seen.request = s->RequestHeaders();
    }
    if (!s->Respond({{":status", std::to_string(status)}}).ok()) co_return;
    if (status < 200 || status > 299) co_return;
    auto q = std::make_shared<transport::openvpn::PacketQueue>(1024);
    {
      std::lock_guard l(st->mu);
      if (st->toClient) st->toClient->Close();
      st->toClient = q;
    }
    SpawnOn(co_await asio::this_coro::executor, toClient(s, q), "masque h2 test server writer");
    std::vector<uint8_t> in;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n.ok() || *n == 0) break;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      size_t at = 0;
      for (;;) {
        masque::WireFrame f;
        auto used = masque::ReadCapsule(std::span(in).subspan(at), f);
        if (!used.ok() || *used == 0) break;
        if (f.type == masque::kCapsuleDatagram && st->tunFd >= 0) (void)!::write(st->tunFd, f.value.data(), f.value.size());
        at += *used;
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    }
    q->Close();
  }

  MadeCert cert_;
  uint16_t port_ = 0;
  std::vector<uint8_t> gathered_;  // the TUN reader's capsules
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<State> state_;
  std::future<void> accepting_;
};

}  // namespace krav::testsupport
