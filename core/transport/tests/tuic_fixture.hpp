// A TUIC server of ours on 127.0.0.1 with an owner that echoes TCP and
// keeps UDP packets, and the commands of a raw client on the QUIC layer.
#pragma once

#include "transport/tests/quic_loopback.hpp"
#include "transport/tuic/server.hpp"
#include "transport/tuic/v4.hpp"
#include "transport/tuic/v5.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>

namespace krav::transport::tuic::testing {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Text;

// The bytes and the text below are the same UUID, and the tests compare the user reported by the
// server with the text. Change both together.
inline const std::array<uint8_t, 16> kUser = {0x6b, 0x8c, 0x3a, 0x41, 0x12, 0x34, 0x4a, 0xbc,
                                       0x9d, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
inline const std::string kUserText = "6b8c3a41-1234-4abc-9d01-23456789abcd";
inline const std::string kPassword = "hunter2";
inline const std::string kTokenText = "v4 token";

// The owner: TCP streams echoed (a host named "fail.example" refused), UDP
// packets kept with the user they came with.
struct Owner {
  struct Tcp {
    std::vector<uint8_t> socks;
    std::string user;
  };
  struct Udp {
    std::vector<uint8_t> socks;
    // Kept so that a test can answer later through WriteBack, also after the association has
    // ended.
    UDPPacketPtr packet;
    std::string user;
    // A copy of the payload as text, taken on arrival, so comparisons do not depend on the
    // packet's own buffer.
    std::string data;
  };
  // Guards tcp and udp, which the server's handlers fill while the test reads them. The time-out
  // counter is atomic and stays outside it.
  std::mutex mu;
  std::vector<Tcp> tcp;
  std::vector<Udp> udp;
  std::atomic<int> timeouts{0};

  // The user is not passed directly: the additions are functions that fill in metadata. They are
  // run on an empty one and InUser is read back, which stays empty when none of them sets it.
  static std::string User(const Additions& adds) {
    Metadata m;
    for (auto& a : adds) a(m);
    return m.InUser;
  }
  size_t Udps() {
    std::lock_guard l(mu);
    return udp.size();
  }
  // Returns a copy, so the entry stays valid after the lock is released even if the vector grows.
  // An index not yet filled throws, so wait on Udps first.
  Udp UdpAt(size_t i) {
    std::lock_guard l(mu);
    return udp.at(i);
  }
  Tcp TcpAt(size_t i) {
    std::lock_guard l(mu);
    return tcp.at(i);
  }
  size_t Tcps() {
    std::lock_guard l(mu);
    return tcp.size();
  }

  // Takes the stream by value, so the coroutine itself keeps it alive. It ends at the first failed
  // read or write, the peer's end of stream included, and then closes.
  static awaitable<void> Echo(StreamConnPtr c) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n.ok()) break;
      if (!(co_await c->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) break;
    }
    (void)c->Close();
  }
};

struct TuicServer {
  // The order of the members matters: leaf is signed with ca and is built after it, and owner
  // comes before server so that it is destroyed later, as the server's handlers use it.
  testsupport::MadeCert ca = testsupport::MakeCert("krav test tuic ca", "", true, nullptr);
  testsupport::MadeCert leaf = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  Owner owner;
  ServerPtr server;
  std::future<Error> serving;
  uint16_t port = 0;

  explicit TuicServer(std::function<void(ServerOption&)> edit = nullptr) {
    ServerOption o;
    o.TlsConfig = {leaf.certPem, leaf.keyPem, {"h3"}};
    o.QuicConfig.PeerUniStreams = 16;
    o.QuicConfig.MaxDatagramFrameSize = 1400;
    o.Users[kUser] = kPassword;
    // The valid token stands second, so the server has to look past the first entry to find it.
    o.Tokens = {v4::GenTKN("another token"), v4::GenTKN(kTokenText)};
    // Long enough not to interfere with tests that are not about the time-out. Those that are
    // shorten it through edit.
    o.AuthenticationTimeout = 20s;
    // Smaller than the clients' relay sizes. An answer of 1200 bytes to a version 4 client is
    // refused because of it.
    o.MaxUdpRelayPacketSize = 1000;
    o.CongestionController = "bbr";
    o.OnAuthenticationTimeout = [this] { ++owner.timeouts; };
    o.HandleTcpFn = [this](StreamConnPtr c, std::vector<uint8_t> socks, Additions adds) -> awaitable<Error> {
      {
        // The block ends the lock before the stream is handled. A refused host is recorded too,
        // since this comes before the check.
        std::lock_guard l(owner.mu);
        owner.tcp.push_back({socks, Owner::User(adds)});
      }
      // Cuts the type and length bytes in front and the two port bytes at the end: 03 0b
      // example.com 01bb leaves example.com. An IPv4 address leaves three bytes, which cannot
      // match the refused name.
      std::string host(socks.begin() + 2, socks.end() - 2);
      if (host == "fail.example") co_return Error::New("dial refused");
      // The echo runs by itself, so the handler returns success at once and does not hold the
      // server until the stream ends.
      Spawn(Owner::Echo(std::move(c)), "tuic test echo");
      co_return Error();
    };
    o.HandleUdpFn = [this](std::vector<uint8_t> socks, UDPPacketPtr p, Additions adds) -> awaitable<Error> {
      // The lock may span the whole body because nothing in it suspends.
      std::lock_guard l(owner.mu);
      owner.udp.push_back({socks, p, Owner::User(adds), Text(p->Data())});
      co_return Error();
    };
    // Runs after the defaults and before the server is made, so a test's changes win.
    if (edit) edit(o);
    // Port 0 lets the system choose a free port, which is read back below for the clients.
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!pc.ok()) throw std::runtime_error(pc.error().Message());
    port = (*pc)->LocalAddr()->GetAddrPort()->port;
    auto s = Server::NewServer(o, *pc);
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    server = *s;
    serving = testsupport::Start(server->Serve());
    // The certificate store is shared by the process, and the reset drops what an earlier server
    // added. Only the latest server's certificate can be verified, so keep one TuicServer alive at
    // a time.
    component::ca::ResetCertificate();
    component::ca::AddCertificate(ca.certPem);
  }
  ~TuicServer() {
    server->Close();
    component::ca::ResetCertificate();
  }

  // Connects without authenticating, which is left to the test. The datagram size and the number
  // of incoming unidirectional streams in cfg are overwritten, while other fields, such as the
  // handshake time-out, are kept.
  Result<quic::ConnPtr> Dial(DatagramConnPtr pc = nullptr, quic::Config cfg = {}) {
    if (!pc) pc = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    auto tls = std::make_shared<component::tls::Config>();
    tls->ServerName = "localhost";
    tls->NextProtos = {"h3"};
    auto t = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
    cfg.MaxDatagramFrameSize = 1400;
    cfg.PeerUniStreams = 4;  // answers in the QUIC relay mode
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
    return Await(quic::Conn::Dial(Context::Background(), pc, remote, *t, cfg));
  }
};

// The raw client's commands.
inline awaitable<Status> SendUni(quic::ConnPtr c, std::vector<uint8_t> bytes) {
  auto s = c->OpenUniStream();
  if (!s.ok()) co_return s.error();
  auto w = co_await (*s)->Write(bytes);
  if (!w.ok()) co_return w.error();
  // The end of the stream marks the end of the command, so the server need not wait for more
  // bytes.
  co_return (*s)->CloseWrite();
}
template <class T>
std::vector<uint8_t> Wire(const T& cmd) {
  std::vector<uint8_t> out;
  cmd.WriteTo(out);
  return out;
}
// The token depends on the connection as well as on the user and password, so it must be made anew
// for each connection and cannot be reused on another.
inline std::vector<uint8_t> V5Auth(const quic::Conn& c, const std::array<uint8_t, 16>& user, const std::string& password) {
  v5::AuthenticateCmd a;
  a.UUID = user;
  a.TOKEN = *v5::GenToken(c, user, password);
  return Wire(a);
}
inline std::vector<uint8_t> V4Auth(const std::string& token) {
  v4::AuthenticateCmd a;
  a.TKN = v4::GenTKN(token);
  return Wire(a);
}
inline Address Host(const std::string& host, uint16_t port) {
  Metadata m;
  m.Host = host;
  m.DstPort = port;
  return *NewAddress(m);
}
// A Connect, then text; what comes back, up to want bytes.
inline awaitable<Result<std::string>> Connect(quic::ConnPtr c, std::vector<uint8_t> connect, std::string text, size_t want) {
  auto s = co_await c->OpenStream(Context::Background());
  if (!s.ok()) co_return s.error();
  // The text goes out in the same write as the command, without waiting for an answer.
  connect.insert(connect.end(), text.begin(), text.end());
  if (auto w = co_await (*s)->Write(connect); !w.ok()) co_return w.error();
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < want) {
    auto n = co_await (*s)->Read(buf);
    if (!n.ok()) {
      // An end of stream before want bytes is a result, not an error. A test can ask for more than
      // it expects and so also see that the stream ended.
      if (n.error().Is(ErrEof())) break;
      co_return n.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}
inline std::string Hex(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes from 80 up at two digits, where a signed char would turn
  // negative.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
// The connection's end, as the client sees it.
inline std::string Ended(const quic::ConnPtr& c) {
  // Waits for a datagram that should not come, so the wait is ended by the connection's end and
  // its error holds the close code. A datagram that does arrive is reported as such.
  auto d = Await(c->ReceiveDatagram(Context::Background()));
  return d.ok() ? "a datagram" : d.error().Message();
}

}  // namespace krav::transport::tuic::testing
