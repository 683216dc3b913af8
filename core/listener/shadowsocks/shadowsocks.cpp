/*
 * Serves Shadowsocks over TCP, UDP or kcptun and passes the decrypted flows to the tunnel.
 * Listener::New calls NewOnce, which picks the cipher or the 2022 service, opens the TCP front,
 * then the UDP sockets. A stream goes through handleStream: obfs layer, cipher, target address,
 * sing handler. A datagram goes from udpReadLoop to handleDatagram, which opens it and gives the
 * tunnel an SSPacket that seals the replies. They share one Impl, which accept and read tasks hold
 * weakly while idle, so a waiting loop does not keep it alive.
 */
#include "listener/shadowsocks/shadowsocks.hpp"

#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "common/url.hpp"
#include "component/ntp/ntp.hpp"
#include "listener/config/mux.hpp"
#include "listener/front/front.hpp"
#include "listener/safety/prologue.hpp"
#include "listener/safety/server_safety.hpp"
#include "listener/sing/handler.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/sockopt/reuseaddr.hpp"
#include "transport/kcptun/kcptun.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowsocks/shadowaead_2022.hpp"
#include "transport/simpleobfs/simpleobfs.hpp"
#include "transport/socks5/socks5.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

namespace krav::listener::shadowsocks {

using adapter::inbound::Additions;
namespace ss = transport::shadowsocks;
namespace ss2022 = transport::shadowsocks::shadowaead2022;
namespace socks5 = transport::socks5;

namespace {

// The declared size must equal the number of names. A spare slot would hold an empty view, and
// IsAeadMethod would then accept an empty method name.
constexpr std::array<std::string_view, 22> kAeadMethods = {
    "aes-128-gcm",       "aes-192-gcm",       "aes-256-gcm",        "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305",
    "aes-128-ccm",       "aes-192-ccm",       "aes-256-ccm",        "aes-128-gcm-siv",
    "aes-256-gcm-siv",   "aegis-128l",        "aegis-256",          "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm",       "lea-192-gcm",        "lea-256-gcm",
    "ascon128",          "ascon128a"};

constexpr std::array<std::string_view, 6> k2022Methods = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

enum class ObfsMode { Off, HTTP, TLS };

// Owned jointly by Impl::udp and the task that reads the socket, so pc stays valid for that task
// after the listener is gone. The closed flag tells the read loop whether a failed read means the
// end.
struct UDPSocket {
  DatagramConnPtr pc;
  Executor ex;
  std::atomic<bool> closed{false};
  Error Close() {
    // The exchange lets one caller through; a second Close returns no error. The flag is set
    // before pc closes, so a read that fails because of the close already finds it set.
    if (closed.exchange(true)) return {};
    return pc->Close();
  }
};

// Every address of `listen` is loopback.
bool allLoopback(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return false;
  for (const auto& a : addrs) {
    auto hp = SplitHostPort(a);
    if (!hp.ok()) return false;
    if (hp->first == "localhost") continue;
    auto ip = IpAddr::Parse(hp->first);
    if (!ip.ok() || !ip->IsLoopback()) return false;
  }
  return true;
}

// Keeps empty parts and trims nothing: "a,b" gives two entries, "a," gives "a" and an empty
// string, and an empty setting gives one empty entry. The order matters, since NewOnce matches
// entries to TCP sockets by index.
std::vector<std::string> splitListen(const std::string& listen) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = listen.find(',', start);
    out.push_back(listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

transport::kcptun::Config kcpConfigOf(const config::KcpTunConfig& c) {
  transport::kcptun::Config k;
  config::CopyKcpTunSettings(c, k);
  return k;
}

}  // namespace

bool IsAeadMethod(std::string_view name) {
  for (auto m : kAeadMethods)
    if (m == name) return true;
  return false;
}

bool Is2022Method(std::string_view name) {
  for (auto m : k2022Methods)
    if (m == name) return true;
  return false;
}

// NewOnce sets cipher, service and obfs before it opens the front or a UDP socket, so handlers
// read them without a lock. Instances must be owned by a shared_ptr, because handleDatagram calls
// shared_from_this.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::ShadowsocksServer config;
  TunnelPtr tunnel;
  Additions additions;
  sing::ListenerHandlerPtr handler;
  // One of the two: the cipher of "none", an AEAD or a classic method, or
  // the 2022 service.
  ss::CipherPtr cipher;
  std::shared_ptr<ss2022::Service> service;
  ObfsMode obfs = ObfsMode::Off;
  std::shared_ptr<transport::kcptun::Server> kcp;
  front::FrontPtr front;
  std::vector<std::shared_ptr<UDPSocket>> udp;
  std::atomic<bool> closed{false};

  awaitable<void> handleStream(StreamConnPtr conn, Additions extra, safety::FirstRequestBound* bound);
  void handleDatagram(const std::shared_ptr<UDPSocket>& sock, PacketRead read);
  Error closeAll();
};

namespace {

// One client datagram; replies go back sealed to the client's address.
class SSPacket final : public UDPPacket, public UDPPacketInAddr {
 public:
  // Holds Impl strongly, so the cipher or service needed for replies outlives the Listener while
  // the tunnel keeps the packet. offset is where the payload starts in buf; the target address
  // stays in front of it.
  SSPacket(std::shared_ptr<Listener::Impl> impl, DatagramConnPtr pc, AddrPtr rAddr, std::vector<uint8_t> buf,
           size_t offset, uint64_t session)
      : impl_(std::move(impl)), pc_(std::move(pc)), rAddr_(std::move(rAddr)), buf_(std::move(buf)),
        offset_(offset), session_(session) {}
  std::span<const uint8_t> Data() const override { return std::span<const uint8_t>(buf_).subspan(offset_); }
  void Drop() override {
    // Swapping with an empty vector frees the memory, which clear() would not. offset_ must return
    // to 0 with it, or Data() would take a subspan beyond the end of an empty buffer.
    std::vector<uint8_t>().swap(buf_);
    offset_ = 0;
  }
  AddrPtr LocalAddr() const override { return rAddr_; }
  AddrPtr InAddr() const override { return pc_->LocalAddr(); }

  // A source that is null or does not convert to SOCKS5 form is refused before anything is sealed.
  // Success reports b.size(), not the longer sealed size.
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    if (!from) co_return Result<size_t>(Error::New("address is invalid"));
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Result<size_t>(Error::New("address is invalid"));
    std::span<const uint8_t> source = addr->Bytes();
    std::vector<uint8_t> out;
    std::span<uint8_t> sealed;
    if (impl_->service) {
      // The 128 bytes are room for what the 2022 framing adds: 1000 payload bytes with a 7-byte
      // IPv4 source address give a 1135-byte buffer.
      out.resize(b.size() + source.size() + 128);
      auto s = impl_->service->SealPacket(out, session_, source, b);
      if (!s.ok()) co_return s.error();
      sealed = *s;
    } else {
      std::vector<uint8_t> plain(source.begin(), source.end());
      plain.insert(plain.end(), b.begin(), b.end());
      out.resize(plain.size() + impl_->cipher->Overhead());
      auto s = impl_->cipher->Pack(out, plain);
      if (!s.ok()) co_return s.error();
      sealed = *s;
    }
    auto w = co_await pc_->WriteTo(sealed, rAddr_);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

 private:
  std::shared_ptr<Listener::Impl> impl_;
  DatagramConnPtr pc_;
  AddrPtr rAddr_;
  std::vector<uint8_t> buf_;
  size_t offset_;
  uint64_t session_;
};

constexpr int kSSReadBurst = 32;

awaitable<void> udpReadLoop(std::weak_ptr<Listener::Impl> weak, std::shared_ptr<UDPSocket> sock) {
  for (int burst = 0;; ++burst) {
    // Counts failed reads too. After 32 rounds the loop posts itself to the back of its executor,
    // so a busy socket cannot starve the other tasks there.
    if (burst == kSSReadBurst) {
      burst = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto read = co_await sock->pc->WaitReadFrom();
    if (!read.ok()) {
      if (sock->closed.load()) co_return;
      continue;
    }
    // Locked after the wait and released at the end of the round. The loop ends if Impl is gone or
    // closing.
    auto impl = weak.lock();
    if (!impl || impl->closed.load()) co_return;
    impl->handleDatagram(sock, std::move(*read));
  }
}

awaitable<void> serveKcpStream(std::weak_ptr<Listener::Impl> weak, StreamConnPtr s) {
  auto impl = weak.lock();
  if (!impl) {
    (void)s->Close();
    co_return;
  }
  co_await impl->handleStream(std::move(s), {}, nullptr);
}

awaitable<void> serveKcp(std::shared_ptr<transport::kcptun::Server> kcp, std::weak_ptr<Listener::Impl> weak,
                         std::shared_ptr<UDPSocket> sock) {
  transport::kcptun::Server::Handler h = [weak](StreamConnPtr s) { return serveKcpStream(weak, std::move(s)); };
  (void)co_await kcp->Serve(sock->pc, std::move(h));
}

}  // namespace

// Target and payload are kept as offsets, not pointers, since buf later moves into the packet. A
// datagram that does not open, or whose address length comes out as 0, is dropped without a log
// line or a reply.
void Listener::Impl::handleDatagram(const std::shared_ptr<UDPSocket>& sock, PacketRead read) {
  // The bytes are copied before release hands the receive buffer back; the exchange clears the
  // callback, so it runs once.
  std::vector<uint8_t> buf(read.data.begin(), read.data.end());
  if (read.release) std::exchange(read.release, nullptr)();
  Additions extra = additions;
  size_t targetAt = 0, targetLen = 0, payloadAt = 0;
  uint64_t session = 0;
  if (service) {
    auto p = service->OpenPacket(buf);
    if (!p.ok()) return;
    targetAt = size_t(p->target.data() - buf.data());
    targetLen = p->target.size();
    payloadAt = size_t(p->payload.data() - buf.data());
    session = p->session;
    if (!p->user.empty()) extra.push_back(adapter::inbound::WithInUser(p->user));
  } else {
    auto plain = cipher->Unpack(buf);
    if (!plain.ok()) return;
    size_t n = DatagramAddrLen(*plain);
    if (n == 0) return;
    // If the plain text starts at byte 16 of buf with a 7-byte IPv4 address, targetAt is 16 and
    // payloadAt is 23. This holds only while Unpack returns a view into buf, and the same goes for
    // OpenPacket above.
    targetAt = size_t(plain->data() - buf.data());
    targetLen = n;
    payloadAt = targetAt + n;
  }
  std::vector<uint8_t> target(buf.begin() + long(targetAt), buf.begin() + long(targetAt + targetLen));
  auto pkt = std::make_shared<SSPacket>(shared_from_this(), sock->pc, read.from, std::move(buf), payloadAt, session);
  Metadata m = adapter::inbound::NewPacket(target, *pkt, Type::SHADOWSOCKS, extra);
  tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
}

awaitable<void> Listener::Impl::handleStream(StreamConnPtr conn, Additions extra,
                                             safety::FirstRequestBound* bound) {
  // Keeps the raw connection, since conn may be replaced by an obfs wrapper. It is closed at the
  // end, after a served stream and after a failed header alike.
  StreamConnPtr received = conn;
  if (obfs == ObfsMode::HTTP) conn = transport::simpleobfs::NewHTTPObfsServer(conn);
  if (obfs == ObfsMode::TLS) conn = transport::simpleobfs::NewTLSObfsServer(conn);
  if (service) {
    auto acc = co_await service->Accept(conn);
    if (acc.ok()) {
      // Reported once the target is known, so reading the obfs layer and the header still falls
      // under the bound and the relay does not. kcptun streams pass null and have no bound.
      if (bound) bound->Done();
      if (!acc->user.empty()) extra.push_back(adapter::inbound::WithInUser(acc->user));
      auto op = handler->HandleSocket(acc->target, acc->conn, std::move(extra));
      co_await std::move(op);
    }
  } else {
    auto c = cipher->StreamConn(conn);
    auto target = co_await socks5::ReadAddr0(*c);
    if (target.ok()) {
      if (bound) bound->Done();
      auto op = handler->HandleSocket(target->Bytes(), c, std::move(extra));
      co_await std::move(op);
    }
  }
  (void)received->Close();
}

// The flag goes first, so a read loop that wakes during the shutdown stops before it handles the
// datagram. An error does not end the walk over the sockets; the last one seen is returned.
Error Listener::Impl::closeAll() {
  closed.store(true);
  Error last;
  if (front)
    if (Error e = front->Close()) last = e;
  for (auto& u : udp)
    if (Error e = u->Close()) last = e;
  return last;
}

Listener::~Listener() { (void)Close(); }

// An address with port 0 serves UDP on the port its TCP socket got, and
// another program's UDP socket may hold that number already. The caller
// asked for any port, so a listener whose UDP bind finds the number taken
// starts again on another.
Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions,
                                                config::ShadowsocksServer settings, Options options) {
  // Holds when UDP is asked for without kcptun and every listen address has port 0. One fixed port
  // turns it off, because a retry could meet the same conflict on it.
  bool anyPort = settings.Udp && !settings.KcpTun.Enable;
  for (const auto& a : splitListen(settings.Listen)) {
    auto hp = SplitHostPort(a);
    anyPort = anyPort && hp.ok() && hp->second == "0";
  }
  for (int attempt = 1;; ++attempt) {
    auto r = NewOnce(tunnel, additions, settings, options);
    // At most 8 attempts are made; the eighth result is returned whatever it is.
    if (r.ok() || !anyPort || attempt == 8) return r;
    std::string text = r.error().Message();
    // The error is recognized by its text, in lower case because the capitals may differ. Taking
    // unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (text.find("address already in use") == std::string::npos) return r;
  }
}

Result<std::shared_ptr<Listener>> Listener::NewOnce(TunnelPtr tunnel, Additions additions,
                                                    config::ShadowsocksServer settings, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  impl->tunnel = tunnel;
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = Type::SHADOWSOCKS;
  lc.UDPTimeout = kUDPTimeout;
  lc.MuxOption = settings.MuxOption;
  auto start =
      safety::StartServer("DEFAULT-SHADOWSOCKS", options.AllowPrivateDestinations, std::move(additions), std::move(lc));
  if (!start.ok()) return start.error();
  // The parameter was moved from in the call above, so it is refilled from the result before use.
  additions = start->additions;
  impl->additions = additions;
  impl->handler = start->handler;

  const std::string& method = settings.Cipher;
  auto addrs = splitListen(settings.Listen);
  bool classic = false;
  if (method == "none") {
    // No password and no encryption: anyone who reaches the port uses it.
    if (!allLoopback(addrs) && !options.AllowInsecure)
      return Error::New("shadowsocks cipher none needs loopback addresses or allow-insecure");
    impl->cipher = ss::NewDummyCipher();
  } else if (IsAeadMethod(method)) {
    auto m = ss::Method::New(method, settings.Password);
    if (!m.ok()) return m.error();
    impl->cipher = (*m)->GetCipher();
  } else if (Is2022Method(method)) {
    auto s = ss2022::Service::New(method, settings.Password, &component::ntp::Now);
    if (!s.ok()) return s.error();
    impl->service = *s;
  } else {
    // Names outside both tables land here, also one that differs from a table entry just in case.
    // The classic flag then switches off the ShadowTLS check and kcptun below.
    auto c = ss::PickCipher(method, {}, settings.Password);
    if (!c.ok()) return c.error();
    impl->cipher = *c;
    classic = true;
  }
  if (!classic && settings.ShadowTLS.Enable)
    return Error::New("shadow-tls: the ShadowTLS server is not part of this build");
  if (settings.SimpleObfs.Enable) {
    if (settings.SimpleObfs.Mode == "tls")
      impl->obfs = ObfsMode::TLS;
    else if (settings.SimpleObfs.Mode == "http")
      impl->obfs = ObfsMode::HTTP;
    else
      return errorf("unsupported simple obfs mode: {}", settings.SimpleObfs.Mode);
  }
  bool useKcp = !classic && settings.KcpTun.Enable;
  if (useKcp) {
    auto k = transport::kcptun::NewServer(kcpConfigOf(settings.KcpTun.Config));
    if (!k.ok()) return k.error();
    impl->kcp = *k;
  }

  // Impl owns the front, and the front's handler would own Impl in turn; a weak pointer avoids
  // that cycle.
  std::weak_ptr<Impl> weak = impl;
  // TCP first: an address with port 0 then serves UDP on the port TCP got.
  if (!useKcp) {
    front::Settings fs;
    fs.Listen = settings.Listen;
    front::ConnHandler serve = [weak](StreamConnPtr c, Additions a,
                                      safety::FirstRequestBound* b) -> awaitable<void> {
      auto impl = weak.lock();
      if (!impl) {
        (void)c->Close();
        co_return;
      }
      co_await impl->handleStream(std::move(c), std::move(a), b);
    };
    // Shadowsocks is its own encryption: plain sockets are the norm.
    front::PlainSocketRule rule = []() -> Error { return {}; };
    auto f = front::Front::New(fs, std::move(serve), {}, rule, "shadowsocks");
    if (!f.ok()) return f.error();
    impl->front = *f;
  }
  if (settings.Udp || useKcp) {
    std::vector<AddrPtr> tcpAddrs = impl->front ? impl->front->AddrList() : std::vector<AddrPtr>{};
    // Entry i is matched to TCP socket i: with port 0 in the setting and 41234 given to TCP, UDP
    // binds 41234 as well. Under kcptun tcpAddrs is empty and port 0 is bound as written.
    for (size_t i = 0; i < addrs.size(); ++i) {
      std::string a = addrs[i];
      if (auto hp = SplitHostPort(a); hp.ok() && hp->second == "0" && i < tcpAddrs.size() && tcpAddrs[i])
        if (auto ap = tcpAddrs[i]->GetAddrPort()) a = JoinHostPort(hp->first, std::to_string(ap->port));
      auto pc = adapter::inbound::ListenPacketContext(Context::Background(), "udp", a);
      // No Listener exists yet whose destructor would close the sockets, so the front and the UDP
      // sockets opened so far are closed here.
      if (!pc.ok()) {
        (void)impl->closeAll();
        return pc.error();
      }
      if (Error e = net::sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: {}", e);
      auto sock = std::make_shared<UDPSocket>();
      auto [conn, ex] = net::socket::ServeOnLane(std::move(*pc));
      sock->pc = std::move(conn);
      sock->ex = ex;
      impl->udp.push_back(sock);
      if (useKcp)
        SpawnOn(ex, serveKcp(impl->kcp, weak, sock), "shadowsocks kcptun");
      else
        SpawnOn(ex, udpReadLoop(weak, sock), "shadowsocks udp");
    }
  }
  return std::make_shared<Listener>(std::move(impl));
}

awaitable<void> Listener::HandleConn(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // A local copy keeps Impl alive for the stream, even if the Listener is destroyed while the
  // coroutine waits.
  auto impl = impl_;
  co_await impl->handleStream(std::move(conn), std::move(additions), bound);
}

Error Listener::Close() {
  if (!impl_) return {};
  return impl_->closeAll();
}

std::vector<AddrPtr> Listener::AddrList() const {
  std::vector<AddrPtr> out;
  if (impl_->front) out = impl_->front->AddrList();
  for (const auto& u : impl_->udp) out.push_back(u->pc->LocalAddr());
  return out;
}

std::string Listener::Config() const { return config::RecordJSON(impl_->config); }

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = url::ParseURL(text);
  if (!u.ok()) return u.error();
  // Neither method nor address is checked here. Without user info in the URL, Cipher and Password
  // stay empty.
  SSURL out;
  out.Address = u->host;
  if (u->hasUser) {
    out.Cipher = u->username;
    out.Password = u->password;
  }
  return out;
}

}  // namespace krav::listener::shadowsocks
