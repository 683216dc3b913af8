/*
 * Builds a WireGuard outbound from its options and runs it as a loop of three parts: a userspace
 * IP stack, the WireGuard engine and a UDP binding. A dial enters the stack, whose packets go to
 * the engine's Write; what the engine sends is queued in the binding, and what the binding reads
 * returns through Receive and Input. NewWireGuard checks the options and wires the parts with weak
 * pointers, but nothing is resolved or started until the first dial runs init. Later dials pass
 * the same init, which may also refresh the peers' addresses. The binding's state is shared
 * between callers and its tasks under mu_.
 */
#include "adapter/outbound/wireguard.hpp"

#include "adapter/outbound/util.hpp"
#include "common/alarm.hpp"
#include "common/lanes.hpp"
#include "common/hex.hpp"
#include "common/log/log.hpp"
#include "common/structure/text.hpp"
#include "component/dialer/socket_dialer.hpp"
#include "component/proxydialer/proxydialer.hpp"
#include "component/slowdown/slowdown.hpp"
#include "dns/name_server_parser.hpp"
#include "dns/resolver.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/stack/lwip_stack.hpp"
#include "transport/wireguard/device.hpp"

#include <cerrno>
#include <cstring>

namespace krav::adapter::outbound {

namespace dialer = component::dialer;
namespace wg = transport::wireguard;

namespace {

// Used when the option's MTU is 0; another value is passed to the stack device as given.
constexpr int kDefaultMTU = 1408;
// The pause before each engine tick. The next alarm is set after a tick has finished, so the real
// period is this plus the time the tick took.
constexpr auto kTickEvery = std::chrono::milliseconds(100);

// Only differences between two results mean anything: updateServerAddr subtracts a stored value to
// learn how long ago the endpoints were last refreshed.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The configuration gives keys in base64, while the engine's configuration text wants hexadecimal.
// Each byte becomes two digits, high half first: 175 splits into 175 >> 4 = 10 and 175 & 15 = 15,
// so 32 bytes give 64 characters.
Result<std::string> base64ToHex(std::string_view text) {
  auto raw = structure::text::DecodeBase64(text);
  if (!raw) return raw.error();
  std::string out;
  out.reserve(raw->size() * 2);
  for (uint8_t b : *raw) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's: "::1" with port 80 gives "[::1]:80", while a name gives "name:80".
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The key of serverAddrMap_. It is built from the configured name, not the resolved address, so a
// later lookup of the same name can be compared with the earlier result.
std::string endpointKey(const std::string& server, int port) { return joinHostPort(server, port); }

// Ends of streams and cancelled or timed-out operations are routine.
bool routineClose(const Error& e) {
  // The outcome only picks the log level in the binding's error handler: debug for a routine end,
  // error for the rest.
  switch (e.Kind()) {
    case ErrorKind::Eof:
    case ErrorKind::Closed:
    case ErrorKind::Canceled:
    case ErrorKind::Timeout:
      return true;
    default:
      break;
  }
  // An error of another kind may still carry a routine cause in its text, for instance after
  // wrapping, so the message is searched for known fragments anywhere in it.
  const std::string m = e.Message();
  for (const char* s : {"EOF", "use of closed", "closed pipe", "file already closed", "broken pipe",
                        "connection reset", "not connected", "context canceled", "deadline exceeded", "timeout"})
    if (m.find(s) != std::string::npos) return true;
  return false;
}


}  // namespace

// ---- options ----

Result<std::vector<IpPrefix>> WireGuardOption::Prefixes() const {
  // A bare address becomes a one-host prefix (/32 or /128), while text that already has a slash is
  // parsed as it stands. Either family may be absent, but with neither the tunnel would have no
  // local address, and that is an error.
  std::vector<IpPrefix> out;
  if (!Ip.empty()) {
    std::string text = Ip.find('/') == std::string::npos ? Ip + "/32" : Ip;
    auto p = IpPrefix::Parse(text);
    if (!p) return wrapf(p.error(), "ip address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    std::string text = Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6;
    auto p = IpPrefix::Parse(text);
    if (!p) return wrapf(p.error(), "ipv6 address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return errorf("missing local address");
  return out;
}

// ---- the transport binding ----

WireGuardBind::WireGuardBind(ErrorHandler onError, std::shared_ptr<::krav::Dialer> dialer, bool connect,
                             AddrPort connectAddr, Reserved reserved, bool reservedOn)
    : onError_(std::move(onError)),
      dialer_(std::move(dialer)),
      connect_(connect),
      connectAddr_(connectAddr),
      reserved_(reserved),
      reservedOn_(reservedOn) {
  // The binding's context hangs off the background one and not off the dial that brought the
  // tunnel up, since the socket must outlive that dial. Close cancels it.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  lane_ = &runtime::NextLane();
  strand_ = asio::make_strand(*lane_);
}

// The writer and reader tasks each hold a strong reference to the binding, so this cannot run
// while one of them is alive. Once something was sent, the owner has to call Close for the binding
// to go away.
WireGuardBind::~WireGuardBind() { Close(); }

void WireGuardBind::SetReceiver(Receiver r) {
  std::lock_guard l(mu_);
  receiver_ = std::move(r);
}

// In connect mode a new address retires the current socket. The generation moves on even when
// there is no socket, so that a dial still under way to the old address is recognised in socketFor
// and thrown away. Without connect mode the socket is not tied to an address and stays.
void WireGuardBind::SetConnectAddr(AddrPort addr) {
  DatagramConnPtr old;
  {
    std::lock_guard l(mu_);
    if (addr == connectAddr_) return;
    connectAddr_ = addr;
    if (connect_) {
      old = std::move(conn_);
      ++generation_;
    }
  }
  if (old) (void)old->Close();  // the next message dials the new address
}

void WireGuardBind::SetReserved(const AddrPort& endpoint, Reserved bytes) {
  std::lock_guard l(mu_);
  perEndpoint_[endpoint] = bytes;
}

void WireGuardBind::ClearReserved() {
  std::lock_guard l(mu_);
  perEndpoint_.clear();
}

void WireGuardBind::SetReservedOn(bool on) {
  std::lock_guard l(mu_);
  reservedOn_ = on;
}

// The first message starts the writer, which then lives until Close; later ones wake it only if it
// is asleep. Clearing idle_ under the lock gives one wake-up per sleep, however many messages
// arrive before the writer runs.
void WireGuardBind::Send(std::vector<uint8_t> message, const AddrPort& to) {
  bool start = false, wake = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // The queue holds at most 4096 messages. When it is full the oldest is dropped, so a stalled
    // socket costs old datagrams and not unbounded memory.
    if (queue_.size() >= 4096) queue_.pop_front();
    queue_.push_back({std::move(message), to});
    if (!writing_) {
      writing_ = true;
      start = true;
    } else if (idle_) {
      idle_ = false;
      wake = true;
    }
  }
  if (start) SpawnOn(strand_, writer(), "wireguard bind writer");
  else if (wake) wake_.Release();
}

// Returns the current socket or dials one, and sets sendTo to the address the caller must write
// to. The lock cannot be held across the dial, so the generation is noted before it and compared
// after it.
awaitable<Result<DatagramConnPtr>> WireGuardBind::socketFor(const AddrPort& to, AddrPort& sendTo) {
  AddrPort remote;
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    sendTo = connect_ ? connectAddr_ : to;
    if (conn_) co_return conn_;
    remote = sendTo;
    gen = generation_;
  }
  if (!remote.IsValid()) co_return Result<DatagramConnPtr>(errorf("no endpoint"));
  auto c = co_await dialer_->ListenPacket(ctx_, "udp", "", remote);
  if (!c) co_return Result<DatagramConnPtr>(wrapf(c.error(), "connect to server: {}", c.error()));
  DatagramConnPtr conn = *c;
  // A plain UDP socket is moved to the binding's lane so that its completions resume the tasks
  // there. If it is another kind of connection, or the move fails, the dialled one is used.
  if (auto* plain = dynamic_cast<net::socket::UdpConn*>(conn.get())) {
    if (auto moved = plain->MoveTo(*lane_); moved.ok()) conn = *moved;
  }
  bool keep = false;
  {
    std::lock_guard l(mu_);
    // The new socket is kept only if nothing changed during the dial: not closed, the same
    // generation, no other socket installed. Otherwise it is closed here, since no one else knows
    // of it.
    if (!closed_ && gen == generation_ && !conn_) {
      conn_ = conn;
      keep = true;
    }
  }
  if (!keep) {
    (void)conn->Close();
    co_return Result<DatagramConnPtr>(errorf("connect to server: endpoint changed"));
  }
  // In connect mode the reader is told the remote address and reports it as the source of every
  // datagram; otherwise the invalid AddrPort makes it use each datagram's own source.
  SpawnOn(strand_, reader(conn, connect_ ? remote : AddrPort{}, gen), "wireguard bind reader");
  co_return conn;
}

awaitable<void> WireGuardBind::writer() {
  auto self = shared_from_this();
  std::vector<Out> batch;
  std::vector<uint8_t> scratch;
  std::vector<size_t> lens;
  for (;;) {
    bool sleep = false;
    batch.clear();
    {
      std::lock_guard l(mu_);
      if (closed_) co_return;
      // idle_ is set under the same lock that found the queue empty, so a Send right after it sees
      // the flag. If its release comes before the Acquire below, the semaphore keeps the permit
      // and the writer does not sleep through it.
      if (queue_.empty()) sleep = idle_ = true;
    }
    // One writer for the binding's life: it sleeps while there is nothing.
    if (sleep) {
      Status woke = co_await wake_.Acquire();
      if (!woke.ok()) co_return;
      continue;
    }
    // What is queued for one destination goes out together, in one
    // system call (segmented by the kernel where the sizes are equal).
    AddrPort dst;
    {
      std::lock_guard l(mu_);
      // Close may have emptied the queue since the check above; the next turn of the loop then
      // ends the task.
      if (closed_ || queue_.empty()) continue;
      dst = connect_ ? connectAddr_ : queue_.front().to;
      while (!queue_.empty() && batch.size() < kSendBatch) {
        Out& front = queue_.front();
        // A batch ends at the first message for another destination, which keeps the queue's
        // order: A, A, B, A goes out as three batches, A A, then B, then A. In connect mode the
        // destination is the same for the whole queue, so only the batch limit of 64 ends it.
        if ((connect_ ? connectAddr_ : front.to) != dst) break;
        // Bytes 1 to 3 exist only in a message of at least 4 bytes. The reserved bytes are looked
        // up by the address really sent to, then by the one the engine named, and fall back to the
        // default; the first two can differ in connect mode.
        if (reservedOn_ && front.message.size() > 3) {
          Reserved r = reserved_;
          if (auto it = perEndpoint_.find(dst); it != perEndpoint_.end()) r = it->second;
          else if (auto it2 = perEndpoint_.find(front.to); it2 != perEndpoint_.end()) r = it2->second;
          std::memcpy(front.message.data() + 1, r.data(), 3);
        }
        batch.push_back(std::move(front));
        queue_.pop_front();
      }
    }
    AddrPort sendTo;
    auto conn = co_await socketFor(batch.front().to, sendTo);
    // The batch was already taken from the queue and is not put back, so a failed dial loses it.
    // Failures caused by Close are not reported.
    if (!conn) {
      bool closed;
      {
        std::lock_guard l(mu_);
        closed = closed_;
      }
      if (!closed && onError_) onError_(conn.error());
      continue;
    }
    auto to = std::make_shared<UdpAddr>(sendTo.addr, sendTo.port);
    Result<size_t> w = size_t(0);
    if (batch.size() == 1) {
      w = co_await (*conn)->WriteTo(batch.front().message, to);
    } else {
      // WriteBatch takes one contiguous buffer and the length of each message in it: messages of
      // 100, 100 and 40 bytes give 240 bytes and the lengths 100, 100, 40.
      scratch.clear();
      lens.clear();
      for (const auto& o : batch) {
        scratch.insert(scratch.end(), o.message.begin(), o.message.end());
        lens.push_back(o.message.size());
      }
      w = co_await (*conn)->WriteBatch(scratch.data(), lens, to);
    }
    if (!w) {
      std::lock_guard l(mu_);
      // The socket is dropped only if it is still the current one, as it may have been replaced
      // during the write. The next batch then dials again, and the new generation keeps the old
      // reader from reporting its end.
      if (conn_ == *conn) {
        conn_.reset();
        ++generation_;
      }
    }
  }
}

awaitable<void> WireGuardBind::reader(DatagramConnPtr conn, AddrPort fixedFrom, uint64_t generation) {
  auto self = shared_from_this();
  // Whatever has arrived is taken in one system call. The blocks are left
  // uninitialised: a datagram touches only the pages it fills.
  constexpr size_t kSlot = 65535;
  std::unique_ptr<uint8_t[]> blocks(new uint8_t[kSlot * kReadBatch]);
  std::vector<DatagramSlot> slots(kReadBatch);
  // Each slot gets its own 65535-byte stretch of the block, enough for any UDP datagram; slot 2,
  // for example, starts at byte 131070.
  for (size_t i = 0; i < kReadBatch; ++i) slots[i].buf = {blocks.get() + i * kSlot, kSlot};
  for (;;) {
    auto r = co_await conn->ReadBatch(slots);
    if (!r) {
      bool report;
      {
        std::lock_guard l(mu_);
        // An error is worth reporting only from the reader of the current socket. After Close or
        // an address change the generation or closed_ differs, and the failed read is just the
        // expected end of this task.
        report = !closed_ && generation == generation_;
        if (conn_ == conn) {
          conn_.reset();
          ++generation_;
        }
      }
      (void)conn->Close();
      if (report && onError_) onError_(wrapf(r.error(), "read packet: {}", r.error()));
      co_return;
    }
    // The receiver is copied and then called without the lock, because the engine may answer a
    // message through Send, which takes the same mutex.
    Receiver rcv;
    bool zero;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return;
      rcv = receiver_;
      zero = reservedOn_;
    }
    for (size_t i = 0; i < *r; ++i) {
      auto& slot = slots[i];
      // An IPv4 source that arrives as an IPv4-mapped IPv6 address is unmapped, matching the form
      // resolve gives to endpoints.
      AddrPort src = fixedFrom.IsValid() ? fixedFrom : AddrPort{slot.from.addr.Unmap(), slot.from.port};
      // WireGuard defines these three bytes of the header as zero, so a server's reserved bytes
      // must be cleared before the engine parses the message.
      if (zero && slot.n > 3) std::memset(slot.buf.data() + 1, 0, 3);
      // The span points into a slot that the next ReadBatch overwrites, so the receiver must
      // finish with it or copy it before returning.
      if (rcv) rcv({slot.buf.data(), slot.n}, src);
    }
  }
}

// Repeated calls do nothing. closed_ is set first, so that whatever the following steps wake sees
// it: the cancel is for a dial under way, the release for a sleeping writer, and closing the
// socket for the reader.
void WireGuardBind::Close() {
  DatagramConnPtr c;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    c = std::move(conn_);
    queue_.clear();
    receiver_ = nullptr;
  }
  if (cancel_) cancel_(Error());
  wake_.Release();
  if (c) (void)c->Close();
}

// ---- the adapter ----

WireGuard::WireGuard(BaseOption base, WireGuardOption option) : Base(std::move(base)), option_(std::move(option)) {}

WireGuard::~WireGuard() { (void)Close(); }

// A literal address is used without a lookup; a name is resolved with the adapter's IP version
// preference. Both results are unmapped, so that comparing them with serverAddrMap_ is not upset
// by two spellings of one IPv4 address.
awaitable<Result<AddrPort>> WireGuard::resolve(ContextPtr ctx, const std::string& server, int port) {
  if (auto ip = IpAddr::Parse(server); ip.ok()) co_return AddrPort{ip->Unmap(), static_cast<uint16_t>(port)};
  auto a = co_await resolveUDPAddr(std::move(ctx), "udp", joinHostPort(server, port), prefer);
  if (!a) co_return Result<AddrPort>(a.error());
  co_return AddrPort{(*a)->Ip().Unmap(), (*a)->Port()};
}

// Writes the engine's key=value lines. The full form has the private key, then each peer;
// public_key opens a peer's section, so the lines after it belong to that peer. With updateOnly it
// holds just the peers whose address changed, marked update_only. It also updates serverAddrMap_
// and the binding, so calls must not overlap: init0 holds a mutex and updateServerAddr a busy
// flag.
awaitable<Result<std::string>> WireGuard::genIpcConf(ContextPtr ctx, bool updateOnly) {
  std::string s;
  auto line = [&s](std::string_view key, std::string_view value) {
    s.append(key);
    s.push_back('=');
    s.append(value);
    s.push_back('\n');
  };
  if (!updateOnly) {
    line("private_key", option_.PrivateKey);
    if (const auto& a = option_.AmneziaWG) {
      auto num = [&](std::string_view k, int64_t v) {
        if (v != 0) line(k, std::to_string(v));
      };
      auto text = [&](std::string_view k, const std::string& v) {
        if (!v.empty()) line(k, v);
      };
      num("jc", a->JC);
      num("jmin", a->JMin);
      num("jmax", a->JMax);
      num("s1", a->S1);
      num("s2", a->S2);
      num("s3", a->S3);
      num("s4", a->S4);
      text("h1", a->H1);
      text("h2", a->H2);
      text("h3", a->H3);
      text("h4", a->H4);
      text("i1", a->I1);
      text("i2", a->I2);
      text("i3", a->I3);
      text("i4", a->I4);
      text("i5", a->I5);
      text("j1", a->J1);
      text("j2", a->J2);
      text("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  // With a peers list, one peer that cannot be resolved fails the whole text, and peers handled
  // before it have already changed the map and the binding.
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      auto ep = co_await resolve(ctx, peer.Server, peer.Port);
      if (!ep) co_return Result<std::string>(wrapf(ep.error(), "resolve endpoint domain for peer {}: {}", i, ep.error()));
      std::string key = endpointKey(peer.Server, peer.Port);
      auto it = serverAddrMap_.find(key);
      if (it != serverAddrMap_.end() && it->second == *ep) {
        if (updateOnly) continue;
      } else {
        serverAddrMap_[key] = *ep;
      }
      // With one peer the binding is in connect mode and sends to its own address, so it must
      // follow the peer's new endpoint.
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*ep);
      line("public_key", peer.PublicKey);
      if (updateOnly) line("update_only", "true");
      line("endpoint", ep->String());
      // Reserved bytes are filed under the resolved endpoint, so this has to happen on an update
      // too; under a new address the old entry would no longer be found.
      if (peer.Reserved.size() == 3) bind_->SetReserved(*ep, {peer.Reserved[0], peer.Reserved[1], peer.Reserved[2]});
      if (updateOnly) continue;
      if (!peer.PreSharedKey.empty()) line("preshared_key", peer.PreSharedKey);
      for (const auto& a : peer.AllowedIPs) line("allowed_ip", a);
      if (option_.PersistentKeepalive != 0)
        line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
    }
    co_return s;
  }
  auto ep = co_await resolve(ctx, connectServer_, connectPort_);
  if (!ep) co_return Result<std::string>(wrapf(ep.error(), "resolve endpoint domain: {}", ep.error()));
  std::string key = endpointKey(connectServer_, connectPort_);
  auto it = serverAddrMap_.find(key);
  // An unchanged address yields an empty text, which the caller still counts as a successful
  // refresh.
  if (it != serverAddrMap_.end() && it->second == *ep && updateOnly) co_return std::string();
  serverAddrMap_[key] = *ep;
  bind_->SetConnectAddr(*ep);
  line("public_key", option_.Peer.PublicKey);
  if (updateOnly) line("update_only", "true");
  line("endpoint", ep->String());
  if (updateOnly) co_return s;
  if (!option_.Peer.PreSharedKey.empty()) line("preshared_key", option_.Peer.PreSharedKey);
  // The single-peer form sends everything to its peer, but only for address families the tunnel
  // has a local address in: with ip set and ipv6 empty, just the IPv4 default route is written.
  bool has4 = false, has6 = false;
  for (const auto& p : localPrefixes_) (p.Addr().Unmap().Is4() ? has4 : has6) = true;
  if (has4) line("allowed_ip", "0.0.0.0/0");
  if (has6) line("allowed_ip", "::/0");
  if (option_.PersistentKeepalive != 0)
    line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
  co_return s;
}

void WireGuard::startTicks() {
  // The engine's timers, a few times a second until Close.
  ticking_ = std::make_shared<std::atomic<bool>>(true);
  // A chain of one-shot alarms: each posts a task that ticks and then sets the next alarm, so
  // ticks never overlap. The flag is checked again inside the task, as Close may come between the
  // alarm and the task. The weak pointer keeps a pending alarm from holding the engine alive.
  struct Ticker {
    static void arm(std::weak_ptr<wg::Device> dev, std::shared_ptr<std::atomic<bool>> on) {
      runtime::SetAlarm(Clock::now() + kTickEvery, [dev, on] {
        if (!on->load()) return;
        auto d = dev.lock();
        if (!d) return;
        runtime::Post([dev, on, d] {
          if (!on->load()) return;
          d->Tick();
          arm(dev, on);
        });
      });
    }
  };
  Ticker::arm(device_, ticking_);
}

awaitable<Error> WireGuard::init0(ContextPtr ctx) {
  if (initOk_.load()) co_return Error();
  auto guard = co_await initMutex_.Lock();
  // Several first dials may have waited for the mutex; those after the first find the work done,
  // or the lasting error below.
  if (initOk_.load()) co_return Error();
  if (initErr_) co_return initErr_;
  // An earlier attempt may have resolved peer 0 and failed on peer 1, so what it left behind is
  // cleared first.
  bind_->ClearReserved();
  serverAddrMap_.clear();
  auto conf = co_await genIpcConf(ctx, false);
  if (!conf) co_return conf.error();  // a failed resolution is retried by the next dial
  // Unlike a failed lookup, a configuration the engine rejects would be rejected again, so the
  // error is kept and returned to every later dial.
  if (Error e = device_->IpcSet(*conf)) {
    initErr_ = wrapf(e, "setup wireguard: {}", e);
    co_return initErr_;
  }
  serverAddrTime_.store(nowNanos());
  if (Error e = tunDevice_->Start()) {
    initErr_ = e;
    co_return initErr_;
  }
  device_->Up();
  startTicks();
  // Set last, because other dials skip the mutex as soon as they see it and go straight to the
  // stack.
  initOk_.store(true);
  co_return Error();
}

// Runs as part of a dial, with no timer of its own, so an idle tunnel does not refresh. Failures
// are logged and the dial goes on with the endpoints the engine has.
awaitable<void> WireGuard::updateServerAddr(ContextPtr ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  int64_t elapsed = nowNanos() - serverAddrTime_.load();
  // The interval is in seconds and is widened before the multiplication, since even 3 seconds in
  // nanoseconds exceeds 32 bits. A value of 300 means a refresh on the first dial after
  // 300000000000 ns.
  if (elapsed <= int64_t(option_.RefreshServerIPInterval) * 1000000000) co_return;
  // One dial refreshes at a time; others continue at once without waiting. The guard below clears
  // the flag on each way out, early returns included.
  if (serverAddrBusy_.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>& f;
    ~Release() { f.store(false); }
  } release{serverAddrBusy_};
  auto conf = co_await genIpcConf(ctx, true);
  if (!conf) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", name, conf.error().Message());
    co_return;
  }
  if (Error e = device_->IpcSet(*conf)) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", name, e.Message());
    co_return;
  }
  // The time moves on only after success, so a failed refresh is tried again by the next dial.
  serverAddrTime_.store(nowNanos());
}

awaitable<Error> WireGuard::init(ContextPtr ctx) {
  Error e = co_await init0(ctx);
  if (!e) co_await updateServerAddr(ctx);
  co_return e;
}

awaitable<Result<ConnPtr>> WireGuard::DialContext(ContextPtr ctx, const Metadata& metadata) {
  if (Error e = co_await init(ctx)) co_return Result<ConnPtr>(e);
  StreamConnPtr c;
  // A destination still given by name, or an adapter with its own resolver, goes through a dialer
  // that resolves first and then connects on the tunnel's stack. The adapter's own resolver wins
  // over the main one. A resolved address without such a resolver is dialled on the stack
  // directly.
  if (!metadata.Resolved() || resolver_) {
    std::weak_ptr<netstack::Device> dev = tunDevice_;
    auto net = dialer::NewNetDialerFunc([dev](ContextPtr ctx, std::string network, std::string address) {
      return dialOnStackDevice(dev, std::move(ctx), std::move(network), std::move(address));
    });
    dialer::Options opts = DialOptions();
    dialer::ResolverPtr r = resolver_ ? dialer::ResolverPtr(resolver_) : mainResolver();
    opts.push_back(dialer::WithResolver(r));
    opts.push_back(dialer::WithNetDialer(net));
    auto d = dialer::NewDialer(std::move(opts));
    auto got = co_await d->DialContext(ctx, "tcp", metadata.RemoteAddress());
    if (!got) co_return Result<ConnPtr>(got.error());
    c = *got;
  } else {
    const AddrPort target = metadata.AddrPort();
    auto got = co_await tunDevice_->DialTcp(ctx, target);
    if (!got) co_return Result<ConnPtr>(got.error());
    c = *got;
  }
  if (!c) co_return Result<ConnPtr>(errorf("conn is nil"));
  co_return ConnPtr(NewConn(std::move(c), *this));
}

awaitable<Status> WireGuard::ResolveUDP(ContextPtr ctx, Metadata& metadata) const {
  co_return co_await resolveUDPOnTunnel(std::move(ctx), metadata, prefer, resolver_);
}

awaitable<Result<PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  if (Error e = co_await init(ctx)) co_return Result<PacketConnPtr>(e);
  // The caller's metadata is const, while ResolveUDP fills in the destination address, so a copy
  // is resolved. The stack needs a real address to open the UDP side.
  Metadata m = metadata;
  if (Status s = co_await ResolveUDP(ctx, m); !s.ok()) co_return Result<PacketConnPtr>(s.error());
  auto pc = tunDevice_->ListenUdp(m.DstIP.Unmap());
  if (!pc) co_return Result<PacketConnPtr>(pc.error());
  if (!*pc) co_return Result<PacketConnPtr>(errorf("packetConn is nil"));
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  co_return PacketConnPtr(newPacketConn(*pc, self));
}

::krav::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Also called by the destructor, including for an adapter that NewWireGuard gave up on halfway,
// hence the null checks. The ticks are stopped first, so that no new one is started on an engine
// being closed.
Error WireGuard::Close() {
  if (ticking_) ticking_->store(false);
  if (device_) device_->Close();
  if (bind_) bind_->Close();
  if (tunDevice_) tunDevice_->Close();
  return {};
}

// Builds everything without touching the network. An error on the way drops the half-built
// adapter, whose destructor closes what exists.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option, std::string providerName) {
  // 1. The base and its dialer.
  BaseOption base;
  base.Name = option.Name;
  base.Addr = joinHostPort(option.Peer.Server, option.Peer.Port);
  base.Type = AdapterType::WireGuard;
  base.ProviderName = std::move(providerName);
  base.UDP = option.UDP;
  base.Interface = option.Basic.Interface;
  base.RoutingMark = option.Basic.RoutingMark;
  base.Prefer = option.Basic.IPVersion;
  auto w = std::make_shared<WireGuard>(std::move(base), option);
  w->SetDialer(option.Basic.NewDialer(w->DialOptions()));
  // 2. The binding's dials slow down after repeated failures.
  auto slow = component::proxydialer::NewSlowDownDialer(w->GetDialer(), component::slowdown::New());
  // 3.
  if (option.Peer.Reserved.size() != 0 && option.Peer.Reserved.size() != 3)
    return errorf("invalid reserved value, required 3 bytes, got {}", option.Peer.Reserved.size());
  // 4. The connect address.
  if (option.Peers.size() == 1) {
    w->connectServer_ = option.Peers[0].Server;
    w->connectPort_ = option.Peers[0].Port;
  } else if (option.Peers.empty()) {
    w->connectServer_ = option.Peer.Server;
    w->connectPort_ = option.Peer.Port;
  }
  AddrPort connectAddr;
  // A literal server address is known now. A name leaves connectAddr invalid until genIpcConf sets
  // it in the first init; until then socketFor answers "no endpoint".
  if (auto ip = IpAddr::Parse(w->connectServer_); ip.ok())
    connectAddr = AddrPort{ip->Unmap(), static_cast<uint16_t>(w->connectPort_)};
  // 5. The binding.
  WireGuardBind::Reserved reserved{};
  if (option.Peer.Reserved.size() == 3)
    reserved = {option.Peer.Reserved[0], option.Peer.Reserved[1], option.Peer.Reserved[2]};
  std::string adapterName = option.Name;
  auto onError = [adapterName](const Error& e) {
    if (routineClose(e)) log::Debugln("[WG]({}) connection closed: {}", adapterName, e.Message());
    else log::Errorln("[WG]({}) {}", adapterName, e.Message());
  };
  // Connect mode is for at most one peer; with several, one socket has to serve different
  // endpoints. The choice is fixed for the binding's life.
  w->bind_ = std::make_shared<WireGuardBind>(onError, slow, option.Peers.size() <= 1, connectAddr, reserved, true);
  // 6.
  auto prefixes = option.Prefixes();
  if (!prefixes) return prefixes.error();
  w->localPrefixes_ = *prefixes;
  // 7, 8. Keys in hexadecimal.
  auto priv = base64ToHex(option.PrivateKey);
  if (!priv) return wrapf(priv.error(), "decode private key: {}", priv.error());
  // Only the adapter's own copy of the options gets the hexadecimal keys, which genIpcConf writes
  // out unchanged; the caller's option keeps its base64.
  w->option_.PrivateKey = *priv;
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      auto& peer = w->option_.Peers[i];
      auto pub = base64ToHex(peer.PublicKey);
      if (!pub) return wrapf(pub.error(), "decode public key for peer {}: {}", i, pub.error());
      peer.PublicKey = *pub;
      if (!peer.PreSharedKey.empty()) {
        auto psk = base64ToHex(peer.PreSharedKey);
        if (!psk) return wrapf(psk.error(), "decode pre shared key for peer {}: {}", i, psk.error());
        peer.PreSharedKey = *psk;
      }
      if (peer.AllowedIPs.empty()) return errorf("missing allowed_ips for peer {}", i);
      if (peer.Reserved.size() != 0 && peer.Reserved.size() != 3)
        return errorf("invalid reserved value for peer {}, required 3 bytes, got {}", i, peer.Reserved.size());
    }
  } else {
    auto pub = base64ToHex(option.Peer.PublicKey);
    if (!pub) return wrapf(pub.error(), "decode peer public key: {}", pub.error());
    w->option_.Peer.PublicKey = *pub;
    if (!option.Peer.PreSharedKey.empty()) {
      auto psk = base64ToHex(option.Peer.PreSharedKey);
      if (!psk) return wrapf(psk.error(), "decode pre shared key: {}", psk.error());
      w->option_.Peer.PreSharedKey = *psk;
    }
  }
  // 10. The stack device.
  auto dev = netstack::Device::Create(w->localPrefixes_, option.MTU == 0 ? kDefaultMTU : option.MTU);
  if (!dev) return wrapf(dev.error(), "create WireGuard device: {}", dev.error());
  w->tunDevice_ = *dev;
  // 11. The engine.
  if (option.AmneziaWG) {
    w->bind_->SetReservedOn(false);
    return errorf("amnezia-wg-option: the AmneziaWG engine is not part of this build");
  }
  // The engine, the binding and the stack call each other, so each callback holds a weak pointer:
  // strong ones would form cycles that keep the parts alive after the adapter is gone. A callback
  // whose target has gone drops the packet.
  wg::Device::Hooks hooks;
  std::weak_ptr<WireGuardBind> weakBind = w->bind_;
  std::weak_ptr<netstack::Device> weakDev = w->tunDevice_;
  hooks.send = [weakBind](std::vector<uint8_t> m, const AddrPort& to) {
    if (auto b = weakBind.lock()) b->Send(std::move(m), to);
  };
  hooks.deliver = [weakDev](std::span<const uint8_t> p) {
    if (auto d = weakDev.lock()) d->Input(p);
  };
  hooks.verbose = [adapterName](const std::string& l) { log::Debugln("[WG]({}) {}", adapterName, l); };
  hooks.error = [adapterName](const std::string& l) { log::Errorln("[WG]({}) {}", adapterName, l); };
  w->device_ = std::make_shared<wg::Device>(std::move(hooks));
  std::weak_ptr<wg::Device> weakEngine = w->device_;
  w->tunDevice_->SetOutput([weakEngine](std::span<const uint8_t> p) {
    if (auto e = weakEngine.lock()) e->Write(p);
  });
  w->bind_->SetReceiver([weakEngine](std::span<const uint8_t> m, const AddrPort& from) {
    if (auto e = weakEngine.lock()) e->Receive(m, from);
  });
  // 12. The adapter's own resolver, reached through the tunnel.
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    auto servers = dns::ParseNameServers(option.Dns);
    if (!servers) return servers.error();
    // The name servers are reached through this adapter, so a query becomes a dial here and brings
    // the tunnel up if needed.
    for (auto& s : *servers) s.ProxyAdapter = w;
    dns::Config cfg;
    cfg.NameServer = std::move(*servers);
    // IPv6 answers are of use only when the tunnel has an IPv6 address of its own, so they are
    // enabled by the first such prefix.
    for (const auto& p : w->localPrefixes_)
      if (!p.Addr().Unmap().Is4()) cfg.IPv6 = true;
    w->resolver_ = dns::NewResolver(std::move(cfg));
  }
  return w;
}

}  // namespace krav::adapter::outbound
