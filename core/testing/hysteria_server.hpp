// Test support: a small Hysteria version 1 server on 127.0.0.1, since no
// other runs here. ALPN "hysteria", hello version 3 with an auth check,
// TCP streams dialed directly, UDP associations each through a socket of
// their own, XPlus or WeChat-video on its sockets, several ports for
// hopping, and Brutal towards the client's announced receive rate.
#pragma once

#include "common/lanes.hpp"
#include "component/ca/ca.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "transport/hysteria/client.hpp"
#include "transport/hysteria/obfs.hpp"
#include "transport/hysteria/wire.hpp"
#include "transport/hysteria2/hop.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/quic.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace krav::testsupport {

// The constructor opens the sockets, starts the QUIC listener and spawns acceptLoop, which gives
// each connection its own serve coroutine. After the hello, serve hands each further stream to
// stream(), while datagrams() carries client packets out and udpBack() carries replies in. The
// coroutines are never joined: they hold State, ConnState and the listener by shared pointer and
// no pointer to the server, so they may outlive it. The public counters read that same State.
class HysteriaServer {
 public:
  struct Options {
    std::string Auth = "secret";
    uint64_t SendBps = 0, RecvBps = 0;  // announced in the hello
    uint8_t HelloOK = 1;                // anything else refuses every client
    int Sockets = 1;
    std::function<transport::hysteria2::PacketObfsPtr()> Obfs;  // per socket; null: plain
    bool Brutal = false;  // the server's sending under Brutal at the client's receive rate
    uint16_t FirstPort = 0;  // the sockets on FirstPort, FirstPort + 1, ...; 0: ports the system picks
    int64_t PeerStreams = -1;  // bidirectional streams a client may have open (the QUIC default)
    bool ShortHello = false;   // a hello cut short and the stream ended: the client's setup fails
    bool UdpV6 = false;        // UDP associations on [::1] rather than 127.0.0.1
  };

  // Declared before leaf because members are built in declaration order and leaf is made with a
  // pointer to ca.
  testsupport::MadeCert ca = testsupport::MakeCert("krav test hysteria ca", "", true, nullptr);
  testsupport::MadeCert leaf = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);

  explicit HysteriaServer(Options o) : opt_(std::move(o)) {
    // The coroutines read the options from State, so this copy has to be in place before
    // acceptLoop is spawned below.
    state_->opt = opt_;
    std::vector<DatagramConnPtr> pcs;
    for (int i = 0; i < opt_.Sockets; ++i) {
      // With FirstPort 20000 and three sockets this gives 20000, 20001 and 20002. With FirstPort 0
      // each socket asks for 0, so the ports need not be adjacent.
      uint16_t at = opt_.FirstPort ? uint16_t(opt_.FirstPort + i) : uint16_t(0);
      auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), at}, &runtime::NextLane());
      if (!pc.ok()) throw std::runtime_error(pc.error().Message());
      // Read back from the socket, since the port asked for may have been 0.
      ports.push_back((*pc)->LocalAddr()->GetAddrPort()->port);
      pcs.push_back(opt_.Obfs ? transport::hysteria2::NewObfsConn(*pc, opt_.Obfs()) : DatagramConnPtr(*pc));
    }
    port = ports[0];
    transport::quic::Listener::Options lo;
    lo.CertificatePEM = leaf.certPem;
    lo.KeyPEM = leaf.keyPem;
    lo.ALPN = {transport::hysteria::kAlpn};
    lo.Transport.MaxDatagramFrameSize = 1500;
    lo.Transport.InitialStreamWindow = 8 << 20;
    lo.Transport.InitialConnWindow = 20 << 20;
    lo.Transport.PeerStreams = opt_.PeerStreams;
    auto l = transport::quic::Listener::Listen(pcs, lo);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener = *l;
    Spawn(acceptLoop(listener, state_), "hysteria peer accept");
    // These calls take no server object, so the added CA is state shared beyond this instance.
    // Constructing a second server resets it while the first may still be in use.
    component::ca::ResetCertificate();
    (void)component::ca::AddCertificate(ca.certPem);
  }
  // Closing the listener makes the pending Accept fail, which is how acceptLoop ends.
  ~HysteriaServer() {
    listener->Close();
    component::ca::ResetCertificate();
  }

  // The name matches the leaf's DNS entry and the ALPN matches the listener's. Null means the
  // configuration could not be built, so callers need to check it.
  component::tls::ConfigPtr Tls() const {
    auto tls = std::make_shared<component::tls::Config>();
    tls->ServerName = "localhost";
    tls->NextProtos = {transport::hysteria::kAlpn};
    auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
    return cfg.ok() ? *cfg : nullptr;
  }

  // What the server saw (tests).
  int Hellos() const { return state_->hellos.load(); }
  // Counts streams opened after an accepted hello, TCP requests and UDP associations alike. The
  // control stream is not among them.
  int Streams() const { return state_->streams.load(); }
  // How each connection ended, as the server saw it, in order.
  std::vector<std::string> Closes() const {
    std::lock_guard l(state_->mu);
    return state_->closes;
  }
  // Stored before the password is checked, so a refused client updates it too. A ShortHello run
  // leaves it unchanged.
  uint64_t LastClientRecv() const { return state_->lastRecv.load(); }
  // UDP replies sent back to clients (each handed to the connection).
  uint64_t UdpReplies() const { return state_->udpReplies.load(); }
  // (message id, fragment count) of every UDP datagram from clients.
  std::vector<std::pair<uint16_t, uint8_t>> SeenMessages() const {
    std::lock_guard l(state_->mu);
    return state_->seen;
  }
  // Ends every connection (code 0), as a restarted server would.
  void CloseConnections() {
    // The list is swapped out under the lock and closed outside it, so closing never runs with
    // State's mutex held. The swap also empties the list: a second call reaches only connections
    // registered since. Those already gone fail the weak lock and are skipped.
    std::vector<std::weak_ptr<transport::quic::Conn>> conns;
    {
      std::lock_guard l(state_->mu);
      conns.swap(state_->conns);
    }
    for (auto& w : conns)
      if (auto c = w.lock()) (void)c->CloseWithError(0, "");
  }

  transport::quic::ListenerPtr listener;
  uint16_t port = 0;
  std::vector<uint16_t> ports;

 private:
  // One per server. mu guards conns, seen and closes; the counters are atomic, and opt is written
  // only before the accept loop starts. conns holds weak pointers so that this record does not
  // keep finished connections alive.
  struct State {
    Options opt;
    std::atomic<int> hellos{0}, streams{0};
    std::atomic<uint64_t> lastRecv{0}, udpReplies{0};
    std::atomic<uint32_t> nextSession{0};
    std::mutex mu;
    std::vector<std::weak_ptr<transport::quic::Conn>> conns;
    std::vector<std::pair<uint16_t, uint8_t>> seen;
    std::vector<std::string> closes;
  };
  // One per accepted client. mu guards udp, which stream(), datagrams() and serve() all touch.
  // defrag needs no lock because only the connection's single datagrams() coroutine feeds it.
  struct ConnState {
    transport::quic::ConnPtr conn;
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<net::socket::UdpConn>> udp;
    transport::hysteria::Defragger defrag;
  };

  // A stream read may return fewer bytes than asked for, so this loops until b is full. A stream
  // that ends early yields the read's error, and an empty span succeeds at once.
  static awaitable<Status> readExact(transport::quic::Stream& s, std::span<uint8_t> b) {
    size_t got = 0;
    while (got < b.size()) {
      auto n = co_await s.Read(b.subspan(got));
      if (!n.ok()) co_return n.error();
      got += *n;
    }
    co_return Status{};
  }

  static awaitable<void> acceptLoop(transport::quic::ListenerPtr l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept(Context::Background());
      if (!c.ok()) co_return;
      Spawn(serve(*c, st), "hysteria peer conn");
    }
  }

  // The first stream is the control stream and must carry the hello; only after a good answer are
  // datagrams and further streams served.
  static awaitable<void> serve(transport::quic::ConnPtr conn, std::shared_ptr<State> st) {
    namespace hy = transport::hysteria;
    auto ctl = co_await conn->AcceptStream(Context::Background());
    if (!ctl.ok()) co_return;
    // The fixed part ends with the auth length, big-endian in bytes 17 and 18. For "secret" these
    // are 0 and 6, so head grows to 25 bytes and six more are read.
    std::vector<uint8_t> head(19);
    if (!(co_await readExact(**ctl, head)).ok()) co_return;
    size_t a = size_t(head[17]) << 8 | head[18];
    head.resize(19 + a);
    if (a && !(co_await readExact(**ctl, std::span(head).subspan(19))).ok()) co_return;
    {
      std::lock_guard l(st->mu);
      // Registered before the hello is judged, so CloseConnections also reaches clients that are
      // about to be refused.
      st->conns.push_back(conn);
    }
    auto hello = hy::ParseClientHello(head)->Value;
    st->hellos++;
    auto ended = [&] {
      std::lock_guard l(st->mu);
      st->closes.push_back(conn->Err() ? conn->Err().Message() : "");
    };
    // Three bytes and the end of the stream leave the client with an incomplete answer. The
    // AcceptStream that follows serves as a wait for the connection to end, so that its error can
    // be recorded.
    if (st->opt.ShortHello) {
      std::vector<uint8_t> cut = {1, 0, 0};
      (void)co_await (*ctl)->Write(cut);
      (void)(*ctl)->CloseWrite();
      (void)co_await conn->AcceptStream(Context::Background());
      ended();
      co_return;
    }
    st->lastRecv = hello.RecvBPS;
    bool ok = st->opt.HelloOK == 1 && hello.Version == hy::kProtocolVersion && hello.Auth == st->opt.Auth;
    auto sh = hy::EncodeServerHello({ok, st->opt.SendBps, st->opt.RecvBps, ok ? "welcome" : "wrong password"});
    // The first byte is the status. A wrong password or version under HelloOK 1 sends 0, while a
    // HelloOK of 5 sends 5 as it stands.
    if (!ok) sh[0] = st->opt.HelloOK == 1 ? 0 : st->opt.HelloOK;
    (void)co_await (*ctl)->Write(sh);
    if (!ok) {
      // The client closes a refused connection (code 2).
      (void)co_await conn->AcceptStream(Context::Background());
      ended();
      co_return;
    }
    // A client that announced 0 gives Brutal no rate to send at, so the default controller stays.
    if (st->opt.Brutal && hello.RecvBPS) {
      auto b = transport::quic::NewBrutalController(int64_t(hello.RecvBPS));
      if (b.ok()) (void)conn->SetController(*b);
    }
    auto cs = std::make_shared<ConnState>();
    cs->conn = conn;
    Spawn(datagrams(cs, st), "hysteria peer datagrams");
    for (;;) {
      auto s = co_await conn->AcceptStream(Context::Background());
      if (!s.ok()) break;
      st->streams++;
      Spawn(stream(cs, st, *s), "hysteria peer stream");
    }
    // Reached when the connection has ended. Closing the sockets makes the pending ReadFrom in
    // each udpBack fail, which ends those coroutines.
    std::lock_guard l(cs->mu);
    for (auto& [id, u] : cs->udp) (void)u->Close();
    cs->udp.clear();
  }

  static awaitable<void> stream(std::shared_ptr<ConnState> cs, std::shared_ptr<State> st, transport::quic::StreamPtr s) {
    namespace hy = transport::hysteria;
    std::vector<uint8_t> b(3);
    if (!(co_await readExact(*s, b)).ok()) co_return;
    size_t h = size_t(b[1]) << 8 | b[2];
    b.resize(3 + h + 2);
    if (!(co_await readExact(*s, std::span(b).subspan(3))).ok()) co_return;
    auto req = hy::ParseClientRequest(b)->Value;
    if (req.UDP) {
      auto u = net::socket::UdpConn::Listen(
          AddrPort{st->opt.UdpV6 ? *IpAddr::Parse("::1") : IpAddr::V4(127, 0, 0, 1), 0});
      if (!u.ok()) co_return;
      // Ids start at 1 and are unique across all connections of the server, as the counter sits in
      // State.
      uint32_t id = ++st->nextSession;
      {
        std::lock_guard l(cs->mu);
        // Entered before the response is written, so a datagram sent as soon as the client learns
        // the id finds its socket.
        cs->udp[id] = *u;
      }
      auto okResp = hy::EncodeServerResponse({true, id, ""});
      (void)co_await s->Write(okResp);
      Spawn(udpBack(cs, *u, id, st), "hysteria peer udp");
      std::vector<uint8_t> scratch(1024);
      // The association lasts as long as its stream. Whatever the client sends here is dropped,
      // and the end of the stream closes the socket.
      for (;;) {
        auto n = co_await s->Read(scratch);
        if (!n.ok()) break;
      }
      std::lock_guard l(cs->mu);
      cs->udp.erase(id);
      (void)(*u)->Close();
      co_return;
    }
    auto ip = IpAddr::Parse(req.Host);
    AddrPort to{ip.ok() ? *ip : IpAddr::V4(127, 0, 0, 1), req.Port};
    auto c = co_await net::socket::TcpConn::Connect(to);
    if (!c.ok()) {
      auto refused = hy::EncodeServerResponse({false, 0, c.error().Message()});
      (void)co_await s->Write(refused);
      (void)s->CloseWrite();
      co_return;
    }
    auto accepted = hy::EncodeServerResponse({true, 0, ""});
    if (auto w = co_await s->Write(accepted); !w.ok()) co_return;
    co_await net::Relay(StreamConnPtr(s), StreamConnPtr(*c));
  }

  static awaitable<void> datagrams(std::shared_ptr<ConnState> cs, std::shared_ptr<State> st) {
    namespace hy = transport::hysteria;
    for (;;) {
      auto d = co_await cs->conn->ReceiveDatagram(Context::Background());
      if (!d.ok()) co_return;
      hy::UdpMessage m;
      if (m.Unpack(*d)) continue;
      {
        std::lock_guard l(st->mu);
        // Recorded before reassembly, so a message in three fragments leaves three entries.
        st->seen.emplace_back(m.MsgID, m.FragCount);
      }
      auto whole = cs->defrag.Feed(m);
      if (!whole) continue;
      // The pointer is copied out under the lock, which keeps the socket alive through the send
      // and keeps the mutex from being held across a co_await.
      std::shared_ptr<net::socket::UdpConn> u;
      {
        std::lock_guard l(cs->mu);
        auto it = cs->udp.find(whole->SessionID);
        if (it != cs->udp.end()) u = it->second;
      }
      auto ip = IpAddr::Parse(whole->Host);
      if (!u || !ip.ok()) continue;
      std::vector<uint8_t> data(whole->Data.begin(), whole->Data.end());
      (void)co_await u->WriteTo(data, std::make_shared<UdpAddr>(*ip, whole->Port));
    }
  }

  static awaitable<void> udpBack(std::shared_ptr<ConnState> cs, std::shared_ptr<net::socket::UdpConn> u, uint32_t id,
                                 std::shared_ptr<State> st) {
    namespace hy = transport::hysteria;
    std::vector<uint8_t> b(65535), out;
    uint16_t msg = 0;
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r.ok()) co_return;
      auto ap = r->second->GetAddrPort();
      if (!ap) continue;
      // Tried first as a single whole message, with message id 0 and a fragment count of 1.
      hy::UdpMessage m{id, ap->addr.String(), ap->port, 0, 0, 1, std::span(b).first(r->first)};
      m.Pack(out);
      size_t fits = 0;
      Error e = cs->conn->SendDatagram(out, &fits);
      // Fragmenting needs room for payload after the header; if fits leaves none, the reply is
      // dropped.
      if (e && e.Is(transport::quic::ErrDatagramTooLarge()) && fits > m.HeaderSize()) {
        // Ids run from 1 to 65535. The next increment wraps to 0, which is false, so the second
        // one gives 1 and 0 stays with unfragmented messages.
        m.MsgID = ++msg ? msg : ++msg;
        for (auto& f : hy::FragUdpMessage(m, fits)) {
          f.Pack(out);
          (void)cs->conn->SendDatagram(out);
        }
      }
      // One for each packet read from the target, however many fragments it took.
      st->udpReplies.fetch_add(1);
    }
  }

  Options opt_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace krav::testsupport
