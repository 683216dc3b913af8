/*
 * Carries streams in smux sessions over KCP on datagram sockets. On the client, OpenStream hops to
 * the client's strand, where pickOn takes the next slot in turn and dials a session if that slot
 * is empty, closed or expired; the stream is then opened on that session. Sessions subject to
 * expiry are also listed for the scavenger, which closes them later, so their streams get time to
 * finish. On the server, Serve accepts sessions and serveSession hands their streams to the
 * handler. NewClient and NewServer fill in the defaults and check the configuration before either
 * side uses it.
 */
#include "transport/kcptun/kcptun.hpp"

#include "common/log/log.hpp"
#include "common/lanes.hpp"
#include "common/runtime.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/common/notifier.hpp"
#include "transport/kcptun/session.hpp"
#include "transport/kcptun/comp_stream.hpp"

#include <openssl/rand.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

namespace krav::transport::kcptun {

namespace kcptun_kcptun {

constexpr size_t kScavengeQueue = 128;
constexpr auto kScavengePeriod = std::chrono::seconds(5);

// The UDP socket under a datagram connection, if there is one.
net::socket::UdpConn* udpOf(DatagramConn* c) {
  // Follows wrapped connections down to the socket; the depth limit ends the walk if wrappers nest
  // too deep or form a loop.
  for (int depth = 0; c && depth < 8; depth++) {
    if (auto* u = dynamic_cast<net::socket::UdpConn*>(c)) return u;
    c = c->Upstream().get();
  }
  return nullptr;
}

void tuneSocket(DatagramConn* c, int dscp, int sockbuf) {
  auto* u = udpOf(c);
  if (!u) return;
  if (dscp > 0) {
    // DSCP fills the upper six bits of the byte, so 46 becomes 184. The IPv6 option is tried when
    // the IPv4 one is refused; if both fail, that is logged and the session goes on.
    int tos = dscp << 2;
    if (setsockopt(u->NativeHandle(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0 &&
        setsockopt(u->NativeHandle(), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) != 0)
      log::Debugln("[kcptun] SetDSCP failed");
  }
  if (sockbuf > 0) {
    if (auto e = u->SetReadBuffer(sockbuf)) log::Debugln("[kcptun] SetReadBuffer: {}", e);
    if (auto e = u->SetWriteBuffer(sockbuf)) log::Debugln("[kcptun] SetWriteBuffer: {}", e);
  }
}

SessionSettings settingsOf(const Config& c) {
  SessionSettings s;
  s.streamMode = true;
  s.writeDelay = false;
  s.noDelay = c.NoDelay;
  s.interval = c.Interval;
  s.resend = c.Resend;
  s.noCongestion = c.NoCongestion;
  s.sndWnd = c.SndWnd;
  s.rcvWnd = c.RcvWnd;
  s.mtu = c.MTU;
  s.ackNoDelay = c.AckNodelay;
  return s;
}

int shards(int n) { return n < 0 ? 0 : n; }

}  // namespace kcptun_kcptun
using namespace kcptun_kcptun;

void Config::FillDefaults() {
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  if (Conn == 0) Conn = 1;
  if (ScavengeTTL == 0) ScavengeTTL = 600;
  if (MTU == 0) MTU = 1350;
  if (SndWnd == 0) SndWnd = 128;
  if (RcvWnd == 0) RcvWnd = 512;
  if (DataShard == 0) DataShard = 10;
  if (ParityShard == 0) ParityShard = 3;
  if (Interval == 0) Interval = 50;
  if (SockBuf == 0) SockBuf = 4194304;
  if (SmuxVer == 0) SmuxVer = 1;
  if (SmuxBuf == 0) SmuxBuf = 4194304;
  if (FrameSize == 0) FrameSize = 8192;
  if (StreamBuf == 0) StreamBuf = 2097152;
  if (KeepAlive == 0) KeepAlive = 10;
  struct Preset {
    const char* name;
    int nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  for (const auto& p : kPresets) {
    // A preset overrides these four fields even when the user set them, and an empty Mode has
    // become "fast" above. To keep one's own values, Mode must be some other name, such as
    // "manual"; an Interval of 0 is then 50.
    if (Mode == p.name) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Result<BlockCryptPtr> Config::NewBlock() {
  // twofish and aes-128-gcm are named so they fail rather than become AES.
  static constexpr std::string_view kKnown[] = {"aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish",
                                                "twofish", "cast5",   "3des",        "tea",     "xtea",
                                                "xor",     "none",    "null"};
  bool known = false;
  for (auto k : kKnown) known = known || Crypt == k;
  // "aes" is not in the table but lands here with the same result. Crypt is rewritten, so config()
  // shows the name that was used.
  if (!known) Crypt = "aes";
  auto pass = PacketKey(Key);
  return NewBlockCrypt(Crypt, pass);
}

smux::SmuxOptions Config::Smux() const {
  smux::SmuxOptions o;
  o.Version = uint8_t(SmuxVer);
  o.MaxReceiveBuffer = size_t(std::max(SmuxBuf, 0));
  o.MaxStreamBuffer = size_t(std::max(StreamBuf, 0));
  o.MaxFrameSize = size_t(std::max(FrameSize, 0));
  o.KeepAliveInterval = std::chrono::seconds(KeepAlive);
  // At least 30 s, and three intervals for the longer ones: 10 gives 30 s, 40 gives 120 s.
  o.KeepAliveTimeout = KeepAlive >= 30 ? std::chrono::seconds(3 * KeepAlive) : std::chrono::seconds(30);
  return o;
}

Error CheckConfig(const Config& c) {
  // No built-in key: a peer set up without one has its key written out.
  if (c.Key.empty()) return Error::New("kcptun key is required");
  // Needs FillDefaults to have run, since an unset Conn is 0 and would be refused.
  if (c.Conn < 1 || c.Conn > 65535) return errorf("kcptun conn must be between 1 and 65535, got {}", c.Conn);
  return Error();
}

// ---- client

Client::Client(Private, Config c, BlockCryptPtr block)
    : config_(std::move(c)), block_(std::move(block)), numConn_(uint16_t(config_.Conn)), ex_(runtime::NewStrand()),
      lockWake_(std::make_shared<Notifier>(ex_)), now_([] { return Clock::now(); }) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

Client::~Client() { cancel_(ErrClosed()); }

Result<std::shared_ptr<Client>> NewClient(const Config& config) {
  Config c = config;
  c.FillDefaults();
  if (auto e = CheckConfig(c)) return e;
  if (auto e = smux::VerifySmuxOptions(c.Smux())) return e;
  auto block = c.NewBlock();
  if (!block.ok()) return block.error();
  return std::make_shared<Client>(Client::Private{}, std::move(c), *block);
}

Error Client::Close() {
  cancel_(ErrClosed());
  // Copied into the posted task, so the notifier outlives a client destroyed before the task runs.
  // The post puts Notify on the strand where the waiters run.
  auto wake = std::static_pointer_cast<Notifier>(lockWake_);
  asio::post(ex_, [wake] { wake->Notify(); });
  return Error();
}

awaitable<Result<smux::SessionPtr>> Client::newSession(ContextPtr ctx, const DialFunc& dial, Executor home) {
  if (auto e = smux::VerifySmuxOptions(config_.Smux())) co_return e;
  // Dialled on the home lane: the socket is made on the calling lane's
  // context, so its reads complete where the session runs.
  auto d = co_await asio::co_spawn(home, dial(ctx), asio::use_awaitable);
  if (!d.ok()) co_return d.error();
  uint32_t conv = 0;
  // Random, so that sessions are unlikely to share an id; Kcp::Input refuses packets with another
  // conv.
  RAND_bytes(reinterpret_cast<uint8_t*>(&conv), sizeof conv);
  tuneSocket(d->conn.get(), config_.DSCP, config_.SockBuf);
  // The KCP session and its multiplexer share a strand on the lane of the
  // stream that opened them: reads of the carrier need no hop, and that
  // stream's relay, its packets and timers stay on one thread (on the
  // pool's threads every packet woke another thread).
  Executor strand = asio::make_strand(home);
  auto s = NewClientSession(conv, d->conn, d->server, block_, shards(config_.DataShard), shards(config_.ParityShard),
                            strand);
  if (!s.ok()) {
    (void)d->conn->Close();
    co_return s.error();
  }
  (*s)->Apply(settingsOf(config_));
  StreamConnPtr carrier = *s;
  if (!config_.NoComp) carrier = NewCompStream(carrier);
  created_++;
  auto opts = config_.Smux();
  opts.Strand = strand;
  co_return smux::NewSmuxSession(carrier, opts, true);
}

awaitable<Result<StreamConnPtr>> Client::OpenStream(ContextPtr ctx, DialFunc dial) {
  // A new session's home: the caller's lane, else the next one.
  Executor home = runtime::OnLane() ? runtime::LocalContext().get_executor() : runtime::NextLane().get_executor();
  // The shared pointer goes into the coroutine's own frame and keeps the client alive until the
  // pick is over. The stream is opened after the pick, with the busy flag already released, so a
  // slow open does not hold up other picks.
  auto op = pick(shared_from_this(), std::move(ctx), std::move(dial), std::move(home));
  auto session = co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  if (!session.ok()) co_return session.error();
  co_return co_await (*session)->Open();
}

awaitable<Result<smux::SessionPtr>> Client::pick(std::shared_ptr<Client> self, ContextPtr ctx, DialFunc dial,
                                                  Executor home) {
  co_return co_await self->pickOn(std::move(ctx), std::move(dial), std::move(home));
}

awaitable<Result<smux::SessionPtr>> Client::pickOn(ContextPtr ctx, DialFunc dial, Executor home) {
  // On the client's strand; the busy flag is the lock, and it covers the
  // dial.
  auto wake = std::static_pointer_cast<Notifier>(lockWake_);
  while (busy_) co_await wake->Wait();
  // The strand alone is not enough: another call can run on it while this one is suspended in the
  // dial, and both could fill the same slot.
  busy_ = true;
  if (!setUp_) {
    setUp_ = true;
    conns_.assign(numConn_, Timed{});
    rr_ = 0;
    if (config_.AutoExpire > 0) SpawnOn(ex_, scavenger(shared_from_this()), "kcptun scavenger");
  }
  // With 4 slots, successful calls use 0, 1, 2, 3 and then 0 again. Slots are dialled when first
  // reached, not at start.
  size_t idx = rr_ % numConn_;
  auto& slot = conns_[idx];
  bool expired = config_.AutoExpire > 0 && slot.session && now_() >= slot.expiry;
  if (!slot.session || slot.session->Closed() || expired) {
    auto s = co_await newSession(ctx, dial, home);
    if (!s.ok()) {
      // The slot is emptied and rr_ left alone, so the next caller tries this slot again. The flag
      // must be cleared on this path too, or waiting calls would not get past their loop.
      conns_[idx] = Timed{};
      busy_ = false;
      wake->Notify();
      co_return s.error();
    }
    conns_[idx].session = *s;
    conns_[idx].expiry = now_() + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) {
      if (scavenge_.size() >= kScavengeQueue) log::Debugln("[kcptun] scavenger list at {}", scavenge_.size());
      // With AutoExpire 600 and ScavengeTTL 300, the slot is due for a new session after 600 s,
      // and the old one is closed by the first round after 900 s. The list's own reference keeps
      // it alive once the slot has moved on.
      scavenge_.emplace_back(*s, conns_[idx].expiry + std::chrono::seconds(config_.ScavengeTTL));
    }
  }
  rr_++;
  auto session = conns_[idx].session;
  busy_ = false;
  wake->Notify();
  co_return session;
}

// Works on scavenge_, which pickOn also changes on the strand, so a call from elsewhere must not
// overlap with it. Sessions that had already closed are removed but not counted.
size_t Client::ScavengeOnce() {
  size_t closed = 0;
  auto now = now_();
  for (auto it = scavenge_.begin(); it != scavenge_.end();) {
    if (it->first->Closed()) {
      auto r = it->first->Carrier() ? it->first->Carrier()->RemoteAddr() : nullptr;
      log::Debugln("scavenger: session normally closed: {}", r ? r->String() : "");
      it = scavenge_.erase(it);
    } else if (now >= it->second) {
      auto r = it->first->Carrier() ? it->first->Carrier()->RemoteAddr() : nullptr;
      log::Debugln("scavenger: session closed due to ttl: {}", r ? r->String() : "");
      (void)it->first->Close();
      closed++;
      it = scavenge_.erase(it);
    } else {
      ++it;
    }
  }
  return closed;
}

awaitable<void> Client::scavenger(std::shared_ptr<Client> selfStrong) {
  // Held weakly between rounds: the client's end is the scavenger's.
  std::weak_ptr<Client> weak = selfStrong;
  ContextPtr ctx = selfStrong->ctx_;
  auto timer = std::make_shared<asio::steady_timer>(selfStrong->ex_);
  selfStrong.reset();
  // The callback may run on another thread, and a timer is not made for concurrent use, so the
  // cancel is posted to its executor.
  auto id = ctx->OnDone([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  while (!ctx->Done()) {
    timer->expires_after(kScavengePeriod);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // A cancelled wait and an elapsed one both arrive here; the context tells them apart.
    if (ctx->Done()) break;
    auto self = weak.lock();
    if (!self) break;
    self->ScavengeOnce();
  }
  ctx->RemoveCallback(id);
}

// ---- server

Result<std::shared_ptr<Server>> NewServer(const Config& config) {
  auto s = std::make_shared<Server>();
  s->config_ = config;
  s->config_.FillDefaults();
  if (auto e = CheckConfig(s->config_)) return e;
  auto block = s->config_.NewBlock();
  if (!block.ok()) return block.error();
  s->block_ = *block;
  return s;
}

namespace kcptun_kcptun {

// The arguments are taken by value, because this task can outlast the Serve call that started it.
awaitable<void> serveSession(KcpSessionPtr sess, Config config, Server::Handler handler) {
  StreamConnPtr carrier = sess;
  if (!config.NoComp) carrier = NewCompStream(carrier);
  if (smux::VerifySmuxOptions(config.Smux())) {
    (void)sess->Close();
    co_return;
  }
  auto mux = smux::NewSmuxSession(carrier, config.Smux(), false);
  for (;;) {
    auto st = co_await mux->Accept();
    if (!st.ok()) break;
    // A task for each stream lets a slow handler run without holding up the next Accept. The loop
    // ends at the first failed Accept, and the multiplexer is closed then.
    Spawn(handler(*st), "kcptun stream");
  }
  (void)mux->Close();
}

}  // namespace kcptun_kcptun
using namespace kcptun_kcptun;

awaitable<Error> Server::Serve(std::shared_ptr<DatagramConn> conn, Handler handler) {
  DatagramConn* raw = conn.get();
  // The sessions of this listener share one socket and one cipher object, so tuning the socket
  // once is enough.
  auto l = Listen(conn, block_, shards(config_.DataShard), shards(config_.ParityShard));
  if (!l.ok()) co_return l.error();
  tuneSocket(raw, config_.DSCP, config_.SockBuf);
  auto settings = settingsOf(config_);
  Error err;
  for (;;) {
    auto s = co_await (*l)->Accept();
    if (!s.ok()) {
      err = s.error();
      break;
    }
    (*s)->Apply(settings);
    Spawn(serveSession(*s, config_, handler), "kcptun session");
  }
  (void)(*l)->Close();
  co_return err;
}

}  // namespace krav::transport::kcptun
