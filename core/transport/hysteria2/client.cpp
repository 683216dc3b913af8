/*
 * Carries proxied TCP streams and UDP packets over one authenticated QUIC connection. DialTCP and
 * ListenUDP both begin in connection(), which returns the live State or dials, authenticates and
 * stores a new one. With UDP on, a receive loop per State reassembles datagrams, finds the session
 * by ID and queues the packet for UdpSession::Receive. Client::mu_ guards the current State and
 * the session table, each session's own mu_ its queue, and the two are not held together. The
 * table holds sessions weakly, while a session holds its client strongly.
 */
#include "transport/hysteria2/client.hpp"

#include "net/conn/buffered_conn.hpp"
#include "transport/hysteria2/obfs.hpp"
#include "transport/quic/congestion_bridge.hpp"

#include <charconv>

namespace krav::transport::hysteria2 {

namespace {

constexpr size_t kMaxAuthBody = 4096;
constexpr size_t kMaxSessionQueue = 1024;

// Random text of a random length, so the heads' sizes say nothing.
std::string PaddingText(size_t lo, size_t hi) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t len[2];
  RandomBytes(len);
  // Both bounds are included: for 64 and 512 the two bytes are taken modulo 449, so 0x01 0x00
  // (256) gives 320 characters. hi must not be below lo.
  size_t n = lo + (size_t(len[0]) << 8 | len[1]) % (hi - lo + 1);
  std::vector<uint8_t> r(n);
  RandomBytes(r);
  std::string s(n, 'A');
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[r[i] % (sizeof kAlphabet - 1)];
  return s;
}

std::vector<uint8_t> PaddingBytes(size_t lo, size_t hi) {
  auto t = PaddingText(lo, hi);
  return {t.begin(), t.end()};
}

// The first exact match wins. A missing header gives an empty string, so a missing hysteria-udp
// reads as no UDP.
std::string HeaderOf(const quic::H3Headers& h, std::string_view name) {
  for (auto& [n, v] : h)
    if (n == name) return v;
  return {};
}

}  // namespace

quic::Config ClientQuicConfig(uint64_t initialStreamWindow, uint64_t maxStreamWindow, uint64_t initialConnWindow,
                              uint64_t maxConnWindow) {
  quic::Config c;
  c.InitialStreamWindow = initialStreamWindow ? initialStreamWindow : kDefaultStreamWindow;
  c.MaxStreamWindow = maxStreamWindow ? maxStreamWindow : kDefaultStreamWindow;
  c.InitialConnWindow = initialConnWindow ? initialConnWindow : kDefaultConnWindow;
  c.MaxConnWindow = maxConnWindow ? maxConnWindow : kDefaultConnWindow;
  c.MaxIdleTimeout = std::chrono::seconds(30);
  c.KeepAlivePeriod = std::chrono::seconds(10);
  c.MaxDatagramFrameSize = 1500;
  c.PeerUniStreams = 8;  // the server's HTTP/3 control and QPACK streams
  return c;
}

// What belongs to one connection. The client, the receive loop and the sessions share it, so a
// redial can replace state_ while they still use the old one.
struct Client::State {
  quic::ConnPtr conn;
  quic::H3ConnPtr h3;
  Defragger defrag;  // touched by the receive loop only
  bool udp = false;
};

Client::Client(ClientOptions o) : opt_(std::move(o)) {}

Result<ClientPtr> Client::New(ClientOptions options) {
  if (!options.Dial) return errorf("hysteria2: no QUIC dialer");
  if (options.UdpMtu == 0) options.UdpMtu = kDefaultUdpMtu;
  return ClientPtr(new Client(std::move(options)));
}

Client::~Client() { (void)CloseWithError("client closed"); }

Client::AuthInfo Client::LastAuth() const {
  std::lock_guard l(mu_);
  return auth_;
}

Error Client::CloseWithError(std::string reason) {
  std::shared_ptr<State> st;
  {
    std::lock_guard l(mu_);
    // Taking the state out makes a second close do nothing and the next connection() dial. The
    // QUIC close itself runs after the lock is released.
    st = std::exchange(state_, nullptr);
  }
  if (st) return st->conn->CloseWithError(0, std::move(reason));
  return {};
}

// Looks for a live connection twice: at once, and again under dialMu_, where a caller that waited
// behind another dial finds its result. The State is stored only after authentication succeeds, so
// a failed attempt leaves nothing half set up for later calls.
awaitable<Result<std::shared_ptr<Client::State>>> Client::connection(ContextPtr ctx) {
  {
    std::lock_guard l(mu_);
    if (state_ && !state_->conn->Err()) co_return state_;
  }
  // dialMu_ spans the whole dial, waits included; mu_ is a plain mutex and is held only for short
  // steps without a co_await.
  auto guard = co_await dialMu_.Lock();
  {
    std::lock_guard l(mu_);
    if (state_ && !state_->conn->Err()) co_return state_;
  }
  auto dialed = co_await opt_.Dial(ctx, opt_.Quic);
  if (!dialed.ok()) co_return dialed.error();
  auto st = std::make_shared<State>();
  st->conn = *dialed;
  if (auto hs = co_await st->conn->HandshakeDone(ctx); !hs.ok()) {
    (void)st->conn->CloseWithError(0, "");
    co_return hs.error();
  }
  auto h3 = quic::H3Conn::Client(st->conn);
  if (!h3.ok()) {
    (void)st->conn->CloseWithError(0, "");
    co_return h3.error();
  }
  st->h3 = *h3;
  quic::H3Headers head = {{":method", "POST"},
                          {":scheme", "https"},
                          {":authority", "hysteria"},
                          {":path", "/auth"},
                          {"hysteria-auth", opt_.Password},
                          {"hysteria-cc-rx", std::to_string(opt_.RecvBps)},
                          {"hysteria-padding", PaddingText(64, 512)}};
  auto out = co_await st->h3->Request(ctx, head, kMaxAuthBody);
  if (out.requestErr) {
    (void)st->conn->CloseWithError(0, "");
    co_return Error::Wrap(out.requestErr, "hysteria2 auth: " + out.requestErr.Message());
  }
  if (out.response.Status != kAuthOk) {
    (void)st->conn->CloseWithError(0, "");
    co_return errorf("hysteria2 auth: authentication failed, status code: {}", out.response.Status);
  }
  AuthInfo info;
  info.UDP = HeaderOf(out.response.Headers, "hysteria-udp") == "true";
  std::string rx = HeaderOf(out.response.Headers, "hysteria-cc-rx");
  if (rx == "auto") {
    info.ServerAuto = true;
  } else {
    uint64_t v = 0;
    // v stays 0 when the header is missing, not a number or too large for 64 bits, and 0 counts as
    // no limit from the server.
    std::from_chars(rx.data(), rx.data() + rx.size(), v);
    info.ServerRx = v;
  }
  // The server's receive rate bounds our sending; without a rate of our
  // own, or when the server leaves it to us, BBR runs.
  if (!info.ServerAuto && opt_.SendBps > 0)
    info.BrutalRate = info.ServerRx == 0 ? opt_.SendBps : std::min(opt_.SendBps, info.ServerRx);
  // With SendBps 100 and ServerRx 40 the rate is 40; with ServerRx 0 it is 100. An answer of
  // "auto" or a SendBps of 0 leaves it at 0, which leads to the BBR hook if one is set.
  if (info.BrutalRate > 0) {
    auto brutal = quic::NewBrutalController(int64_t(info.BrutalRate));
    if (brutal.ok()) (void)st->conn->SetController(*brutal);
  } else if (opt_.UseBBR) {
    opt_.UseBBR(st->conn);
  }
  st->udp = info.UDP && !opt_.DisableUDP;
  {
    std::lock_guard l(mu_);
    auth_ = info;
    state_ = st;
  }
  if (st->udp) Spawn(receiveDatagrams(shared_from_this(), st), "hysteria2 datagrams");
  co_return st;
}

awaitable<Result<StreamConnPtr>> Client::DialTCP(ContextPtr ctx, std::string address) {
  auto st = co_await connection(ctx);
  if (!st.ok()) co_return st.error();
  auto opened = co_await (*st)->conn->OpenStream(ctx);
  if (!opened.ok()) co_return opened.error();
  quic::StreamPtr s = *opened;
  auto req = EncodeTcpRequest(address, PaddingBytes(64, 512));
  if (auto w = co_await s->Write(req); !w.ok()) {
    (void)s->Close();
    co_return w.error();
  }
  // The reads below take no context, so cancellation reaches them by aborting the stream. The
  // callback holds the stream and the context, so each way out of the loop removes it.
  auto cb = ctx->OnDone([s, ctx] { s->Abort(ctx->Err()); });
  std::vector<uint8_t> got, buf(4096);
  Result<std::optional<Parsed<TcpResponse>>> resp = std::optional<Parsed<TcpResponse>>();
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n.ok()) {
      ctx->RemoveCallback(cb);
      (void)s->Close();
      co_return n.error().Is(ErrEof()) ? errorf("hysteria2: the stream ended before the server's answer")
                                       : n.error();
    }
    got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    resp = ParseTcpResponse(got);
    // An empty optional means the response is still incomplete; the next round parses everything
    // received so far again.
    if (!resp.ok() || *resp) break;
  }
  ctx->RemoveCallback(cb);
  if (!resp.ok()) {
    (void)s->Close();
    co_return resp.error();
  }
  auto& r = **resp;
  if (!r.Value.OK) {
    (void)s->Close();
    co_return errorf("hysteria2: the server refused {}: {}", address, r.Value.Message);
  }
  // The target's first bytes may arrive right behind the response. With 100 bytes read and Used at
  // 70, the last 30 are the caller's data and must be served before the stream is read further, or
  // they would be lost.
  if (r.Used == got.size()) co_return StreamConnPtr(s);
  auto b = net::NewBufferedConn(s);
  b->AppendData(std::span(got).subspan(r.Used));
  co_return StreamConnPtr(b);
}

awaitable<Result<UdpSessionPtr>> Client::ListenUDP(ContextPtr ctx) {
  if (opt_.DisableUDP) co_return errorf("hysteria2: UDP is disabled");
  auto st = co_await connection(ctx);
  if (!st.ok()) co_return st.error();
  if (!(*st)->udp) co_return errorf("hysteria2: the server does not relay UDP");
  std::lock_guard l(mu_);
  // IDs keep counting across redials, so until the counter wraps a packet on a new connection does
  // not match a session of an old one.
  uint32_t id = ++nextSession_;
  auto s = std::make_shared<UdpSession>(shared_from_this(), *st, id);
  sessions_[id] = s;
  co_return s;
}

awaitable<void> Client::receiveDatagrams(std::shared_ptr<Client> self, std::shared_ptr<State> st) {
  for (;;) {
    auto d = co_await st->conn->ReceiveDatagram(Context::Background());
    if (!d.ok()) {
      // Sessions are released after the lock: a last holder's Close takes it.
      std::vector<std::shared_ptr<UdpSession>> gone, others;
      {
        std::lock_guard l(self->mu_);
        for (auto it = self->sessions_.begin(); it != self->sessions_.end();) {
          auto s = it->second.lock();
          // Only sessions made on this State fail; after a redial the table may already hold
          // sessions of the newer connection.
          if (s && s->st_ == st) {
            gone.push_back(std::move(s));
            it = self->sessions_.erase(it);
          } else if (!s) {
            it = self->sessions_.erase(it);
          } else {
            others.push_back(std::move(s));
            ++it;
          }
        }
      }
      for (auto& s : gone) s->Fail(d.error());
      co_return;
    }
    auto m = ParseUdpMessage(*d);
    if (!m.ok()) continue;
    auto p = st->defrag.Feed(*m);
    if (!p) continue;
    std::shared_ptr<UdpSession> s;
    {
      std::lock_guard l(self->mu_);
      auto it = self->sessions_.find(p->SessionID);
      if (it != self->sessions_.end()) s = it->second.lock();
    }
    if (s) s->Deliver({std::move(p->Data), std::move(p->Address)});
  }
}

UdpSession::UdpSession(std::shared_ptr<Client> client, std::shared_ptr<Client::State> st, uint32_t id)
    : client_(std::move(client)), st_(std::move(st)), id_(id) {}

UdpSession::~UdpSession() { Close(); }

// Tries a single datagram first and fragments if the message exceeds UdpMtu or the connection
// finds it too large. For example, 1150 bytes with the header pass a limit of 1197, but if the
// connection reports that 1100 fit, the fragments are cut to 1100.
Error UdpSession::Send(std::span<const uint8_t> data, const std::string& address) {
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosed();
    if (err_) return err_;
  }
  UdpMessage m{id_, 0, 0, 1, address, data};
  size_t whole = UdpHeaderSize(address) + data.size();
  size_t mtu = client_->opt_.UdpMtu;
  if (whole <= mtu) {
    std::vector<uint8_t> b;
    b.reserve(whole);
    EncodeUdpMessage(m, b);
    size_t fits = 0;
    Error e = st_->conn->SendDatagram(b, &fits);
    if (!e || !e.Is(quic::ErrDatagramTooLarge())) return e;
    mtu = fits;
  }
  m.PacketID = packetID_.fetch_add(1, std::memory_order_relaxed);
  // The first fragment tells whether a packet of this path takes them;
  // if not, they are cut again to the size it does take.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto frags = FragmentUdpMessage(m, mtu);
    if (!frags.ok()) return frags.error();
    bool again = false;
    for (size_t i = 0; i < frags->size(); ++i) {
      size_t fits = 0;
      Error e = st_->conn->SendDatagram((*frags)[i], &fits);
      if (!e) continue;
      // A new cut is allowed only while no fragment has gone out: both cuts carry the same
      // PacketID, and their pieces must not mix at the receiver. fits must be below mtu, or the
      // second cut would be no smaller.
      if (i == 0 && attempt == 0 && e.Is(quic::ErrDatagramTooLarge()) && fits > 0 && fits < mtu) {
        mtu = fits;
        again = true;
        break;
      }
      return e;
    }
    if (!again) return {};
  }
  return {};
}

void UdpSession::Deliver(Packet p) {
  {
    std::lock_guard l(mu_);
    // A full queue drops the new packet, so a slow reader does not hold up the receive loop that
    // other sessions depend on.
    if (closed_ || queue_.size() >= kMaxSessionQueue) return;
    queue_.push_back(std::move(p));
  }
  ready_.Release();
}

void UdpSession::Fail(Error e) {
  {
    std::lock_guard l(mu_);
    if (!err_) err_ = std::move(e);
  }
  ready_.Release();
}

// The queue is checked before the error, so packets that came before a failure are still handed
// out. A permit can be left over from a packet taken without waiting, so after each wake-up the
// loop checks everything again.
awaitable<Result<UdpSession::Packet>> UdpSession::Receive(ContextPtr ctx) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (!queue_.empty()) {
        Packet p = std::move(queue_.front());
        queue_.pop_front();
        co_return p;
      }
      if (closed_) co_return ErrClosed();
      if (err_) co_return err_;
    }
    if (auto a = co_await ready_.Acquire(ctx); !a.ok()) co_return a.error();
  }
}

// Takes effect once, whether called directly or by the destructor. The session's mutex is released
// before the client's is taken, and erasing an ID that the receive loop already removed does
// nothing.
void UdpSession::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  ready_.Release();
  std::lock_guard l(client_->mu_);
  client_->sessions_.erase(id_);
}

}  // namespace krav::transport::hysteria2
