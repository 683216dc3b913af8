/*
 * Runs the server side of a connection from the end of its handshake to its close. Serve waits for
 * the handshake, then serveReady installs the HTTP/3 request handler, which does the login, and
 * the stream handler, which sends each two-way stream through route to HTTP/3 or to serveTCP. The
 * first login also picks the congestion controller and starts the one datagrams task, which maps
 * session ids to UDP sockets. These tasks share a ConnState, whose mutex is released before
 * anything is awaited.
 */
#include "transport/hysteria2/server.hpp"

#include "net/conn/buffered_conn.hpp"
#include "net/relay/relay.hpp"
#include "transport/hysteria2/client.hpp"
#include "transport/hysteria2/obfs.hpp"
#include "transport/hysteria2/wire.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/h3.hpp"

#include <sodium.h>

#include <charconv>

namespace krav::transport::hysteria2 {

namespace {

constexpr size_t kMaxSessions = 1024;

void Digest(std::string_view s, uint8_t out[32]) {
  crypto_generichash(out, 32, reinterpret_cast<const uint8_t*>(s.data()), s.size(), nullptr, 0);
}

// 64 to 512 random letters: 449 is the number of lengths in that range. Random bytes 2 and 0 make
// 512, and 512 % 449 = 63 gives 127 letters.
std::string Padding() {
  uint8_t r[2];
  RandomBytes(r);
  std::string s(64 + (size_t(r[0]) << 8 | r[1]) % 449, 'a');
  std::vector<uint8_t> b(s.size());
  RandomBytes(b);
  for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + b[i] % 26);
  return s;
}

}  // namespace

quic::Config ServerQuicConfig() {
  quic::Config c = ClientQuicConfig(0, 0, 0, 0);
  c.KeepAlivePeriod = std::chrono::milliseconds(0);
  c.PeerUniStreams = 8;
  c.PeerStreams = 1024;
  return c;
}

// lastUse moves with traffic in either direction: datagrams sets it for client packets and the
// reply task for answers.
struct UdpServerSession {
  std::shared_ptr<UdpTarget> target;
  Clock::time_point lastUse;
};

// mu guards authed, user and sessions. defrag has no lock because the connection's single
// datagrams task is its sole user.
struct Server::ConnState {
  quic::ConnPtr conn;
  quic::H3ServerPtr h3;
  std::mutex mu;
  bool authed = false;
  std::string user;
  std::map<uint32_t, UdpServerSession> sessions;
  Defragger defrag;
};

Server::Server(ServerOptions options) : opt_(std::move(options)) {
  // Passwords are hashed once here, so a login hashes just the guess. A password mapped to an
  // empty user name cannot log in, since the request handler takes an empty Lookup result as a
  // refusal.
  for (auto& [password, user] : opt_.Users) {
    Entry e;
    Digest(password, e.digest);
    e.user = user;
    users_.push_back(std::move(e));
  }
}

std::string Server::Lookup(std::string_view password) const {
  // Digests of equal length, compared with every entry: neither the time
  // nor the order tells how much of a guess was right.
  uint8_t d[32];
  Digest(password, d);
  const std::string* found = nullptr;
  for (auto& e : users_)
    if (sodium_memcmp(d, e.digest, 32) == 0) found = &e.user;
  return found ? *found : std::string();
}

// Needs a Server owned by a shared_ptr. The task gets self and conn as parameters, not captures:
// parameters are kept in the coroutine's frame, while captures would die with the temporary lambda
// at the first suspension.
void Server::Serve(quic::ConnPtr conn) {
  // An accepted connection may still be in its handshake: the HTTP/3
  // streams can be opened only after it.
  Spawn(
      [](std::shared_ptr<Server> self, quic::ConnPtr conn) -> awaitable<void> {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        auto done = co_await conn->HandshakeDone(ctx);
        cancel(Error{});
        if (!done.ok()) {
          (void)conn->CloseWithError(0, "");
          co_return;
        }
        self->serveReady(std::move(conn));
      }(shared_from_this(), std::move(conn)),
      "hysteria2 handshake");
}

void Server::serveReady(quic::ConnPtr conn) {
  auto cs = std::make_shared<ConnState>();
  cs->conn = conn;
  // Weak, because cs owns the HTTP/3 server and that server keeps this handler; a strong reference
  // would make a cycle.
  std::weak_ptr<ConnState> weak = cs;
  auto self = shared_from_this();
  auto h3 = quic::H3Server::New(conn, [self, weak](quic::H3ServerRequestPtr r) -> awaitable<void> {
    auto cs = weak.lock();
    if (!cs) co_return;
    const auto& h = r->Head();
    std::string password, rx;
    for (auto& [n, v] : h.Headers) {
      // If a header is repeated, the last value wins.
      if (n == "hysteria-auth") password = v;
      if (n == "hysteria-cc-rx") rx = v;
    }
    std::string user;
    // Any other method or path leaves user empty and takes the same way out as a wrong password.
    if (h.Method == "POST" && h.Path == "/auth") user = self->Lookup(password);
    if (user.empty()) {
      // As any web server without such a page would answer.
      if (h.Path == "/auth") self->refused_.fetch_add(1);
      if (self->opt_.Masquerade) {
        // The copy sits in this coroutine's frame, so the callable lasts for the whole await.
        auto masquerade = self->opt_.Masquerade;
        co_await masquerade(r);
        co_return;
      }
      (void)r->Respond(404, {{"content-type", "text/plain; charset=utf-8"}, {"content-length", "19"}}, false);
      // Exactly the 19 bytes that content-length announces; change the two together.
      std::string_view body = "404 page not found\n";
      (void)co_await r->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
      (void)r->End();
      co_return;
    }
    uint64_t clientRx = 0;
    // Text that is missing, not a number or too large leaves clientRx at 0, which rules out Brutal
    // below.
    std::from_chars(rx.data(), rx.data() + rx.size(), clientRx);
    bool first;
    {
      std::lock_guard l(cs->mu);
      // Read and set under one lock, so of two logins at once just one does the setup. A later
      // login still replaces the user name and gets the success answer.
      first = !cs->authed;
      cs->authed = true;
      cs->user = user;
    }
    if (first) {
      self->authed_.fetch_add(1);
      // Brutal towards the rate the client can take, else BBR.
      uint64_t rate = 0;
      if (!self->opt_.IgnoreClientBandwidth && clientRx > 0)
        rate = self->opt_.SendBps > 0 ? std::min(self->opt_.SendBps, clientRx) : clientRx;
      if (rate > 0) {
        // With SendBps 10000000 and a client rate of 25000000 the rate is 10000000; with SendBps 0
        // it is 25000000. If the controller cannot be made, the connection keeps the one it has.
        if (auto b = quic::NewBrutalController(int64_t(rate)); b.ok()) (void)cs->conn->SetController(*b);
      } else if (self->opt_.UseBBR) {
        self->opt_.UseBBR(cs->conn);
      }
      if (!self->opt_.DisableUDP) Spawn(datagrams(self, cs), "hysteria2 server datagrams");
    }
    (void)r->Respond(kAuthOk,
                     {{"hysteria-udp", self->opt_.DisableUDP ? "false" : "true"},
                      {"hysteria-cc-rx", self->opt_.RecvBps ? std::to_string(self->opt_.RecvBps) : "auto"},
                      {"hysteria-padding", Padding()}},
                     true);
  });
  if (!h3.ok()) {
    (void)conn->CloseWithError(0x101, "");
    return;
  }
  cs->h3 = *h3;
  // Installed after h3 is set, since both kinds of stream may need it.
  conn->OnPeerStream([self, cs](quic::StreamPtr s) {
    // In a QUIC stream id this bit marks a one-way stream: 2 and 6 are one-way, 0 and 4 two-way.
    if (s->ID() & 0x2)
      cs->h3->ServeUniStream(std::move(s));
    else
      Spawn(route(self, cs, std::move(s)), "hysteria2 stream");
  });
  // The state lives while the connection does (its handlers hold it).
  Spawn(
      [](std::shared_ptr<ConnState> cs) -> awaitable<void> {
        auto e = co_await cs->conn->AcceptStream(Context::Background());  // returns when the connection ends
        (void)e;
        // The sessions are moved out under the lock and closed after it, so Close never runs with
        // mu held here.
        std::map<uint32_t, UdpServerSession> sessions;
        {
          std::lock_guard l(cs->mu);
          sessions.swap(cs->sessions);
        }
        for (auto& [id, s] : sessions) s.target->Close();
        // The handler holds this state: letting it go ends the cycle.
        cs->conn->OnPeerStream([](quic::StreamPtr) {});
        cs->h3.reset();
      }(cs),
      "hysteria2 connection");
}

awaitable<void> Server::route(std::shared_ptr<Server> self, std::shared_ptr<ConnState> cs, quic::StreamPtr s) {
  // The first varint says whose stream it is.
  std::vector<uint8_t> head, buf(4096);
  std::optional<std::pair<uint64_t, size_t>> type;
  // A read may bring more than the varint, so all of head is handed on and the next parser starts
  // again from its first byte.
  while (!(type = ReadVarint(head))) {
    auto n = co_await s->Read(buf);
    if (!n.ok()) {
      (void)s->Close();
      co_return;
    }
    head.insert(head.end(), buf.begin(), buf.begin() + long(*n));
  }
  if (type->first != kTcpRequestType) {
    // No login is asked for here, because the login request itself arrives on such a stream.
    cs->h3->ServeStream(std::move(s), std::move(head));
    co_return;
  }
  bool authed;
  {
    std::lock_guard l(cs->mu);
    authed = cs->authed;
  }
  if (!authed) {
    s->CancelRead(0x10c);
    s->CancelWrite(0x10c);
    co_return;
  }
  co_await serveTCP(self, cs, std::move(s), std::move(head));
}

awaitable<void> Server::serveTCP(std::shared_ptr<Server> self, std::shared_ptr<ConnState> cs, quic::StreamPtr s,
                                 std::vector<uint8_t> head) {
  std::vector<uint8_t> buf(4096);
  Result<std::optional<Parsed<TcpRequest>>> req = std::optional<Parsed<TcpRequest>>();
  for (;;) {
    req = ParseTcpRequest(head);
    // Leaves on an error or a complete request; an empty result means more bytes are needed. If
    // the stream ends first, req stays empty and the check below closes it.
    if (!req.ok() || *req) break;
    auto n = co_await s->Read(buf);
    if (!n.ok()) break;
    head.insert(head.end(), buf.begin(), buf.begin() + long(*n));
  }
  if (!req.ok() || !*req) {
    (void)s->Close();
    co_return;
  }
  std::string user;
  {
    std::lock_guard l(cs->mu);
    user = cs->user;
  }
  auto& r = **req;
  // Dialled before any answer is written, so the response can carry the outcome or the error text.
  auto target = co_await self->opt_.DialTCP(Context::Background(), r.Value.Address, user);
  std::vector<uint8_t> pad(64);
  RandomBytes(pad);
  for (auto& c : pad) c = uint8_t('a' + c % 26);
  if (!target.ok()) {
    auto resp = EncodeTcpResponse(false, target.error().Message(), pad);
    (void)co_await s->Write(resp);
    (void)s->CloseWrite();
    co_return;
  }
  auto resp = EncodeTcpResponse(true, "", pad);
  if (auto w = co_await s->Write(resp); !w.ok()) {
    (void)(*target)->Close();
    (void)s->Close();
    co_return;
  }
  StreamConnPtr client = s;
  // Bytes behind the request are already the client's payload. With 300 bytes read and 100 used,
  // the other 200 must reach the target ahead of anything read later.
  if (r.Used < head.size()) {
    auto b = net::NewBufferedConn(s);
    b->AppendData(std::span(head).subspan(r.Used));
    client = b;
  }
  co_await net::Relay(client, *target);
}

awaitable<void> Server::datagrams(std::shared_ptr<Server> self, std::shared_ptr<ConnState> cs) {
  auto conn = cs->conn;
  Clock::time_point lastSweep = Clock::now();
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context::Background());
    if (!d.ok()) co_return;
    auto m = ParseUdpMessage(*d);
    if (!m.ok()) continue;
    auto p = cs->defrag.Feed(*m);
    // Empty until the last missing fragment arrives.
    if (!p) continue;
    auto now = Clock::now();
    std::shared_ptr<UdpTarget> target;
    std::vector<std::shared_ptr<UdpTarget>> idle;
    std::string user;
    {
      std::lock_guard l(cs->mu);
      // Sessions end by being idle: there is no close message.
      if (now - lastSweep >= self->opt_.UdpIdle / 2) {
        // Runs only when a client packet comes in, and at most every half UdpIdle. It precedes the
        // lookup, so a session that expired is dropped and this packet opens a new one.
        for (auto it = cs->sessions.begin(); it != cs->sessions.end();) {
          if (now - it->second.lastUse >= self->opt_.UdpIdle) {
            idle.push_back(it->second.target);
            it = cs->sessions.erase(it);
          } else {
            ++it;
          }
        }
        lastSweep = now;
      }
      if (auto it = cs->sessions.find(p->SessionID); it != cs->sessions.end()) {
        it->second.lastUse = now;
        target = it->second.target;
      }
      user = cs->user;
    }
    for (auto& t : idle) t->Close();
    if (!target) {
      {
        std::lock_guard l(cs->mu);
        // A packet that would open a session beyond the limit is dropped; existing sessions go on.
        if (cs->sessions.size() >= kMaxSessions) continue;
      }
      // The lock is free during this await. No second socket can appear for the same id meanwhile,
      // as sessions are added by this task alone.
      auto made = co_await self->opt_.ListenUDP(user);
      if (!made.ok()) continue;
      target = *made;
      {
        std::lock_guard l(cs->mu);
        cs->sessions[p->SessionID] = {target, now};
      }
      uint32_t id = p->SessionID;
      Spawn(
          [](std::shared_ptr<ConnState> cs, std::shared_ptr<UdpTarget> t, uint32_t id) -> awaitable<void> {
            uint16_t packet = 0;
            for (;;) {
              auto r = co_await t->Receive();
              if (!r.ok()) break;
              // Tried first as a single whole message; FragCount 1 says so.
              UdpMessage out{id, 0, 0, 1, r->Address, r->Data};
              std::vector<uint8_t> b;
              EncodeUdpMessage(out, b);
              size_t fits = 0;
              Error e = cs->conn->SendDatagram(b, &fits);
              if (e && e.Is(quic::ErrDatagramTooLarge()) && fits > 0) {
                // A new id for each split reply keeps its fragments apart from those of the one
                // before.
                out.PacketID = packet++;
                auto frags = FragmentUdpMessage(out, fits);
                if (frags.ok())
                  for (auto& f : *frags) (void)cs->conn->SendDatagram(f);
              } else if (e && cs->conn->Err()) {
                // Other send errors lose just this reply; the loop ends when the connection itself
                // has failed.
                break;
              }
              std::lock_guard l(cs->mu);
              // The session may have been swept meanwhile, so it is looked up again rather than
              // assumed.
              if (auto it = cs->sessions.find(id); it != cs->sessions.end()) it->second.lastUse = Clock::now();
            }
            // An idle sweep or the end of the connection may have closed this target already, so a
            // UdpTarget must accept a second Close.
            t->Close();
          }(cs, target, id),
          "hysteria2 udp replies");
    }
    (void)co_await target->Send(p->Data, p->Address);
  }
}

}  // namespace krav::transport::hysteria2
