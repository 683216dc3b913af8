#include "transport/quic/quic.hpp"
#include "transport/quic/copy_bytes.hpp"

#include "common/alarm.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/udp_conn.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <unordered_map>

// The congestion hook comes from our patched ngtcp2 (cmake/ngtcp2.cmake);
// Debian's headers lack it.
static_assert(NGTCP2_CC_ALGO_CUSTOM == 0xff, "ngtcp2 without the custom congestion hook: build third_party/ngtcp2");

namespace krav::transport::quic {

namespace tls = component::tls;

namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
constexpr size_t kMaxPacket = 1452;
// The length of the connection IDs we issue (short headers carry no length).
constexpr size_t kCidLen = 16;
// What a stream writer may queue ahead of the peer's acknowledgements.
constexpr uint64_t kSendBuffer = 8 << 20;
constexpr ngtcp2_tstamp kIdlePoll = 1'000'000'000;  // 1 s in ns

ngtcp2_tstamp Now() {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

const Error& Sentinel(const char* text) {
  return *new Error(Error::New(text));
}

// A socket address for ngtcp2's paths.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static SockAddr Of(const AddrPort& ap) {
    SockAddr a;
    if (ap.addr.Is4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(ap.port);
      auto b = ap.addr.As4();
      std::memcpy(&in->sin_addr, b.data(), 4);
      a.len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(ap.port);
      auto b = ap.addr.As16();
      std::memcpy(&in6->sin6_addr, b.data(), 16);
      a.len = sizeof(sockaddr_in6);
    }
    return a;
  }
};

void RandomBytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Whether ex belongs to a lane rather than the shared pool.
bool OnLaneContext(const Executor& ex) {
  return &asio::query(ex, asio::execution::context) != &runtime::IoContext();
}

// A QUIC socket's receive buffer. The kernel's default (about 200 KB) holds
// less than a stream window grows to: a burst the connection's task did not
// drain at once overflowed it, and every lost packet cut the sender's window.
constexpr int kQuicSocketReadBuffer = 4 << 20;

// Raises the buffer of the UDP socket under pc (through its wrappers),
// never lowering one set larger; best effort, the kernel caps it at its
// rmem_max.
void raiseQuicSocketReadBuffer(const DatagramConnPtr& pc) {
  DatagramConnPtr c = pc;
  for (int depth = 0; c && depth < 8; ++depth) {
    if (auto* udp = dynamic_cast<net::socket::UdpConn*>(c.get())) {
      int have = 0;
      socklen_t len = sizeof have;
      if (::getsockopt(udp->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 &&
          have >= kQuicSocketReadBuffer)
        return;
      (void)udp->SetReadBuffer(kQuicSocketReadBuffer);
      return;
    }
    c = c->Upstream();
  }
}

}  // namespace

const Error& ErrEarlyDataRejected() {
  static const Error& e = Sentinel("0-RTT rejected");
  return e;
}
const Error& ErrApplicationNoError() {
  static const Error& e = Sentinel("Application error 0x0");
  return e;
}
const Error& ErrIdleTimeout() {
  static const Error& e = *new Error(Error::New("timeout: no recent network activity", ErrorKind::Timeout));
  return e;
}
const Error& ErrStatelessReset() {
  static const Error& e = Sentinel("received a stateless reset");
  return e;
}
const Error& ErrTransportNoError() {
  static const Error& e = Sentinel("NO_ERROR");
  return e;
}
const Error& ErrDatagramTooLarge() {
  static const Error& e = Sentinel("DATAGRAM frame too large");
  return e;
}
const Error& ErrStreamLimit() {
  static const Error& e = Sentinel("quic: too many open streams");
  return e;
}

bool IsRetryable(const Error& e) {
  return e && (e.Is(ErrApplicationNoError()) || e.Is(ErrIdleTimeout()) || e.Is(ErrStatelessReset()) ||
               e.Is(ErrTransportNoError()) || e.Is(ErrEarlyDataRejected()));
}

void TokenStore::Put(const std::string& origin, std::string token) {
  std::lock_guard l(mu_);
  auto it = std::find_if(origins_.begin(), origins_.end(), [&](auto& o) { return o.first == origin; });
  if (it == origins_.end()) {
    if (origins_.size() >= maxOrigins_ && !origins_.empty()) origins_.erase(origins_.begin());
    origins_.push_back({origin, {}});
    it = origins_.end() - 1;
  }
  it->second.push_back(std::move(token));
  if (it->second.size() > perOrigin_) it->second.erase(it->second.begin());
}

std::string TokenStore::Pop(const std::string& origin) {
  std::lock_guard l(mu_);
  for (auto& o : origins_) {
    if (o.first != origin || o.second.empty()) continue;
    std::string t = std::move(o.second.back());
    o.second.pop_back();
    return t;
  }
  return {};
}

void SessionStore::Put(const std::string& origin, Session s) {
  std::lock_guard l(mu_);
  sessions_[origin] = std::move(s);
}

std::optional<SessionStore::Session> SessionStore::Get(const std::string& origin) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(origin);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionStore::Drop(const std::string& origin) {
  std::lock_guard l(mu_);
  sessions_.erase(origin);
}

// The patch's callbacks, gathered into the events of a
// CongestionController. ngtcp2 reports the acknowledged and lost packets of
// one ACK one by one, then the ACK; the event goes out with the ACK. Losses
// found by the loss-detection timer go out after the timer ran (Settle).
struct ControllerSlot {
  CongestionControllerPtr ctl;
  RttStats rtt;
  std::vector<AckedPacket> acked;
  std::vector<LostPacket> lost;
  bool rttSample = false;
  bool started = false;
  ngtcp2_conn_stat* cstat = nullptr;

  static ControllerSlot* Of(void* user, ngtcp2_conn_stat* cs) {
    auto* s = static_cast<ControllerSlot*>(user);
    s->cstat = cs;
    s->syncRtt();
    return s;
  }
  void syncRtt() {
    if (cstat->first_rtt_sample_ts == UINT64_MAX) {
      rtt = RttStats{};
      return;
    }
    rtt.latest = int64_t(cstat->latest_rtt);
    rtt.smoothed = int64_t(cstat->smoothed_rtt);
    rtt.min = cstat->min_rtt == UINT64_MAX ? 0 : int64_t(cstat->min_rtt);
    rtt.variance = int64_t(cstat->rttvar);
  }
  void apply() {
    cstat->cwnd = uint64_t(std::max<int64_t>(ctl->CongestionWindow(), 0));
    cstat->pacing_rate = double(ctl->PacingRate()) / 1e9;
    int64_t q = ctl->SendQuantum();
    cstat->send_quantum = q > 0 ? size_t(q) : 64 * 1024;
  }
  void deliver(int64_t prior, int64_t ts) {
    CongestionEvent ev;
    ev.priorInFlight = prior;
    ev.eventTime = ts;
    ev.rttSample = std::exchange(rttSample, false);
    ev.acked = acked;
    ev.lost = lost;
    ctl->OnCongestionEvent(ev);
    acked.clear();
    lost.clear();
  }
  // After ngtcp2's timers ran: losses they declared.
  void settle(ngtcp2_tstamp now) {
    if (lost.empty() || !cstat) return;
    int64_t prior = int64_t(cstat->bytes_in_flight);
    for (auto& l : lost) prior += l.bytes;
    deliver(prior, int64_t(now));
    apply();
  }

  static void PktSent(void* u, ngtcp2_conn_stat* cs, int64_t pn, size_t len, ngtcp2_tstamp ts) {
    auto* s = Of(u, cs);
    s->ctl->OnPacketSent(int64_t(ts), int64_t(cs->bytes_in_flight), pn, int64_t(len), true);
    s->apply();
  }
  static void PktAcked(void* u, ngtcp2_conn_stat* cs, int64_t pn, size_t len, ngtcp2_tstamp sent, ngtcp2_tstamp) {
    Of(u, cs)->acked.push_back({pn, int64_t(len), int64_t(sent)});
  }
  static void PktLost(void* u, ngtcp2_conn_stat* cs, int64_t pn, size_t len, ngtcp2_tstamp sent, ngtcp2_tstamp) {
    Of(u, cs)->lost.push_back({pn, int64_t(len), int64_t(sent)});
  }
  static void AckRecv(void* u, ngtcp2_conn_stat* cs, uint64_t prior, uint64_t, uint64_t, ngtcp2_tstamp ts) {
    auto* s = Of(u, cs);
    if (s->acked.empty() && s->lost.empty()) {
      s->rttSample = false;
      return;
    }
    s->deliver(int64_t(prior), int64_t(ts));
    s->apply();
  }
  static void RttSample(void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp) { Of(u, cs)->rttSample = true; }
  static void Reset(void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp ts) {
    auto* s = Of(u, cs);
    if (!s->started) {
      // Installation: ngtcp2 runs reset at once.
      s->started = true;
      s->ctl->SetRttStats(&s->rtt);
      s->ctl->SetMaxDatagramSize(int64_t(cs->max_tx_udp_payload_size));
    } else {
      s->acked.clear();
      s->lost.clear();
      s->rttSample = false;
      s->ctl->OnReset(int64_t(ts));
    }
    s->apply();
  }
  ngtcp2_cc_custom Record() {
    ngtcp2_cc_custom r{};
    r.on_pkt_sent = PktSent;
    r.on_pkt_acked = PktAcked;
    r.on_pkt_lost = PktLost;
    r.on_ack_recv = AckRecv;
    r.on_rtt_sample = RttSample;
    r.reset = Reset;
    r.user_data = this;
    return r;
  }
};

// A vector whose growth leaves the new bytes as they are: a send piece is
// written over whole right after it is sized, and zeroing it first cost a
// pass over every byte sent.
template <class T>
struct QuicUninitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = QuicUninitAlloc<U>;
  };
  QuicUninitAlloc() = default;
  template <class U>
  QuicUninitAlloc(const QuicUninitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using SendPiece = std::vector<uint8_t, QuicUninitAlloc<uint8_t>>;

struct StreamImpl {
  int64_t id = -1;
  // Sent data stays where ngtcp2 may still read it until it is acked.
  std::deque<SendPiece> chunks;
  uint64_t chunksBase = 0;  // stream offset of chunks.front()
  uint64_t queued = 0;      // all bytes written by the application
  uint64_t sent = 0;        // bytes handed to ngtcp2
  bool finQueued = false, finSent = false;
  std::vector<uint8_t> recv;
  size_t recvRead = 0;
  bool recvFin = false;
  bool closed = false;
  Error err;
  Error readErr, writeErr;  // CancelRead, CancelWrite
  TimePoint readDeadline{}, writeDeadline{};
  uint64_t unannounced = 0;  // bytes read since the last flush for window updates
  std::vector<SendPiece> spare;
  bool readerDue = false;  // in its connection's list of readers to wake (mu)

  void queue(std::span<const uint8_t> b) { queue(std::span<const std::span<const uint8_t>>(&b, 1)); }
  // Parts joined into one piece.
  void queue(std::span<const std::span<const uint8_t>> parts) {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    if (n == 0) return;
    if (spare.empty()) {
      chunks.emplace_back();
    } else {
      chunks.push_back(std::move(spare.back()));
      spare.pop_back();
    }
    auto& c = chunks.back();
    c.resize(n);
    size_t at = 0;
    for (auto p : parts) {
      if (!p.empty()) CopyBytes(c.data() + at, p.data(), p.size());
      at += p.size();
    }
    queued += n;
  }
  AsyncSemaphore wake{0};       // readers
  AsyncSemaphore writeWake{0};  // writers waiting for room
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  ngtcp2_crypto_conn_ref ref{};  // first: GnuTLS hands it back
  bool server = false;
  // A server that asks its client for a certificate (not checked here).
  bool requestClientCert = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  DatagramConnPtr pc;
  net::socket::UdpConn* udp = nullptr;  // pc, when it is a socket of ours (its lane)
  bool ownsSocket = true;
  bool closeQueued = false;  // a CONNECTION_CLOSE waits to be sent (under mu)
  AddrPtr remote;
  SockAddr local, peer;
  tls::ConfigPtr tlsConfig;
  Config cfg;
  std::string origin;
  std::vector<std::string> alpnStore;
  std::function<void(StreamPtr)> onPeerStream;
  std::vector<StreamPtr> pendingPeer;  // came before onPeerStream was set
  std::function<void(const std::string&)> onHandshake;
  const uint8_t* resetSecret = nullptr;  // server
  size_t resetSecretLen = 0;
  // Server: the listener's table learns each connection ID issued (true)
  // and retired (false); called under mu.
  std::function<void(const ngtcp2_cid*, bool)> onCid;
  // Server with early data: the listener's ticket key and anti-replay.
  const gnutls_datum_t* ticketKey = nullptr;
  gnutls_anti_replay_t antiReplay = nullptr;

  mutable std::mutex mu;
  bool handshakeDone = false;
  std::string protocol;
  Error err;  // why the connection ended
  Error verifyErr;
  std::map<int64_t, std::shared_ptr<StreamImpl>> streams;
  AsyncSemaphore handshakeWake{0};
  AsyncSemaphore streamsWake{0};
  // A peer's stream waits in pendingPeer (AcceptStream, AcceptUniStream).
  AsyncSemaphore bidiWake{0}, uniWake{0};
  AsyncMutex writeMu;
  bool timerRunning = false;        // under mu
  runtime::AlarmId idleAlarm = 0;   // under mu
  std::atomic<bool> flushPending{false};
  bool closing = false;
  // Found under mu, handed out after it (a handler may run at once, on
  // this thread, and take mu itself).
  std::vector<StreamPtr> newStreams;
  bool announceHandshake = false;
  bool earlyAttempted = false, earlyAccepted = false;
  bool earlyRejected = false;  // found by the handshake, acted on after it
  std::unique_ptr<ControllerSlot> controller;  // under mu
  // Bytes read on all streams since the last window update (mu).
  uint64_t unannounced = 0;
  // While a batch of packets is read (mu), the streams that got data are
  // listed here and their readers woken once after the batch: a reader on
  // another lane then takes the batch's bytes in one read and costs this
  // lane one hand-over, not the first packet's bytes alone (and a
  // hand-over per packet) while the rest are still being decrypted.
  bool inBatch = false;
  std::vector<std::shared_ptr<StreamImpl>> readersDue;
  // Every task of the connection runs on one lane: its packets, timers and
  // flushes never change threads. Set before the connection is shared;
  // later (FollowOpener) only under exMu, with moves counted: each loop
  // goes on on the new lane after its current step.
  Executor ex = runtime::OnLane() ? runtime::LocalContext().get_executor() : runtime::NextLane().get_executor();
  mutable std::mutex exMu;
  std::atomic<uint64_t> moves{0};
  Executor lane() const {
    std::lock_guard l(exMu);
    return ex;
  }
  // Datagrams: to send (written before stream data), and received; the
  // buffers of those sent or handed back are kept for the next ones (mu).
  std::deque<std::vector<uint8_t>> dgramOut, dgramIn;
  std::vector<std::vector<uint8_t>> dgramSpare;
  uint64_t dgramId = 0;
  // Released when the first datagram comes into an empty queue (a taker
  // that leaves some passes it on), not once per datagram.
  AsyncSemaphore dgramWake{0};
  static constexpr size_t kDatagramSpares = 512;
  std::vector<uint8_t> takeDatagramBufLocked() {
    if (dgramSpare.empty()) return {};
    std::vector<uint8_t> b = std::move(dgramSpare.back());
    dgramSpare.pop_back();
    return b;
  }
  void spareDatagramBufLocked(std::vector<uint8_t>&& b) {
    if (dgramSpare.size() >= kDatagramSpares || b.capacity() == 0 || b.capacity() > 65536) return;
    b.clear();
    dgramSpare.push_back(std::move(b));
  }
  // The packets of one burst, back to back (under writeMu: one flush at a
  // time fills and sends it).
  std::vector<uint8_t> txBuf;
  std::vector<size_t> txLens;

  ~ConnImpl() {
    runtime::CancelAlarm(idleAlarm);
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* r) { return static_cast<ConnImpl*>(r->user_data)->conn; }
  static ConnImpl* Of(void* user) { return static_cast<ConnImpl*>(user); }

  // A socket made on a lane brings the connection to that lane, so the
  // socket's readiness needs no other thread either.
  void adoptLane() {
    if (udp && OnLaneContext(udp->Executor())) ex = udp->Executor();
  }

  // A client connection with no open bidirectional stream moves to the
  // caller's lane: first its socket (a read waiting meanwhile waits again
  // there), then its loops, each after the step it is in. Under mu.
  void followOpenerLocked() {
    if (!cfg.FollowOpener || server || !udp || !ownsSocket || err || !runtime::OnLane()) return;
    boost::asio::io_context& here = runtime::LocalContext();
    if (&udp->Context() == &here) return;
    for (const auto& [id, st] : streams)
      if (ngtcp2_is_bidi_stream(id) && !st->closed) return;
    if (udp->MoveWaitsTo(here)) return;
    std::lock_guard l(exMu);
    ex = here.get_executor();
    moves.fetch_add(1);
  }

  // Puts c in charge of the congestion window; under mu.
  Error installControllerLocked(CongestionControllerPtr c) {
    if (!c) return Error::New("quic: no congestion controller");
    auto slot = std::make_unique<ControllerSlot>();
    slot->ctl = std::move(c);
    ngtcp2_cc_custom rec = slot->Record();
    if (int rv = ngtcp2_conn_set_cc_custom(conn, &rec, Now()); rv != 0) return errorf("quic: {}", ngtcp2_strerror(rv));
    // ngtcp2 has let go of the old record.
    controller = std::move(slot);
    return Error();
  }

  // Ends the connection with e (the first reason stays); under mu.
  void failLocked(Error e) {
    if (!err) err = std::move(e);
    for (auto& [id, s] : streams) {
      if (!s->err) s->err = err;
      s->wake.Release();
      s->writeWake.Release();
    }
    handshakeWake.Release();
    streamsWake.Release();
    dgramWake.Release();
    bidiWake.Release();
    uniWake.Release();
  }
  void fail(Error e) {
    std::lock_guard l(mu);
    failLocked(std::move(e));
  }

  // The peer's close, as the error a caller sees.
  Error peerCloseError() {
    ngtcp2_connection_close_error cev;
    ngtcp2_conn_get_connection_close_error(conn, &cev);
    const ngtcp2_connection_close_error* ce = &cev;
    std::string reason(reinterpret_cast<const char*>(ce->reason), ce->reasonlen);
    switch (ce->type) {
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        if (ce->error_code == 0) return wrapf(ErrApplicationNoError(), "Application error 0x0 (remote){}", reason.empty() ? "" : ": " + reason);
        return errorf("Application error {:#x} (remote){}", ce->error_code, reason.empty() ? "" : ": " + reason);
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        return ErrIdleTimeout();
      default:
        if (ce->error_code == NGTCP2_NO_ERROR) return wrapf(ErrTransportNoError(), "NO_ERROR (remote)");
        return errorf("transport error {:#x} (remote){}", ce->error_code, reason.empty() ? "" : ": " + reason);
    }
  }

  std::shared_ptr<StreamImpl> stream(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Drops what arrived on st and will never be read, giving the peer its
  // connection credit back (ngtcp2 itself returns only what it did not
  // hand us); true if there was any. Under mu.
  bool dropUnreadLocked(StreamImpl& st) {
    const size_t n = st.recv.size() - st.recvRead;
    st.recv.clear();
    st.recvRead = 0;
    if (n > 0 && !err) ngtcp2_conn_extend_max_offset(conn, n);
    return n > 0;
  }

  // ---- callbacks ----
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*) {
    auto* self = Of(user);
    auto s = self->stream(id);
    if (!s) {
      // A stream of ours that is gone already.
      if (ngtcp2_conn_is_local_stream(self->conn, id)) return 0;
      s = std::make_shared<StreamImpl>();
      s->id = id;
      self->streams[id] = s;
      // Handed to the handler once the lock is released (onPacket).
      self->newStreams.push_back(std::make_shared<Stream>(self->shared_from_this(), s));
    }
    s->recv.insert(s->recv.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvFin = true;
    if (!self->inBatch) {
      s->wake.Release();
    } else if (!s->readerDue) {
      s->readerDue = true;
      self->readersDue.push_back(std::move(s));
    }
    return 0;
  }
  static int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    auto s = Of(user)->stream(id);
    if (!s) return 0;
    uint64_t acked = offset + len;
    bool freed = false;
    while (!s->chunks.empty() && s->chunksBase + s->chunks.front().size() <= acked) {
      s->chunksBase += s->chunks.front().size();
      // Acked buffers serve the next writes (no allocation per write).
      if (s->spare.size() < 8) s->spare.push_back(std::move(s->chunks.front()));
      s->chunks.pop_front();
      freed = true;
    }
    // A writer waits for room in the send buffer: woken once half is free.
    if (freed && s->queued - s->chunksBase < kSendBuffer / 2) s->writeWake.Release();
    return 0;
  }
  static int StreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void*) {
    auto* self = Of(user);
    auto s = self->stream(id);
    if (s) {
      s->closed = true;
      if (!s->recvFin && !s->err) s->err = errorf("stream {} canceled with error code {}", id, code);
      s->wake.Release();
      s->writeWake.Release();
      self->streams.erase(id);
    }
    // A finished stream of the peer's gives it credit for a new one.
    if (!ngtcp2_conn_is_local_stream(self->conn, id)) {
      if (ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(self->conn, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(self->conn, 1);
    }
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    auto s = Of(user)->stream(id);
    if (s && !s->err) {
      s->err = errorf("stream {} canceled by remote with error code {}", id, code);
      s->wake.Release();
      s->writeWake.Release();
    }
    return 0;
  }
  static int RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    auto* self = Of(user);
    if (self->dgramIn.size() >= self->cfg.DatagramReceiveQueue) return 0;
    const bool first = self->dgramIn.empty();
    std::vector<uint8_t> b = self->takeDatagramBufLocked();
    b.assign(data, data + len);
    self->dgramIn.push_back(std::move(b));
    if (first) self->dgramWake.Release();
    return 0;
  }
  static int ExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
    Of(user)->streamsWake.Release();
    return 0;
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    if (auto s = Of(user)->stream(id)) s->writeWake.Release();
    return 0;
  }
  static int RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    Of(user)->failLocked(ErrStatelessReset());
    return 0;
  }
  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = Of(user);
    self->handshakeDone = true;
    gnutls_datum_t alpn;
    if (gnutls_alpn_get_selected_protocol(self->session, &alpn) == 0)
      self->protocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    self->announceHandshake = true;
    if (self->server) self->earlyAccepted = (gnutls_session_get_flags(self->session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    if (self->earlyAttempted) {
      self->earlyAccepted = (gnutls_session_get_flags(self->session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
      if (!self->earlyAccepted) {
        // The streams sent early are gone; so is the session that failed.
        ngtcp2_conn_early_data_rejected(self->conn);
        self->earlyRejected = true;
        if (self->cfg.Sessions) self->cfg.Sessions->Drop(self->origin);
      }
    }
    self->handshakeWake.Release();
    return 0;
  }
  // A resumption ticket: kept with the server's transport parameters for
  // the next connection's early data.
  static int TicketHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ConnImpl*>(ref->user_data);
    if (!self->cfg.Sessions) return 0;
    const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(self->conn);
    if (!tp) return 0;
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(session, &data) != 0) return 0;
    ngtcp2_transport_params copy = *tp;
    copy.version_info_present = 0;
    copy.version_info = {};
    SessionStore::Session s;
    s.ticket.assign(reinterpret_cast<const char*>(data.data), data.size);
    s.params.assign(reinterpret_cast<const char*>(&copy), sizeof copy);
    gnutls_free(data.data);
    self->cfg.Sessions->Put(self->origin, std::move(s));
    return 0;
  }
  static int RecvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* user) {
    auto* self = Of(user);
    if (self->cfg.Tokens) self->cfg.Tokens->Put(self->origin, std::string(reinterpret_cast<const char*>(token->base), token->len));
    return 0;
  }
  static void Trace(void* user, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s ", Of(user)->server ? "S" : "C");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
  }
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes(dest, len); }
  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    auto* self = Of(user);
    RandomBytes(cid->data, len);
    cid->datalen = len;
    if (self->resetSecret) {
      if (ngtcp2_crypto_generate_stateless_reset_token(token, self->resetSecret, self->resetSecretLen, cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    } else {
      RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
    if (self->onCid) self->onCid(cid, true);
    return 0;
  }
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* self = Of(user);
    if (self->onCid) self->onCid(cid, false);
    return 0;
  }
  static int VerifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ConnImpl*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    std::vector<tls::X509Certificate> peer;
    for (unsigned i = 0; certs && i < n; ++i) {
      auto c = tls::X509Certificate::ParseDER(std::span<const uint8_t>(certs[i].data, certs[i].size));
      if (!c) {
        self->verifyErr = c.error();
        return GNUTLS_E_CERTIFICATE_ERROR;
      }
      peer.push_back(std::move(*c));
    }
    tls::ConnectionState st;
    st.Version = tls::VersionTLS13;
    st.ServerName = self->tlsConfig->ServerName;
    st.PeerCertificates = peer;
    gnutls_datum_t alpn;
    if (gnutls_alpn_get_selected_protocol(session, &alpn) == 0)
      st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    if (auto r = tls::VerifyServerCertificates(*self->tlsConfig, peer, st); !r) {
      self->verifyErr = r.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }

  ngtcp2_callbacks Callbacks() const {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.recv_new_token = RecvNewToken;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = HandshakeCompleted;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = AckedStreamData;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.recv_stateless_reset = RecvStatelessReset;
    cb.extend_max_local_streams_bidi = ExtendMaxStreams;
    cb.recv_datagram = RecvDatagram;
    cb.extend_max_stream_data = ExtendMaxStreamData;
    cb.rand = Rand;
    cb.get_new_connection_id = NewConnectionId;
    cb.remove_connection_id = RemoveConnectionId;
    return cb;
  }

  void Settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
    ngtcp2_settings_default(&s);
    // ngtcp2's own packet trace on standard error, for debugging.
    if (std::getenv("KRAV_QUIC_TRACE")) s.log_printf = Trace;
    s.initial_ts = Now();
    s.max_tx_udp_payload_size = kMaxPacket;
    if (cfg.InitialPacketSize > 0) {
      s.max_tx_udp_payload_size = std::min(cfg.InitialPacketSize, kMaxPacket);
      s.no_tx_udp_payload_size_shaping = 1;
    }
    s.no_pmtud = cfg.DisablePathMTUDiscovery || cfg.InitialPacketSize > 0;
    s.max_stream_window = std::max(cfg.MaxStreamWindow, cfg.InitialStreamWindow);
    s.max_window = std::max(cfg.MaxConnWindow, cfg.InitialConnWindow);
    s.handshake_timeout = uint64_t(std::chrono::nanoseconds(cfg.HandshakeTimeout).count());
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cfg.InitialStreamWindow;
    p.initial_max_stream_data_bidi_remote = cfg.InitialStreamWindow;
    p.initial_max_stream_data_uni = cfg.InitialStreamWindow;
    p.initial_max_data = cfg.InitialConnWindow;
    p.initial_max_streams_bidi = cfg.PeerStreams >= 0 ? uint64_t(cfg.PeerStreams) : server ? 100 : 0;
    p.initial_max_streams_uni = cfg.PeerUniStreams;
    p.max_datagram_frame_size = cfg.MaxDatagramFrameSize;
    p.max_idle_timeout = uint64_t(std::chrono::nanoseconds(cfg.MaxIdleTimeout).count());
  }

  // The client certificate of the TLS configuration, for a server that asks
  // for one (GetClientCertificate is asked once, before the handshake).
  Status clientCertificate() {
    tls::CertificatePtr cert;
    if (!tlsConfig->Certificates.empty()) {
      cert = std::make_shared<tls::Certificate>(tlsConfig->Certificates.front());
    } else if (tlsConfig->GetClientCertificate) {
      auto c = tlsConfig->GetClientCertificate(tls::CertificateRequestInfo{tls::VersionTLS13});
      if (!c.ok()) return c.error();
      cert = *c;
    }
    if (!cert || cert->Chain.empty()) return Status{};
    std::string chain;
    for (auto& c : cert->Chain) chain += c.PEM();
    auto key = cert->PrivateKey.PKCS8PEM();
    if (!key.ok()) return key.error();
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(chain.data()), unsigned(chain.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(key->data()), unsigned(key->size())};
    if (int rv = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM); rv < 0)
      return errorf("quic: client certificate: {}", gnutls_strerror(rv));
    return Status{};
  }

  Status SetUpTLS(std::string certPem = {}, std::string keyPem = {}, const std::string* ticket = nullptr) {
    if (gnutls_certificate_allocate_credentials(&cred) != 0) return Error::New("quic: gnutls credentials");
    if (server) {
      gnutls_datum_t c{reinterpret_cast<unsigned char*>(certPem.data()), unsigned(certPem.size())};
      gnutls_datum_t k{reinterpret_cast<unsigned char*>(keyPem.data()), unsigned(keyPem.size())};
      if (int rv = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM); rv < 0)
        return errorf("quic: server key pair: {}", gnutls_strerror(rv));
    } else {
      gnutls_certificate_set_verify_function(cred, VerifyPeer);
      if (auto st = clientCertificate(); !st) return st;
    }
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    const bool serverEarly = server && ticketKey && antiReplay;
    if (ticket || serverEarly) flags |= GNUTLS_ENABLE_EARLY_DATA;
    if (gnutls_init(&session, flags) != 0) return Error::New("quic: gnutls session");
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0) return Error::New("quic: gnutls priority");
    if (server && requestClientCert) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
    if (serverEarly) {
      // Tickets for resumption; 0-RTT only within the anti-replay window,
      // and QUIC carries no TLS early-data limit of its own.
      if (gnutls_session_ticket_enable_server(session, ticketKey) != 0) return Error::New("quic: session tickets");
      gnutls_anti_replay_enable(session, antiReplay);
      gnutls_record_set_max_early_data_size(session, 0xffffffffu);
    }
    if (ticket) {
      gnutls_datum_t t{reinterpret_cast<unsigned char*>(const_cast<char*>(ticket->data())), unsigned(ticket->size())};
      if (gnutls_session_set_data(session, t.data, t.size) == 0) earlyAttempted = true;
    }
    if (!server && cfg.Sessions)
      gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, TicketHook);
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) return Error::New("quic: configuring the TLS session failed");
    ref.get_conn = GetConn;
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpnStore) protos.push_back({reinterpret_cast<unsigned char*>(a.data()), unsigned(a.size())});
    if (!protos.empty())
      gnutls_alpn_set_protocols(session, protos.data(), unsigned(protos.size()),
                                GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
    if (!server) {
      const std::string& name = tlsConfig->ServerName;
      if (!name.empty() && !IpAddr::Parse(name).ok() && !cfg.OmitServerName)
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
    }
    return Status{};
  }

  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(&local.ss);
    p.local.addrlen = local.len;
    p.remote.addr = reinterpret_cast<sockaddr*>(&peer.ss);
    p.remote.addrlen = peer.len;
    return p;
  }

  // The error for a failed ngtcp2 call; the connection ends with it.
  Error libError(int rv) {
    if (rv == NGTCP2_ERR_CRYPTO) {
      if (verifyErr) return verifyErr;
      return errorf("quic: TLS handshake failed: {}", gnutls_strerror(ngtcp2_conn_get_tls_error(conn)));
    }
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) return peerCloseError();
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return ErrIdleTimeout();
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return Error::New("timeout: handshake did not complete in time", ErrorKind::Timeout);
    return errorf("quic: {}", ngtcp2_strerror(rv));
  }

  // The largest datagram payload one packet carries now.
  size_t datagramFitsLocked() {
    const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(conn);
    if (!tp || tp->max_datagram_frame_size == 0) return 0;
    size_t pmax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
    // Short header (flags, connection id, packet number up to 4 bytes),
    // the AEAD tag, the frame's type and 2-byte length.
    size_t overhead = 1 + (dcid ? dcid->datalen : NGTCP2_MAX_CIDLEN) + 4 + 16 + 1 + 2;
    size_t fits = pmax > overhead ? pmax - overhead : 0;
    uint64_t frameMax = tp->max_datagram_frame_size > 3 ? tp->max_datagram_frame_size - 3 : 0;
    return std::min<uint64_t>(fits, frameMax);
  }

  // One burst of the packets ngtcp2 has for the peer now, into txBuf: up to
  // the controller's send quantum, then ngtcp2 paces the next one (the
  // timer wakes at its expiry). Under mu and writeMu.
  void drainLocked() {
    txLens.clear();
    if (err) return;
    const size_t pmax = std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200);
    const size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn), pmax);
    if (txBuf.size() < quantum + pmax) txBuf.resize(quantum + pmax);
    size_t used = 0;
    const ngtcp2_tstamp ts = Now();
    std::set<int64_t> blocked;
    int dgramMisses = 0;
    while (used < quantum && used + pmax <= txBuf.size()) {
      uint8_t* at = txBuf.data() + used;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi;
      ngtcp2_ssize n;
      if (!dgramOut.empty() && handshakeDone) {
        auto& d = dgramOut.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, at, pmax, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                        ++dgramId, &v, 1, ts);
        if (n < 0) {
          if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
            spareDatagramBufLocked(std::move(dgramOut.front()));
            dgramOut.pop_front();
            continue;
          }
          failLocked(libError(int(n)));
          break;
        }
        // Not taken: the packet carried other frames; a datagram that twice
        // finds no room in one is dropped, as the wire may drop it. No
        // packet at all (the window or the pacer holds sending back): it
        // waits for the next flush.
        if (accepted || (n > 0 && ++dgramMisses > 1)) {
          spareDatagramBufLocked(std::move(dgramOut.front()));
          dgramOut.pop_front();
          dgramMisses = 0;
        }
        if (n == 0) break;
        txLens.push_back(size_t(n));
        used += size_t(n);
        continue;
      }
      std::shared_ptr<StreamImpl> st;
      for (auto& [id, x] : streams) {
        if (blocked.count(id) || x->finSent || x->err || x->writeErr) continue;
        if (x->sent < x->queued || (x->finQueued && !x->finSent)) {
          st = x;
          break;
        }
      }
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      int64_t sid = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (st) {
        sid = st->id;
        uint64_t off = st->chunksBase;
        for (auto& c : st->chunks) {
          uint64_t e = off + c.size();
          if (e > st->sent) {
            if (nvec == std::size(vec)) break;
            size_t skip = st->sent > off ? size_t(st->sent - off) : 0;
            vec[nvec++] = {c.data() + skip, c.size() - skip};
          }
          off = e;
        }
        // The FIN goes with the last bytes.
        if (st->finQueued && off == st->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, at, pmax, &accepted, flags, sid, vec, nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (st) blocked.insert(st->id);
          continue;
        }
        failLocked(libError(int(n)));
        break;
      }
      if (st && accepted >= 0) {
        st->sent += uint64_t(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->queued) st->finSent = true;
      }
      if (n == 0) {
        if (st) {
          blocked.insert(st->id);
          continue;
        }
        break;
      }
      txLens.push_back(size_t(n));
      used += size_t(n);
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
  }

  // Sends what is due, in order.
  awaitable<void> flush() {
    auto g = co_await writeMu.Lock();
    co_await flushLocked();
  }
  // The same under writeMu.
  awaitable<void> flushLocked() {
    bool timer;
    AddrPtr to;
    {
      std::lock_guard l(mu);
      drainLocked();
      timer = claimTimerLocked();
      to = remote;
    }
    if (timer) startTimer();
    if (txLens.empty()) co_return;
    // One call for the burst: one system call on a socket (segmented by the
    // kernel where it can), obfuscated in place by the layers over one.
    (void)co_await pc->WriteBatch(txBuf.data(), txLens, to);
  }
  // One flush task at a time waits to start: what is queued before it
  // drains goes out with it.
  void kick() {
    if (flushPending.exchange(true)) return;
    auto self = shared_from_this();
    SpawnOn(lane(), [](std::shared_ptr<ConnImpl> c) -> awaitable<void> {
      auto g = co_await c->writeMu.Lock();
      c->flushPending.store(false);
      co_await c->flushLocked();
    }(self), "quic flush");
  }

  // The path ngtcp2 now uses, when it moved to another peer address (a
  // server's client that rebound or hopped); under mu.
  void syncPeerLocked() {
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
    if (!p || !p->remote.addr) return;
    if (p->remote.addrlen == peer.len && std::memcmp(p->remote.addr, &peer.ss, peer.len) == 0) return;
    auto ap = net::socket::FromSockaddr(p->remote.addr, p->remote.addrlen);
    if (!ap) return;
    peer = SockAddr::Of(*ap);
    remote = std::make_shared<UdpAddr>(ap->addr, ap->port);
  }
  AddrPtr remoteNow() {
    std::lock_guard l(mu);
    return remote;
  }

  // Packets from the peer, under one lock; whether the connection lives on
  // (the caller then flushes what they called for). from: where a server's
  // packets came from (else the peer's address).
  bool onPackets(std::span<const std::span<const uint8_t>> packets, const AddrPort* from = nullptr) {
    std::vector<StreamPtr> opened;
    bool handshake = false, rejected = false;
    std::function<void(StreamPtr)> handler;
    // The batch's readers, woken once the lock is let go (on every way out).
    struct Wake {
      std::vector<std::shared_ptr<StreamImpl>> due;
      ~Wake() {
        for (auto& st : due) st->wake.Release();
      }
    } wake;
    {
      std::lock_guard l(mu);
      if (err) return false;
      inBatch = true;
      struct Take {
        ConnImpl* c;
        std::vector<StreamPtr>& opened;
        bool& handshake;
        bool& rejected;
        std::function<void(StreamPtr)>& handler;
        std::vector<std::shared_ptr<StreamImpl>>& due;
        ~Take() {
          c->inBatch = false;
          due.swap(c->readersDue);
          for (auto& st : due) st->readerDue = false;
          opened.swap(c->newStreams);
          handshake = std::exchange(c->announceHandshake, false);
          rejected = std::exchange(c->earlyRejected, false);
          handler = c->onPeerStream;
          if (!handler) {
            for (auto& st : opened) {
              (ngtcp2_is_bidi_stream(st->ID()) ? c->bidiWake : c->uniWake).Release();
              c->pendingPeer.push_back(std::move(st));
            }
            opened.clear();
          }
        }
      } take{this, opened, handshake, rejected, handler, wake.due};
      SockAddr src = from ? SockAddr::Of(*from) : peer;
      ngtcp2_path path = Path();
      path.remote.addr = reinterpret_cast<sockaddr*>(&src.ss);
      path.remote.addrlen = src.len;
      ngtcp2_pkt_info pi{};
      const ngtcp2_tstamp ts = Now();
      for (auto data : packets) {
        int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), ts);
        if (rv != 0) {
          failLocked(libError(rv));
          return false;
        }
      }
      if (from) syncPeerLocked();
    }
    if (rejected) {
      // Early streams cannot be sent again on this connection's terms:
      // it ends, and its users dial anew without the session.
      (void)closeWith(0, true, "", ErrEarlyDataRejected());
      return false;
    }
    if (handshake && onHandshake) onHandshake(protocol);
    for (auto& st : opened) handler(std::move(st));
    return true;
  }

  static constexpr size_t kBatch = 32, kSize = 4096;
  static constexpr size_t kGroBatch = 16, kGroSize = 65536;
  // What has arrived in one batched read (one recvmmsg on a socket), fed
  // to ngtcp2 under one lock, then one flush on this task for all of it
  // (ACKs, data the ACKs let out).
  //
  // On a socket that coalesces (GRO), a slot takes a whole segmented send
  // of the peer's (up to 64 packets): fewer, larger slots, each parted into
  // its packets here, fed and flushed kBatch packets at a time.
  awaitable<void> readLoop() {
    auto self = shared_from_this();
    const uint64_t gen = moves.load();
    const bool gro = udp && udp->Gro();
    const size_t batch = gro ? kGroBatch : kBatch, size = gro ? kGroSize : kSize;
    std::vector<uint8_t> buf(batch * size);
    DatagramSlot slots[kBatch];
    std::vector<std::span<const uint8_t>> got;
    for (;;) {
      for (size_t i = 0; i < batch; ++i) slots[i].buf = {buf.data() + i * size, size};
      auto r = co_await pc->ReadBatch(std::span(slots, batch));
      if (!r.ok()) {
        fail(r.error());
        co_return;
      }
      got.clear();
      for (size_t i = 0; i < *r; ++i) {
        std::span<const uint8_t> d = slots[i].buf.first(slots[i].n);
        if (const size_t seg = slots[i].segment; seg > 0) {
          for (size_t at = 0; at < d.size(); at += seg) got.push_back(d.subspan(at, std::min(seg, d.size() - at)));
        } else {
          got.push_back(d);
        }
      }
      // ACKs go out every kBatch packets as without GRO: one flush for a
      // read of up to a thousand packets held the server's window back
      // (the bare stream at half a core busy, a third slower).
      bool live = true;
      for (size_t at = 0; live && at < got.size(); at += kBatch) {
        live = onPackets(std::span<const std::span<const uint8_t>>(got).subspan(at, std::min(kBatch, got.size() - at)));
        if (live) co_await flush();
      }
      bool waiting;
      {
        std::lock_guard l(mu);
        if (err) co_return;
        waiting = !dgramIn.empty();
      }
      // The connection followed an opener: the loop goes on on its lane.
      if (moves.load() != gen) {
        SpawnOn(lane(), runRead(self), "quic read");
        co_return;
      }
      // Datagrams' taker runs before the next read, which may not wait
      // while the socket holds more: else the queue fills and drops.
      if (waiting) co_await asio::post(lane(), asio::use_awaitable);
    }
  }
  bool datagramsWaiting() {
    std::lock_guard l(mu);
    return !dgramIn.empty();
  }

  // While packets come and go, the timers are polled (at most 25 ms
  // apart): cheaper than moving an alarm on every packet. When nothing is
  // due within a second (an idle connection: keep-alive, idle time-out),
  // one alarm waits instead and the next flush starts the polling again.
  // Under mu: whether the caller is to start the loop once it let go of
  // mu (a spawned task may run at once, on this thread).
  bool claimTimerLocked() {
    if (timerRunning || err) return false;
    timerRunning = true;
    runtime::CancelAlarm(std::exchange(idleAlarm, 0));
    return true;
  }
  // The loops' tasks hold the connection from the moment they are made:
  // one spawned by a loop that ends (or by a caller about to let go) must
  // not find it gone before its first step.
  static awaitable<void> runRead(std::shared_ptr<ConnImpl> c) { co_await c->readLoop(); }
  static awaitable<void> runTimer(std::shared_ptr<ConnImpl> c) { co_await c->timerLoop(); }
  void startTimer() { SpawnOn(lane(), runTimer(shared_from_this()), "quic timer"); }

  awaitable<void> timerLoop() {
    auto self = shared_from_this();
    const uint64_t gen = moves.load();
    for (;;) {
      // Moved meanwhile: the loop (still the running one) goes on there.
      if (moves.load() != gen) {
        SpawnOn(lane(), runTimer(self), "quic timer");
        co_return;
      }
      ngtcp2_tstamp expiry;
      ngtcp2_tstamp now;
      {
        std::lock_guard l(mu);
        if (err) {
          timerRunning = false;
          co_return;
        }
        expiry = ngtcp2_conn_get_expiry(conn);
        now = Now();
        if (expiry > now + kIdlePoll) {
          timerRunning = false;
          if (expiry != UINT64_MAX) {
            std::weak_ptr<ConnImpl> weak = self;
            idleAlarm = runtime::SetAlarm(TimePoint(std::chrono::nanoseconds(expiry)), [weak] {
              if (auto c = weak.lock()) {
                bool start;
                {
                  std::lock_guard l(c->mu);
                  start = c->claimTimerLocked();
                }
                if (start) c->startTimer();
              }
            });
          }
          co_return;
        }
      }
      if (expiry <= now) {
        bool ended = false;
        {
          std::lock_guard l(mu);
          int rv = ngtcp2_conn_handle_expiry(conn, now);
          if (rv != 0) {
            failLocked(libError(rv));
            ended = true;
          } else if (controller) {
            controller->settle(now);
          }
        }
        if (ended) {
          if (ownsSocket) pc->Close();
          co_return;
        }
        co_await flush();
        continue;
      }
      auto wait = std::chrono::nanoseconds(expiry - now);
      co_await Sleep(std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(25)));
    }
  }

  Error closeWith(uint64_t code, bool app, std::string reason, Error cause = Error()) {
    std::vector<uint8_t> pkt(kMaxPacket);
    ngtcp2_ssize n = 0;
    {
      std::lock_guard l(mu);
      if (err) {
        // A close already on its way closes the socket once it is sent.
        if (ownsSocket && !closeQueued) pc->Close();
        return Error();
      }
      closeQueued = true;
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      if (app)
        ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                            reason.size());
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi;
      n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ce, Now());
      if (cause)
        failLocked(cause);
      else
        failLocked(code == 0 ? wrapf(ErrApplicationNoError(), "Application error 0x0 (local)")
                             : errorf("Application error {:#x} (local)", code));
    }
    if (n > 0) pkt.resize(size_t(n));
    else pkt.clear();
    auto self = shared_from_this();
    SpawnOn(lane(), [](std::shared_ptr<ConnImpl> c, std::vector<uint8_t> p) -> awaitable<void> {
      auto g = co_await c->writeMu.Lock();
      if (!p.empty()) (void)co_await c->pc->WriteTo(p, c->remoteNow());
      if (c->ownsSocket) c->pc->Close();
    }(self, std::move(pkt)), "quic close");
    return Error();
  }
};

// ---- streams ----

Stream::Stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamImpl> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
Stream::~Stream() { (void)Close(); }
int64_t Stream::ID() const { return st_->id; }

namespace {

// Waits for the stream's next wake-up, or its deadline (ErrTimeout()).
awaitable<Error> waitStream(ConnImpl& c, const std::shared_ptr<StreamImpl>& st, TimePoint StreamImpl::*deadline,
                            AsyncSemaphore StreamImpl::*sem) {
  TimePoint d;
  {
    std::lock_guard l(c.mu);
    d = (*st).*deadline;
  }
  runtime::AlarmId alarm = 0;
  if (d != TimePoint{}) {
    if (Clock::now() >= d) co_return ErrTimeout();
    std::weak_ptr<StreamImpl> weak = st;
    alarm = runtime::SetAlarm(d, [weak, sem] {
      if (auto s = weak.lock()) (s.get()->*sem).Release();
    });
  }
  Status woke = co_await ((*st).*sem).Acquire();
  runtime::CancelAlarm(alarm);
  if (!woke.ok()) co_return woke.error();
  co_return Error();
}
}  // namespace

namespace {

// n bytes of st were read: their credit goes back to the peer; whether a
// window update is due now. Under c.mu.
bool creditReadLocked(ConnImpl& c, StreamImpl& st, size_t n) {
  if (c.err) return false;
  // The connection's credit comes back also for bytes read after ngtcp2
  // closed the stream (finished both ways); the stream's only while it
  // lives.
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, st.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  st.unannounced += n;
  c.unannounced += n;
  // The window updates go out with the next flush; one of ours only after
  // a quarter window of the stream or of the whole connection (many
  // streams reading a little each), before the peer can run dry. A peer
  // that waits on the window has let us read at least that much. A flush
  // per read that empties the buffer would cost the peer a packet each
  // (and, from a reader on another thread, a hand-over).
  uint64_t quarter = std::min(c.cfg.InitialStreamWindow, c.cfg.InitialConnWindow) / 4;
  if (st.unannounced >= quarter || c.unannounced >= quarter) {
    st.unannounced = 0;
    c.unannounced = 0;
    return true;
  }
  return false;
}

}  // namespace

namespace {

// A read's loop: take(stream, waiting) moves up to the bytes waiting out
// of the stream's buffer under the connection's lock and says how many it
// took; with nothing waiting, the stream's end or error, else a wait.
template <class Take>
awaitable<Result<size_t>> readTaking(const std::shared_ptr<ConnImpl>& conn, const std::shared_ptr<StreamImpl>& st,
                                     Take take) {
  for (;;) {
    size_t n = 0;
    bool announce = false;
    {
      std::lock_guard l(conn->mu);
      if (const size_t avail = st->recv.size() - st->recvRead; avail > 0) {
        n = take(*st, avail);
        if (st->recvRead == st->recv.size()) {
          st->recv.clear();
          st->recvRead = 0;
        }
        announce = creditReadLocked(*conn, *st, n);
      } else if (st->readErr) {
        co_return st->readErr;
      } else if (st->recvFin) {
        co_return ErrEof();
      } else if (st->err) {
        co_return st->err;
      }
    }
    if (n > 0) {
      if (announce) conn->kick();
      co_return n;
    }
    if (auto e = co_await waitStream(*conn, st, &StreamImpl::readDeadline, &StreamImpl::wake)) co_return e;
  }
}

}  // namespace

awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  co_return co_await readTaking(conn_, st_, [b](StreamImpl& st, size_t avail) {
    const size_t n = std::min(b.size(), avail);
    CopyBytes(b.data(), st.recv.data() + st.recvRead, n);
    st.recvRead += n;
    return n;
  });
}

awaitable<Result<size_t>> Stream::ReadInto(std::vector<uint8_t>& into, size_t max) {
  if (max == 0) co_return size_t(0);
  co_return co_await readTaking(conn_, st_, [&into, max](StreamImpl& st, size_t avail) {
    if (st.recvRead == 0 && avail <= max) {
      // All that waits fits: the buffers change places.
      std::swap(into, st.recv);
      st.recv.clear();
      return avail;
    }
    const size_t n = std::min(max, avail);
    into.resize(n);
    CopyBytes(into.data(), st.recv.data() + st.recvRead, n);
    st.recvRead += n;
    return n;
  });
}

awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  for (;;) {
    {
      std::lock_guard l(conn_->mu);
      if (st_->writeErr) co_return st_->writeErr;
      if (st_->err) co_return st_->err;
      if (st_->finQueued) co_return Error::New("quic: write on a stream whose sending side is closed");
      TimePoint d = st_->writeDeadline;
      if (d != TimePoint{} && Clock::now() >= d) co_return ErrTimeout();
      if (st_->queued - st_->chunksBase < kSendBuffer) {
        st_->queue(b);
        break;
      }
    }
    // Full: what is queued goes out while this writer waits for acks.
    conn_->kick();
    if (auto e = co_await waitStream(*conn_, st_, &StreamImpl::writeDeadline, &StreamImpl::writeWake)) co_return e;
  }
  // An empty write only waited for room.
  if (!b.empty()) conn_->kick();
  co_return b.size();
}

void Stream::CancelRead(uint64_t code) {
  {
    std::lock_guard l(conn_->mu);
    if (st_->readErr) return;
    st_->readErr = errorf("stream {} read canceled with error code {}", st_->id, code);
    (void)conn_->dropUnreadLocked(*st_);
    if (!conn_->err && conn_->stream(st_->id) && !st_->recvFin)
      ngtcp2_conn_shutdown_stream_read(conn_->conn, st_->id, code);
    st_->wake.Release();
  }
  conn_->kick();
}

void Stream::CancelWrite(uint64_t code) {
  {
    std::lock_guard l(conn_->mu);
    if (st_->writeErr) return;
    st_->writeErr = errorf("stream {} write canceled with error code {}", st_->id, code);
    if (!conn_->err && conn_->stream(st_->id)) ngtcp2_conn_shutdown_stream_write(conn_->conn, st_->id, code);
    st_->writeWake.Release();
  }
  conn_->kick();
}

Error Stream::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard l(conn_->mu);
  st_->readDeadline = t;
  // A waiting read looks at the new deadline.
  st_->wake.Release();
  return Error();
}

Error Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard l(conn_->mu);
  st_->writeDeadline = t;
  st_->writeWake.Release();
  return Error();
}

Error Stream::Send(std::span<const uint8_t> b, bool fin) { return Send(std::span(&b, 1), fin); }

Error Stream::Send(std::span<const std::span<const uint8_t>> parts, bool fin) {
  std::lock_guard l(conn_->mu);
  if (st_->err) return st_->err;
  if (st_->finQueued) return Error::New("quic: write on a stream whose sending side is closed");
  st_->queue(parts);
  if (fin) st_->finQueued = true;
  return Error();
}

Error Stream::CloseWrite() {
  {
    std::lock_guard l(conn_->mu);
    if (st_->finQueued) return Error();
    st_->finQueued = true;
  }
  conn_->kick();
  return Error();
}

Error Stream::Close() {
  {
    std::lock_guard l(conn_->mu);
    // What is still buffered will not be read: its credit goes back, also
    // on a stream ngtcp2 already closed.
    const bool dropped = conn_->dropUnreadLocked(*st_);
    if (st_->closed) {
      // Finished already (here, or both ways by ngtcp2): only the credit
      // may be new.
      if (!dropped) return Error();
    } else {
      st_->closed = true;
      if (!conn_->err && conn_->stream(st_->id)) {
        // A queued FIN still goes out with the data before it; only what
        // the peer has not finished is stopped.
        if (st_->finQueued) {
          if (!st_->recvFin) ngtcp2_conn_shutdown_stream_read(conn_->conn, st_->id, 0);
        } else {
          ngtcp2_conn_shutdown_stream(conn_->conn, st_->id, 0);
        }
      }
    }
  }
  conn_->kick();
  return Error();
}

void Stream::Abort(Error err) {
  std::lock_guard l(conn_->mu);
  if (!st_->err) st_->err = std::move(err);
  st_->wake.Release();
  st_->writeWake.Release();
}

// ---- client connections ----

Conn::Conn(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() {
  (void)CloseWithError(0, "");
  // Streams the peer opened that no one took hold the connection.
  std::vector<StreamPtr> pending;
  {
    std::lock_guard l(impl_->mu);
    pending.swap(impl_->pendingPeer);
  }
}

awaitable<Result<ConnPtr>> Conn::Dial(ContextPtr ctx, DatagramConnPtr pc, AddrPtr remote, tls::ConfigPtr tlsConfig,
                                      Config cfg) {
  auto impl = std::make_shared<ConnImpl>();
  raiseQuicSocketReadBuffer(pc);
  impl->pc = pc;
  impl->udp = dynamic_cast<net::socket::UdpConn*>(pc.get());
  // The connection alone reads its socket, by batches: a server's
  // segmented sends come in whole. Where the kernel refuses, datagrams come
  // one by one as before.
  if (impl->udp) (void)impl->udp->SetGro(true);
  impl->adoptLane();
  impl->remote = remote;
  impl->tlsConfig = tlsConfig;
  impl->cfg = cfg;
  impl->alpnStore = tlsConfig->NextProtos;
  auto rap = remote ? remote->GetAddrPort() : std::nullopt;
  if (!rap) {
    pc->Close();
    co_return Error::New("quic: the server address is not an IP address");
  }
  if (cfg.ECH) {
    pc->Close();
    co_return Error::New("ech over QUIC is not part of this build");
  }
  impl->origin = remote->String();
  impl->peer = SockAddr::Of(*rap);
  auto lap = pc->LocalAddr() ? pc->LocalAddr()->GetAddrPort() : std::nullopt;
  impl->local = SockAddr::Of(lap ? *lap : AddrPort{rap->addr.Is4() ? IpAddr::V4(0, 0, 0, 0) : IpAddr::V6({}), 0});
  std::optional<SessionStore::Session> resumed;
  if (cfg.EarlyData && cfg.Sessions) resumed = cfg.Sessions->Get(impl->origin);
  if (resumed && resumed->params.size() != sizeof(ngtcp2_transport_params)) resumed.reset();
  if (auto st = impl->SetUpTLS({}, {}, resumed ? &resumed->ticket : nullptr); !st) {
    pc->Close();
    co_return st.error();
  }
  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  RandomBytes(dcid.data, dcid.datalen);
  scid.datalen = 16;
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  impl->Settings(settings, params);
  std::string token = cfg.Tokens ? cfg.Tokens->Pop(impl->origin) : std::string();
  if (!token.empty()) {
    settings.token.base = reinterpret_cast<uint8_t*>(token.data());
    settings.token.len = token.size();
  }
  auto callbacks = impl->Callbacks();
  ngtcp2_path path = impl->Path();
  int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, impl.get());
  if (rv != 0) {
    pc->Close();
    co_return errorf("quic: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  if (cfg.NewController) {
    if (auto e = impl->installControllerLocked(cfg.NewController())) {
      pc->Close();
      co_return e;
    }
  }
  if (impl->earlyAttempted) {
    ngtcp2_transport_params early;
    std::memcpy(&early, resumed->params.data(), sizeof early);
    ngtcp2_conn_set_early_remote_transport_params(impl->conn, &early);
  }
  if (cfg.KeepAlivePeriod.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(impl->conn,
                                       uint64_t(std::chrono::nanoseconds(cfg.KeepAlivePeriod).count()));
  auto conn = std::make_shared<Conn>(impl);
  SpawnOn(impl->lane(), ConnImpl::runRead(impl), "quic read");
  // Resumed: streams may be opened at once and go out as early data.
  if (impl->earlyAttempted) {
    impl->kick();
    co_return conn;
  }
  impl->kick();
  auto id = ctx->OnDone([impl] { impl->handshakeWake.Release(); });
  for (;;) {
    {
      std::lock_guard l(impl->mu);
      if (impl->handshakeDone) break;
      if (impl->err) {
        Error e = impl->err;
        ctx->RemoveCallback(id);
        co_return e;
      }
    }
    if (ctx->Done()) {
      ctx->RemoveCallback(id);
      (void)conn->CloseWithError(0, "");
      co_return ctx->Err();
    }
    Status woke = co_await impl->handshakeWake.Acquire();
    if (!woke.ok()) {
      ctx->RemoveCallback(id);
      (void)conn->CloseWithError(0, "");
      co_return woke.error();
    }
  }
  ctx->RemoveCallback(id);
  co_return conn;
}

awaitable<Result<StreamPtr>> Conn::OpenStream(ContextPtr ctx) {
  auto id = ctx->OnDone([impl = impl_] { impl->streamsWake.Release(); });
  for (;;) {
    {
      std::lock_guard l(impl_->mu);
      if (impl_->err) {
        ctx->RemoveCallback(id);
        co_return impl_->err;
      }
      int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &sid, nullptr);
      if (rv == 0) {
        impl_->followOpenerLocked();
        auto st = std::make_shared<StreamImpl>();
        st->id = sid;
        impl_->streams[sid] = st;
        ctx->RemoveCallback(id);
        co_return std::make_shared<Stream>(impl_, st);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        ctx->RemoveCallback(id);
        co_return errorf("quic: {}", ngtcp2_strerror(rv));
      }
    }
    if (ctx->Done()) {
      ctx->RemoveCallback(id);
      co_return ctx->Err();
    }
    Status woke = co_await impl_->streamsWake.Acquire();
    if (!woke.ok()) {
      ctx->RemoveCallback(id);
      co_return woke.error();
    }
  }
}

Result<StreamPtr> Conn::OpenUniStream() {
  std::lock_guard l(impl_->mu);
  if (impl_->err) return impl_->err;
  int64_t sid = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(impl_->conn, &sid, nullptr); rv != 0)
    return errorf("quic: {}", ngtcp2_strerror(rv));
  auto st = std::make_shared<StreamImpl>();
  st->id = sid;
  impl_->streams[sid] = st;
  return std::make_shared<Stream>(impl_, st);
}

Result<StreamPtr> Conn::OpenStreamNow() {
  std::lock_guard l(impl_->mu);
  if (impl_->err) return impl_->err;
  int64_t sid = -1;
  int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrStreamLimit();
  if (rv != 0) return errorf("quic: {}", ngtcp2_strerror(rv));
  auto st = std::make_shared<StreamImpl>();
  st->id = sid;
  impl_->streams[sid] = st;
  return std::make_shared<Stream>(impl_, st);
}

awaitable<Status> Conn::HandshakeDone(ContextPtr ctx) {
  auto id = ctx->OnDone([impl = impl_] { impl->handshakeWake.Release(); });
  Status out;
  for (;;) {
    {
      std::lock_guard l(impl_->mu);
      if (impl_->handshakeDone) break;
      if (impl_->err) {
        out = impl_->err;
        break;
      }
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    Status woke = co_await impl_->handshakeWake.Acquire();
    if (!woke.ok()) {
      out = woke.error();
      break;
    }
  }
  ctx->RemoveCallback(id);
  // Another waiter may sleep on the same wake-up.
  impl_->handshakeWake.Release();
  co_return out;
}

Result<std::vector<uint8_t>> Conn::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                        size_t length) const {
  std::lock_guard l(impl_->mu);
  if (!impl_->handshakeDone) return Error::New("quic: the handshake has not completed");
  std::vector<uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(impl_->session, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv < 0) return errorf("quic: keying material export: {}", gnutls_strerror(rv));
  return out;
}

Error Conn::SendDatagram(std::span<const uint8_t> b, size_t* fits) { return SendDatagram(b, {}, fits); }

Error Conn::SendDatagram(std::span<const uint8_t> head, std::span<const uint8_t> payload, size_t* fits) {
  const size_t size = head.size() + payload.size();
  {
    std::lock_guard l(impl_->mu);
    if (impl_->err) return impl_->err;
    const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(impl_->conn);
    if (!tp || tp->max_datagram_frame_size == 0)
      return Error::New(impl_->handshakeDone ? "quic: the peer does not accept datagrams"
                                             : "quic: datagrams before the handshake completed");
    size_t max = impl_->datagramFitsLocked();
    if (fits) *fits = max;
    if (size > max) return wrapf(ErrDatagramTooLarge(), "DATAGRAM frame too large (max {} bytes)", max);
    // A bounded queue: datagrams may be dropped, not pile up.
    if (impl_->dgramOut.size() >= impl_->cfg.DatagramSendQueue) return Error();
    std::vector<uint8_t> d = impl_->takeDatagramBufLocked();
    d.reserve(size);
    d.insert(d.end(), head.begin(), head.end());
    d.insert(d.end(), payload.begin(), payload.end());
    impl_->dgramOut.push_back(std::move(d));
  }
  impl_->kick();
  return Error();
}

awaitable<Result<std::vector<uint8_t>>> Conn::ReceiveDatagram(ContextPtr ctx) {
  auto id = ctx->OnDone([impl = impl_] { impl->dgramWake.Release(); });
  Result<std::vector<uint8_t>> out = Error::New("quic: no datagram");
  for (;;) {
    {
      std::lock_guard l(impl_->mu);
      if (!impl_->dgramIn.empty()) {
        out = std::move(impl_->dgramIn.front());
        impl_->dgramIn.pop_front();
        // The next taker need not wait for a datagram that came already.
        if (!impl_->dgramIn.empty()) impl_->dgramWake.Release();
        break;
      }
      if (impl_->err) {
        out = impl_->err;
        // Wakes the next waiter too.
        impl_->dgramWake.Release();
        break;
      }
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    Status woke = co_await impl_->dgramWake.Acquire();
    if (!woke.ok()) {
      out = woke.error();
      break;
    }
  }
  ctx->RemoveCallback(id);
  co_return out;
}

awaitable<Error> Conn::ReceiveDatagrams(ContextPtr ctx, std::vector<std::vector<uint8_t>>& out) {
  auto id = ctx->OnDone([impl = impl_] { impl->dgramWake.Release(); });
  Error result;
  bool handedBack = false;
  for (;;) {
    {
      std::lock_guard l(impl_->mu);
      if (!handedBack) {
        for (auto& b : out) impl_->spareDatagramBufLocked(std::move(b));
        out.clear();
        handedBack = true;
      }
      if (!impl_->dgramIn.empty()) {
        out.reserve(impl_->dgramIn.size());
        for (auto& d : impl_->dgramIn) out.push_back(std::move(d));
        impl_->dgramIn.clear();
        break;
      }
      if (impl_->err) {
        result = impl_->err;
        impl_->dgramWake.Release();
        break;
      }
    }
    if (ctx->Done()) {
      result = ctx->Err();
      break;
    }
    Status woke = co_await impl_->dgramWake.Acquire();
    if (!woke.ok()) {
      result = woke.error();
      break;
    }
  }
  ctx->RemoveCallback(id);
  co_return result;
}

void Conn::OnPeerStream(std::function<void(StreamPtr)> handler) {
  std::vector<StreamPtr> pending;
  {
    std::lock_guard l(impl_->mu);
    impl_->onPeerStream = handler;
    pending.swap(impl_->pendingPeer);
  }
  for (auto& s : pending) handler(std::move(s));
}

namespace {

awaitable<Result<StreamPtr>> acceptPeer(std::shared_ptr<ConnImpl> self, ContextPtr ctx, bool bidi) {
  ConnImpl& c = *self;
  AsyncSemaphore& wake = bidi ? c.bidiWake : c.uniWake;
  auto id = ctx->OnDone([&wake] { wake.Release(); });
  Result<StreamPtr> out = Error::New("quic: no stream");
  for (;;) {
    {
      std::lock_guard l(c.mu);
      auto it = std::find_if(c.pendingPeer.begin(), c.pendingPeer.end(),
                             [bidi](const StreamPtr& s) { return ngtcp2_is_bidi_stream(s->ID()) == int(bidi); });
      if (it != c.pendingPeer.end()) {
        out = std::move(*it);
        c.pendingPeer.erase(it);
        break;
      }
      if (c.err) {
        out = c.err;
        wake.Release();  // the next waiter sees it too
        break;
      }
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    Status woke = co_await wake.Acquire();
    if (!woke.ok()) {
      out = woke.error();
      break;
    }
  }
  ctx->RemoveCallback(id);
  co_return out;
}

}  // namespace

awaitable<Result<StreamPtr>> Conn::AcceptStream(ContextPtr ctx) { return acceptPeer(impl_, std::move(ctx), true); }
awaitable<Result<StreamPtr>> Conn::AcceptUniStream(ContextPtr ctx) { return acceptPeer(impl_, std::move(ctx), false); }

void Conn::Flush() { impl_->kick(); }

bool Conn::EarlyDataAttempted() const {
  std::lock_guard l(impl_->mu);
  return impl_->earlyAttempted;
}

bool Conn::EarlyDataAccepted() const {
  std::lock_guard l(impl_->mu);
  return impl_->earlyAccepted;
}

bool Conn::HandshakeComplete() const {
  std::lock_guard l(impl_->mu);
  return impl_->handshakeDone;
}

Error Conn::CloseWithError(uint64_t code, std::string reason) { return impl_->closeWith(code, true, std::move(reason)); }

Error Conn::Err() const {
  std::lock_guard l(impl_->mu);
  return impl_->err;
}

std::vector<std::vector<uint8_t>> Conn::PeerCertificates() const {
  std::lock_guard l(impl_->mu);
  std::vector<std::vector<uint8_t>> out;
  unsigned n = 0;
  const gnutls_datum_t* certs = impl_->session ? gnutls_certificate_get_peers(impl_->session, &n) : nullptr;
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

std::string Conn::NegotiatedProtocol() const {
  std::lock_guard l(impl_->mu);
  return impl_->protocol;
}

AddrPtr Conn::LocalAddr() const { return impl_->pc->LocalAddr(); }
Executor Conn::GetExecutor() const { return impl_->lane(); }

uint64_t Conn::Moves() const { return impl_->moves.load(); }
AddrPtr Conn::RemoteAddr() const { return impl_->remoteNow(); }

Error Conn::SetController(CongestionControllerPtr controller) {
  std::lock_guard l(impl_->mu);
  if (impl_->err) return impl_->err;
  return impl_->installControllerLocked(std::move(controller));
}

CongestionStats Conn::Congestion() const {
  std::lock_guard l(impl_->mu);
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(impl_->conn, &cs);
  CongestionStats out;
  out.window = int64_t(cs.cwnd);
  out.bytesInFlight = int64_t(cs.bytes_in_flight);
  if (cs.first_rtt_sample_ts != UINT64_MAX) {
    out.rtt.latest = int64_t(cs.latest_rtt);
    out.rtt.smoothed = int64_t(cs.smoothed_rtt);
    out.rtt.min = cs.min_rtt == UINT64_MAX ? 0 : int64_t(cs.min_rtt);
    out.rtt.variance = int64_t(cs.rttvar);
  }
  return out;
}

// ---- server ----

// GnuTLS's anti-replay database: the keys of the early data it let in,
// each until its ticket's window closed; a second use is refused.
struct ReplayDb {
  std::mutex mu;
  std::map<std::string, time_t> seen;

  static int Add(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
    auto* db = static_cast<ReplayDb*>(ptr);
    std::lock_guard l(db->mu);
    time_t now = time(nullptr);
    for (auto it = db->seen.begin(); it != db->seen.end();) it = it->second < now ? db->seen.erase(it) : std::next(it);
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    if (!db->seen.emplace(std::move(k), expires).second) return GNUTLS_E_DB_ENTRY_EXISTS;
    return 0;
  }
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  static constexpr size_t kBacklog = 128;

  DatagramConnPtr pc;  // the first socket (Addr)
  // Every socket, the first too: one connection table over them all; a
  // connection answers on the socket its first packet came in on.
  std::vector<DatagramConnPtr> pcs;
  Executor ex = runtime::NextLane().get_executor();
  Options options;
  std::function<awaitable<void>(StreamPtr)> handler;
  bool accepting = false;  // no handler: Accept hands connections over
  uint8_t secret[32];
  gnutls_datum_t ticketKey{};
  gnutls_anti_replay_t antiReplay = nullptr;
  ReplayDb replay;

  mutable std::mutex mu;  // taken after a connection's own, never before it
  // Every connection ID in use, to its connection; and each live
  // connection with the IDs it holds.
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> byCid;
  std::map<ConnImpl*, std::pair<std::shared_ptr<ConnImpl>, std::vector<std::string>>> live;
  std::deque<std::shared_ptr<ConnImpl>> backlog;
  AsyncSemaphore acceptWake{0};
  std::string lastProtocol;
  bool closed = false;

  ~Impl() {
    if (antiReplay) gnutls_anti_replay_deinit(antiReplay);
    if (ticketKey.data) gnutls_free(ticketKey.data);
  }

  static std::string Key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

  // A connection ID issued (or retired) by c; under c's lock.
  void cidChanged(ConnImpl* c, const ngtcp2_cid* cid, bool add) {
    std::lock_guard l(mu);
    auto it = live.find(c);
    if (it == live.end()) return;
    std::string k = Key(cid->data, cid->datalen);
    auto& ids = it->second.second;
    if (add) {
      byCid[k] = it->second.first;
      ids.push_back(std::move(k));
      return;
    }
    if (auto b = byCid.find(k); b != byCid.end() && b->second.get() == c) byCid.erase(b);
    ids.erase(std::remove(ids.begin(), ids.end(), k), ids.end());
  }

  // Forgets c and its IDs; under mu.
  void dropLocked(ConnImpl* c) {
    auto it = live.find(c);
    if (it == live.end()) return;
    for (auto& k : it->second.second)
      if (auto b = byCid.find(k); b != byCid.end() && b->second.get() == c) byCid.erase(b);
    live.erase(it);
  }

  // Forgets the connections that ended (their holders keep them alive).
  void sweep() {
    std::vector<std::shared_ptr<ConnImpl>> all, ended;
    {
      std::lock_guard l(mu);
      for (auto& [k, v] : live) all.push_back(v.first);
    }
    for (auto& c : all) {
      std::lock_guard l(c->mu);
      if (c->err) ended.push_back(c);
    }
    std::lock_guard l(mu);
    for (auto& c : ended) dropLocked(c.get());
  }

  // The live connection of a packet's destination connection ID.
  std::shared_ptr<ConnImpl> find(std::span<const uint8_t> data) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return nullptr;
    std::shared_ptr<ConnImpl> c;
    {
      std::lock_guard l(mu);
      auto it = byCid.find(Key(vc.dcid, vc.dcidlen));
      if (it == byCid.end()) return nullptr;
      c = it->second;
    }
    {
      std::lock_guard cl(c->mu);
      if (!c->err) return c;
    }
    std::lock_guard l(mu);
    dropLocked(c.get());
    return nullptr;
  }

  void accept(std::span<const uint8_t> data, AddrPtr from, const DatagramConnPtr& pc) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    sweep();
    {
      std::lock_guard l(mu);
      if (closed || (accepting && backlog.size() >= kBacklog)) return;
    }
    auto c = std::make_shared<ConnImpl>();
    c->server = true;
    // The listener's connections share its socket and its lane.
    c->ex = ex;
    c->pc = pc;
    c->udp = dynamic_cast<net::socket::UdpConn*>(pc.get());
    c->ownsSocket = false;
    c->remote = from;
    c->cfg = options.Transport;
    c->alpnStore = options.ALPN;
    c->requestClientCert = options.RequestClientCertificate;
    c->resetSecret = secret;
    c->resetSecretLen = sizeof secret;
    if (antiReplay) {
      c->ticketKey = &ticketKey;
      c->antiReplay = antiReplay;
    }
    auto fap = from->GetAddrPort();
    auto lap = pc->LocalAddr() ? pc->LocalAddr()->GetAddrPort() : std::nullopt;
    if (!fap || !lap) return;
    c->peer = SockAddr::Of(*fap);
    c->local = SockAddr::Of(*lap);
    if (!c->SetUpTLS(options.CertificatePEM, options.KeyPEM)) return;
    std::weak_ptr<Impl> weak = shared_from_this();
    if (handler) {
      c->onPeerStream = [weak](StreamPtr s) {
        if (auto self = weak.lock()) SpawnOn(self->ex, self->handler(std::move(s)), "quic server stream");
      };
    }
    c->onCid = [weak, raw = c.get()](const ngtcp2_cid* cid, bool add) {
      if (auto self = weak.lock()) self->cidChanged(raw, cid, add);
    };
    std::weak_ptr<ConnImpl> weakConn = c;
    c->onHandshake = [weak, weakConn](const std::string& p) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard l(self->mu);
        self->lastProtocol = p;
      }
      if (self->options.OnConnection)
        if (auto conn = weakConn.lock()) self->options.OnConnection(std::make_shared<Conn>(conn));
    };
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    RandomBytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->Settings(settings, params);
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret, sizeof secret, &scid);
    auto callbacks = c->Callbacks();
    ngtcp2_path path = c->Path();
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                               c.get()) != 0)
      return;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    if (c->cfg.NewController && c->installControllerLocked(c->cfg.NewController())) return;
    {
      std::lock_guard l(mu);
      // The client's first destination ID finds the connection until it
      // takes ours.
      std::vector<std::string> ids{Key(hd.dcid.data, hd.dcid.datalen), Key(scid.data, scid.datalen)};
      for (auto& k : ids) byCid[k] = c;
      live[c.get()] = {c, std::move(ids)};
      if (accepting) {
        backlog.push_back(c);
        acceptWake.Release();
      }
    }
    if (c->onPackets(std::span<const std::span<const uint8_t>>(&data, 1), &*fap)) c->kick();
  }

  // A short-header packet of a connection this run does not know: a
  // stateless reset with the token its connection id was given.
  void reset(std::span<const uint8_t> data, AddrPtr from, const DatagramConnPtr& pc) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0 || vc.dcidlen == 0) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret, sizeof secret, &cid) != 0) return;
    // Shorter than what arrived, so two servers never reset each other in
    // a loop.
    if (data.size() < 42) return;
    size_t randLen = std::min<size_t>(data.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, 40);
    std::vector<uint8_t> rnd(randLen), pkt(randLen + NGTCP2_STATELESS_RESET_TOKENLEN + 1);
    RandomBytes(rnd.data(), rnd.size());
    auto n = ngtcp2_pkt_write_stateless_reset(pkt.data(), pkt.size(), token, rnd.data(), rnd.size());
    if (n <= 0) return;
    pkt.resize(size_t(n));
    auto self = shared_from_this();
    SpawnOn(ex, [](std::shared_ptr<Impl> l, DatagramConnPtr pc, std::vector<uint8_t> p, AddrPtr to) -> awaitable<void> {
      (void)co_await pc->WriteTo(p, to);
    }(self, pc, std::move(pkt), std::move(from)), "quic reset");
  }

  // A packet of no live connection: a new one, or a reset.
  void unknown(std::span<const uint8_t> data, AddrPtr from, const DatagramConnPtr& pc) {
    if (data.empty()) return;
    if (!(data[0] & 0x80))
      reset(data, std::move(from), pc);
    else
      accept(data, std::move(from), pc);
  }

  // One batched read (one recvmmsg on a socket); the packets that follow
  // each other for one connection from one address are fed together and
  // flushed once, new ones one by one.
  awaitable<void> readLoop(DatagramConnPtr pc) {
    auto self = shared_from_this();
    constexpr size_t kBatch = 32, kSize = 4096;
    std::vector<uint8_t> buf(kBatch * kSize);
    DatagramSlot slots[kBatch];
    bool waiting = false;
    for (;;) {
      // As a connection's own loop: datagrams' takers before the next read.
      if (std::exchange(waiting, false)) co_await asio::post(ex, asio::use_awaitable);
      for (size_t i = 0; i < kBatch; ++i) slots[i].buf = {buf.data() + i * kSize, kSize};
      auto r = co_await pc->ReadBatch(slots);
      if (!r.ok()) co_return;
      {
        std::lock_guard l(mu);
        if (closed) co_return;
      }
      const size_t n = *r;
      auto packet = [&](size_t i) { return slots[i].buf.first(slots[i].n); };
      size_t i = 0;
      while (i < n) {
        const AddrPort& ap = slots[i].from;
        if (!ap.IsValid()) {
          ++i;
          continue;
        }
        std::span<const uint8_t> first = packet(i);
        auto c = find(first);
        if (!c) {
          unknown(first, std::make_shared<UdpAddr>(ap.addr, ap.port), pc);
          ++i;
          continue;
        }
        std::span<const uint8_t> group[kBatch];
        size_t k = 0;
        group[k++] = first;
        size_t j = i + 1;
        for (; j < n; ++j) {
          if (slots[j].from != ap || find(packet(j)) != c) break;
          group[k++] = packet(j);
        }
        i = j;
        if (c->onPackets(std::span<const std::span<const uint8_t>>(group, k), &ap)) co_await c->flush();
        if (!waiting) waiting = c->datagramsWaiting();
      }
    }
  }
};

namespace {

Status startListener(const std::shared_ptr<Listener::Impl>& impl) {
  if (auto* u = dynamic_cast<net::socket::UdpConn*>(impl->pc.get()); u && OnLaneContext(u->Executor()))
    impl->ex = u->Executor();
  if (impl->options.ResetSecret.size() == sizeof impl->secret)
    std::memcpy(impl->secret, impl->options.ResetSecret.data(), sizeof impl->secret);
  else
    RandomBytes(impl->secret, sizeof impl->secret);
  if (impl->options.Transport.EarlyData) {
    if (gnutls_session_ticket_key_generate(&impl->ticketKey) != 0) return Error::New("quic: session ticket key");
    if (gnutls_anti_replay_init(&impl->antiReplay) != 0) return Error::New("quic: anti-replay");
    gnutls_anti_replay_set_ptr(impl->antiReplay, &impl->replay);
    gnutls_anti_replay_set_add_function(impl->antiReplay, ReplayDb::Add);
  }
  for (auto& pc : impl->pcs) SpawnOn(impl->ex, impl->readLoop(pc), "quic server");
  return Status{};
}

}  // namespace

Result<ListenerPtr> Listener::Listen(DatagramConnPtr pc, Options options,
                                     std::function<awaitable<void>(StreamPtr)> handler) {
  return Listen(std::vector<DatagramConnPtr>{std::move(pc)}, std::move(options), std::move(handler));
}

Result<ListenerPtr> Listener::Listen(std::vector<DatagramConnPtr> pcs, Options options,
                                     std::function<awaitable<void>(StreamPtr)> handler) {
  if (pcs.empty() || !pcs[0]) return Error::New("quic: a listener needs a socket");
  for (const auto& pc : pcs) raiseQuicSocketReadBuffer(pc);
  auto impl = std::make_shared<Impl>();
  impl->pc = pcs[0];
  impl->pcs = std::move(pcs);
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->accepting = !impl->handler;
  if (auto st = startListener(impl); !st.ok()) return st.error();
  return ListenerPtr(new Listener(impl));
}

Result<ListenerPtr> Listener::Listen(DatagramConnPtr pc, Options options) {
  return Listen(std::move(pc), std::move(options), nullptr);
}

Result<ListenerPtr> Listener::Listen(std::vector<DatagramConnPtr> pcs, Options options) {
  return Listen(std::move(pcs), std::move(options), nullptr);
}

Listener::~Listener() { Close(); }

awaitable<Result<ConnPtr>> Listener::Accept(ContextPtr ctx) {
  auto impl = impl_;
  auto id = ctx->OnDone([impl] { impl->acceptWake.Release(); });
  Result<ConnPtr> out = Error::New("quic: listener closed");
  for (;;) {
    {
      std::lock_guard l(impl->mu);
      if (!impl->backlog.empty()) {
        out = std::make_shared<Conn>(std::move(impl->backlog.front()));
        impl->backlog.pop_front();
        break;
      }
      if (impl->closed) {
        impl->acceptWake.Release();
        break;
      }
    }
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    Status woke = co_await impl->acceptWake.Acquire();
    if (!woke.ok()) {
      out = woke.error();
      break;
    }
  }
  ctx->RemoveCallback(id);
  co_return out;
}

void Listener::Close() {
  std::vector<std::shared_ptr<ConnImpl>> conns;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [k, v] : impl_->live) conns.push_back(v.first);
    impl_->live.clear();
    impl_->byCid.clear();
    impl_->backlog.clear();
    impl_->acceptWake.Release();
  }
  // The close packets go out before the sockets close.
  for (auto& c : conns) {
    std::vector<uint8_t> pkt(kMaxPacket);
    AddrPtr to;
    ngtcp2_ssize n = 0;
    {
      std::lock_guard l(c->mu);
      if (c->err) continue;
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi;
      n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, pkt.data(), pkt.size(), &ce, Now());
      c->failLocked(Error::New("server closed"));
      to = c->remote;
    }
    if (n > 0) {
      pkt.resize(size_t(n));
      (void)RunSync(c->pc->WriteTo(pkt, to));
    }
  }
  for (auto& pc : impl_->pcs) pc->Close();
}

void Listener::Abort() {
  std::vector<std::shared_ptr<ConnImpl>> conns;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [k, v] : impl_->live) conns.push_back(v.first);
    impl_->live.clear();
    impl_->byCid.clear();
    impl_->backlog.clear();
    impl_->acceptWake.Release();
  }
  for (auto& c : conns) c->fail(Error::New("server aborted"));
  for (auto& pc : impl_->pcs) pc->Close();
}

std::string Listener::LastProtocol() const {
  std::lock_guard l(impl_->mu);
  return impl_->lastProtocol;
}

int Listener::Connections() const {
  impl_->sweep();
  std::lock_guard l(impl_->mu);
  return int(impl_->live.size());
}

AddrPtr Listener::Addr() const { return impl_->pc->LocalAddr(); }

}  // namespace krav::transport::quic
