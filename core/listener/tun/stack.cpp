#include "listener/tun/stack.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/alarm.hpp"
#include "common/async.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "component/iface/iface.hpp"
#include "listener/tun/ack_merge.hpp"
#include "listener/tun/device.hpp"
#include "listener/tun/flow_queue.hpp"
#include "listener/tun/flow_table.hpp"
#include "listener/tun/handler.hpp"
#include "listener/tun/lwip_stack.hpp"
#include "listener/tun/offload.hpp"
#include "listener/tun/packet.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace krav::listener::tun {

namespace {

// The stack's own pair of addresses in one family: the listening address
// (the adapter's) and the address its peers seem to come from.
struct Family {
  IpAddr listen;
  IpAddr peer;
  uint16_t port = 0;
  uint16_t udpPort = 0;  // lwIP's UDP port
  StreamListenerPtr listener;
  // The adapter's own DNS address: traffic to it stays in the kernel and
  // never enters the device, so it is served by sockets of its own.
  DatagramConnPtr dnsUDP;
  StreamListenerPtr dnsTCP;
  bool Valid() const { return listener != nullptr; }
};

IpAddr nextAddr(const IpAddr& a) {
  auto b = a.As16();
  for (int i = 15; i >= 0; --i)
    if (++b[static_cast<size_t>(i)] != 0) break;
  IpAddr n = IpAddr::V6(b);
  return a.Is4() ? n.Unmap() : n;
}

constexpr int kMaxPings = 16;
// Reads per wake-up of the reader.
constexpr int kReadBatch = 64;
// What the UDP flows of one stack may hold beyond their own shares.
constexpr size_t kUdpQueueBudget = 64 << 20;

class UdpFlow;

// Set on the reader's thread during one batch of reads: the flows whose
// queue it made non-empty there, woken once the batch is done. Their
// readers run on other lanes, and a wake-up per datagram would cost those
// threads a round through their poll each.
thread_local std::vector<std::shared_ptr<UdpFlow>>* tBatchWakes = nullptr;
// Set on the reader's thread during one batch of reads: the kernel's TCP
// packets go out through it, its ACKs thinned (ack_merge.hpp).
thread_local AckMerger* tBatchAcks = nullptr;

}  // namespace

struct Stack::State {
  // The device's descriptor, owned by stream; -1 once closing began, so no
  // write reaches a number the system may have given to another file.
  mutable std::shared_mutex fdMu;
  int fd = -1;
  // Every read and write carries a virtio-net header (offload.hpp).
  bool vnet = false;
  // The device also takes UDP super-packets: the system stack's replies
  // go joined.
  bool udpOffload = false;
  // The reader's lane.
  asio::io_context* readerLane = nullptr;
  // Whether the reader's last batch of reads filled up (flowExecutor).
  std::atomic<bool> readerBehind{false};
  Executor ex;
  std::unique_ptr<asio::posix::stream_descriptor> stream;
  std::shared_ptr<ListenerHandler> handler;
  StackOptions options;
  TcpNat nat;
  Family v4, v6;
  std::atomic<bool> closed{false};
  std::atomic<int> pings{0};
  ContextPtr ctx = Context::Background();
  // The userspace TCP of the "gvisor" stack; none: the kernel's.
  std::shared_ptr<LwipStack> lwip;

  // lwIP carries TCP ("gvisor") / UDP ("gvisor", "mixed").
  bool userTcp = false, userUdp = false;
  // The MSS of each client's SYN by its port until lwIP accepts the flow
  // (bounded: flows never accepted are forgotten in bulk).
  std::mutex mssMu;
  std::unordered_map<uint16_t, uint16_t> synMss;
  void rememberMss(uint16_t port, uint16_t mss) {
    std::lock_guard l(mssMu);
    if (synMss.size() >= 4096) synMss.clear();
    synMss[port] = mss;
  }
  // The largest segment lwIP may send on the flow: the client's MSS
  // within the adapter's MTU; 0 when unknown.
  uint16_t takeMss(uint16_t port, bool v4) {
    uint16_t mss = 0;
    {
      std::lock_guard l(mssMu);
      auto it = synMss.find(port);
      if (it == synMss.end()) return 0;
      mss = it->second;
      synMss.erase(it);
    }
    const uint32_t headers = v4 ? 40 : 60;
    if (options.MTU <= headers) return 0;
    return static_cast<uint16_t>(std::min<uint32_t>(mss, options.MTU - headers));
  }
  // The UDP rewrite's ports: one per (client, destination) pair, also for
  // the sources of replies; bounded, idle entries dropped.
  TcpNat udpNat;
  // UDP flows by their key: (client, destination), or (client, none) with
  // endpoint-independent mapping (one flow for all of a client's
  // destinations). A flow ends when idle for the UDP time-out. Looked up
  // without a lock (flow_table.hpp).
  FlowTable<UdpFlow> flows;
  std::shared_ptr<FlowQueue::Budget> udpBudget = std::make_shared<FlowQueue::Budget>(kUdpQueueBudget);
  // Hijacked destinations keep flows of their own: their flows end after
  // their silence and never carry other datagrams.
  TcpNat::Flow FlowKey(const AddrPort& client, const AddrPort& destination) const {
    if (options.EndpointIndependentNat && !handler->ShouldHijackDns(destination)) return {client, AddrPort{}};
    return {client, destination};
  }

  static TcpNat::Limits udpLimits(const StackOptions& o) {
    TcpNat::Limits l = o.Nat;
    l.pendingIdle = l.activeIdle = o.UDPTimeout;
    l.evictOldest = true;
    return l;
  }
  // lwIP's TCP segments joined into super-packets on their way to the
  // device (with offloads); flushed by the next segment that cannot join,
  // at the end of the reader's batch that added to them, or by a task
  // posted when one is held (on the writing connection's executor).
  std::mutex outMu;
  // Their checksums are partial: lwIP leaves TCP's sums to the kernel
  // whenever the device has offloads.
  SegmentCoalescer out{[this](std::span<const uint8_t> packet, const VnetHeader* h) { Write(packet, h); }, true};
  bool flushPosted = false;  // under outMu
  bool readerHolds = false;  // the reader's batch added to what is held (outMu)

  explicit State(const StackOptions& o) : options(o), nat(o.Nat), udpNat(udpLimits(o)) {}

  // One packet into the kernel, with its offload header when it has one
  // (else a plain one); a full queue drops it.
  void Write(std::span<const uint8_t> packet, const VnetHeader* offload = nullptr) const {
    Write(packet, {}, offload);
  }
  // The same for a packet in two pieces.
  void Write(std::span<const uint8_t> head, std::span<const uint8_t> rest, const VnetHeader* offload = nullptr) const {
    uint8_t header[kVnetHeaderSize] = {};
    if (offload) WriteVnetHeader(*offload, header);
    iovec iov[3] = {{header, sizeof(header)},
                    {const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(rest.data()), rest.size()}};
    const int n = rest.empty() ? 2 : 3;
    std::shared_lock lock(fdMu);
    if (fd >= 0) (void)!::writev(fd, vnet ? iov : iov + 1, vnet ? n : n - 1);
  }
  Family& family(const IpAddr& a) { return a.Is4() ? v4 : v6; }
};

namespace {

using StatePtr = std::shared_ptr<Stack::State>;

// One UDP flow (client end, destination): a packet connection served by a
// task of its own on a lane other than the reader's, fed by the reader
// (system stack) or by lwIP's socket. Replies are
// built here and written into the device on every stack (joined where the
// device takes USO). Once closed (idle, or the stack closed) replies fail.
class UdpFlow final : public sing::PacketConn, public std::enable_shared_from_this<UdpFlow> {
 public:
  // ends: the client and the destination (none with endpoint-independent
  // mapping: each datagram then carries its own).
  UdpFlow(std::weak_ptr<Stack::State> s, std::shared_ptr<FlowQueue::Budget> budget, TcpNat::Flow ends,
          TcpNat::Clock::time_point now)
      : s_(std::move(s)), ends_(std::move(ends)), active_(now.time_since_epoch().count()), queue_(std::move(budget)) {}
  ~UdpFlow() override { runtime::CancelAlarm(alarm_); }

  const TcpNat::Flow& Ends() const { return ends_; }
  void Touch(TcpNat::Clock::time_point now) { active_.store(now.time_since_epoch().count()); }
  bool IdleSince(TcpNat::Clock::time_point limit) const {
    return active_.load() < limit.time_since_epoch().count();
  }
  bool ActiveBefore(const UdpFlow& other) const { return active_.load() < other.active_.load(); }
  bool Closed() const { return queue_.Closed(); }
  // A datagram of the client; beyond the queue's bound it is dropped, as a
  // full socket buffer would (flow_queue.hpp).
  // Only the push onto an empty queue wakes the reader: it reads on while
  // the queue holds datagrams, so a permit per datagram would only send it
  // round the loop once for each after a burst.
  void Push(std::vector<uint8_t> payload, const AddrPort& destination) {
    bool wasEmpty = false;
    if (!queue_.Push(std::move(payload), destination, &wasEmpty) || !wasEmpty) return;
    if (tBatchWakes) tBatchWakes->push_back(shared_from_this());
    else readable_.Release();
  }
  void Wake() { readable_.Release(); }

  awaitable<Result<Datagram>> ReadPacket() override {
    // The tunnel sends what it reads on this lane, from a queue of its own
    // of 128 (a full one drops): after a run of reads that did not wait,
    // its sending gets its turn. The run is longer than the reader's batch
    // (kReadBatch), so that a flow on the reader's lane, which gets a turn
    // per batch, keeps up with it.
    if (++readsInARow_ >= kReadsBeforeYield) {
      readsInARow_ = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    for (;;) {
      if (auto d = queue_.Pop()) co_return Datagram{std::move(d->payload), d->destination};
      readsInARow_ = 0;
      if (queue_.Closed()) co_return Result<Datagram>(ErrClosed());
      {
        std::lock_guard l(mu_);
        if (deadline_ != TimePoint{} && Clock::now() >= deadline_) co_return Result<Datagram>(ErrTimeout());
      }
      Status woke = co_await readable_.Acquire();
      if (!woke.ok()) co_return Result<Datagram>(woke.error());
    }
  }
  void SetReadDeadline(TimePoint t) override {
    runtime::AlarmId old;
    {
      std::lock_guard l(mu_);
      deadline_ = t;
      old = std::exchange(alarm_, 0);
    }
    runtime::CancelAlarm(old);
    if (t == TimePoint{}) return;
    std::weak_ptr<UdpFlow> weak = weak_from_this();
    auto id = runtime::SetAlarm(t, [weak] {
      if (auto f = weak.lock()) f->readable_.Release();
    });
    std::lock_guard l(mu_);
    if (deadline_ == t && alarm_ == 0) alarm_ = id;
    else runtime::CancelAlarm(id);
  }
  Error Close() override {
    if (queue_.Closed()) return {};
    queue_.Close();
    readable_.Release();
    flushReplies();  // replies already taken still go
    return {};
  }

  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    auto ex = co_await asio::this_coro::executor;
    co_return write(b, from, ex);
  }
  AddrPtr LocalAddr() const override { return std::make_shared<UdpAddr>(ends_.source.addr, ends_.source.port); }

 private:
  Result<size_t> write(std::span<const uint8_t> b, const AddrPort& from, const asio::any_io_executor& ex);
  // Replies of the system stack, joined into super-packets: a run the
  // tunnel writes without waiting goes out as one write, flushed by a task
  // posted on the writer's executor (it runs once the run yields).
  void addReply(const AddrPort& src, std::span<const uint8_t> b, const asio::any_io_executor& ex) {
    std::lock_guard l(replyMu_);
    replies_.Add(src, ends_.source, b);
    if (!replies_.Holding() || replyFlushPosted_) return;
    replyFlushPosted_ = true;
    asio::post(ex, [weak = weak_from_this()] {
      if (auto f = weak.lock()) f->flushReplies();
    });
  }
  void flushReplies() {
    std::lock_guard l(replyMu_);
    replyFlushPosted_ = false;
    replies_.Flush();
  }

  std::weak_ptr<Stack::State> s_;
  const TcpNat::Flow ends_;
  std::atomic<TcpNat::Clock::rep> active_;
  FlowQueue queue_;
  static constexpr unsigned kReadsBeforeYield = 96;
  unsigned readsInARow_ = 0;  // the reader's alone
  mutable std::mutex mu_;  // the deadline's
  TimePoint deadline_{};
  runtime::AlarmId alarm_ = 0;
  AsyncSemaphore readable_{0};
  std::mutex replyMu_;
  bool replyFlushPosted_ = false;  // under replyMu_
  DatagramCoalescer replies_{[this](std::span<const uint8_t> packet, const VnetHeader* h) {
    if (auto s = s_.lock()) s->Write(packet, h);
  }};
};

Result<size_t> UdpFlow::write(std::span<const uint8_t> b, const AddrPort& from, const asio::any_io_executor& ex) {
  auto s = s_.lock();
  if (!s || s->closed.load() || Closed()) return ErrClosed();
  const AddrPort& client = ends_.source;
  AddrPort src = from;
  src.addr = src.addr.Unmap();
  if (client.addr.Is6() && src.addr.Is4()) src.addr = IpAddr::V6(src.addr.As16());
  if (src.addr.Is4() != client.addr.Is4()) return errorf("reply from {} cannot reach {}", from.String(), client.String());
  if (b.size() > 65507) return errorf("datagram too large");
  auto now = TcpNat::Clock::now();
  // A reply keeps the flow alive as a datagram of the client does.
  Touch(now);
  // Every stack's replies are built here: through lwIP a reply would only
  // gain headers that the rewrite then replaces, at two copies, the core
  // lock and a checksum per datagram.
  if (s->udpOffload) addReply(src, b, ex);
  else s->Write(BuildUDP(src, client, b));
  return b.size();
}

// The live flow of a key, made when there is none (or it ended). The
// table is bounded: when full, the flow idle longest ends for the new one.
std::shared_ptr<UdpFlow> flowOf(const StatePtr& s, const TcpNat::Flow& key, TcpNat::Clock::time_point now,
                                bool& made) {
  return s->flows.FindOrMake(
      key, now, s->options.Nat.maxEntries, [&] { return std::make_shared<UdpFlow>(s, s->udpBudget, key, now); },
      made);
}

// offload: the header of a super-packet (or of a partial checksum) that the
// kernel's stack or lwIP takes whole.
void handleTCP(const StatePtr& s, std::span<uint8_t> pkt, const PacketView& v, const VnetHeader* offload = nullptr) {
  Family& f = s->family(v.src);
  if (!f.Valid()) return;
  auto now = TcpNat::Clock::now();
  if (v.src == f.listen && v.srcPort == f.port) {
    // From the listening socket back to a client.
    if (v.dst != f.peer) return;
    auto flow = s->nat.Reverse(v.dstPort, now);
    if (!flow) return;
    RewriteAddrs(pkt, v, flow->destination, flow->source);
  } else {
    auto port = s->nat.Lookup(v.Source(), v.Destination(), now);
    if (!port) return;  // the table is full of live flows
    RewriteAddrs(pkt, v, {f.peer, *port}, {f.listen, f.port});
    if (s->userTcp) {
      // The client's MSS, for lwIP's segments once the flow is accepted.
      if ((v.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn)
        if (auto mss = MssOf(pkt, v)) s->rememberMss(*port, *mss);
      // What the kernel wrote lwIP need not check again; a super-packet's
      // checksum is partial anyway.
      s->lwip->Input(pkt.first(v.length), offload != nullptr);
      return;
    }
  }
  // The rewrite's update holds for a full checksum only; a partial one is
  // the new pseudo header's sum.
  if (offload && offload->NeedsCsum()) RefreshPartialChecksum(pkt, v);
  if (tBatchAcks) tBatchAcks->Write(pkt, v, offload);
  else s->Write(pkt.first(v.length), offload);
}

void flushOut(Stack::State& s) {
  std::lock_guard l(s.outMu);
  s.flushPosted = false;
  s.readerHolds = false;
  s.out.Flush();
}

// At the end of the reader's batch: what its input made lwIP send. A run
// that writers alone hold waits for their own flush.
void flushReaderOut(Stack::State& s) {
  std::lock_guard l(s.outMu);
  if (!s.readerHolds) return;
  s.readerHolds = false;
  s.out.Flush();
}

// What lwIP sends goes the way of the kernel's answers. The packet is
// lwIP's own (it may send it again): its headers are rewritten in a copy,
// its payload is read where it lies.
void lwipOutput(const std::weak_ptr<Stack::State>& weak, std::span<const uint8_t> pkt) {
  auto s = weak.lock();
  if (!s || s->closed.load()) return;
  auto v = ParsePacket(pkt);
  // lwIP's UDP never sends: replies are built by the flows.
  if (!v || v->proto != kProtoTCP) return;
  Family& f = s->family(v->src);
  if (!f.Valid() || v->src != f.listen || v->srcPort != f.port || v->dst != f.peer) return;
  auto flow = s->nat.Reverse(v->dstPort, TcpNat::Clock::now());
  if (!flow) return;
  // IPv4's 60 and TCP's 60 at most (the parser checked both lengths).
  uint8_t headBytes[120];
  std::span<uint8_t> head(headBytes, v->payloadOffset);
  std::memcpy(headBytes, pkt.data(), v->payloadOffset);
  const std::span<const uint8_t> payload = pkt.subspan(v->payloadOffset, v->payloadLength);
  RewriteAddrs(head, *v, flow->destination, flow->source);
  // lwIP's segments are fixed at 1460 bytes; what it receives is not. Its
  // answer to a SYN offers the adapter's own MTU, so the client sends it
  // segments that large (a sixth of the packets on a 9000-byte adapter).
  if (v->tcpFlags & kTcpSyn) {
    const uint32_t mtu = s->options.MTU, headers = v->version == 4 ? 40 : 60;
    if (mtu > headers) (void)RaiseMss(head, *v, static_cast<uint16_t>(std::min<uint32_t>(mtu - headers, 0xffff)));
  }
  if (!s->vnet) return s->Write(head, payload);
  // lwIP left the sum to the kernel (LwipStack's kernelSums): the new
  // pseudo header's.
  RefreshPartialChecksum(head, *v);
  std::lock_guard l(s->outMu);
  s->out.Add(head, payload, *v);
  if (!s->out.Holding()) return;
  // What the reader's input made lwIP send goes at the end of its batch.
  if (tBatchWakes) {
    s->readerHolds = true;
    return;
  }
  if (s->flushPosted) return;
  s->flushPosted = true;
  // A connection's write: once it waits, so that a stream written piece
  // after piece goes in runs as long as the device takes (flushed on the
  // reader's strand, the run would end wherever that thread got to it);
  // anything else (lwIP's timers) on the reader's strand.
  const Executor* writer = netstack::WritingExecutor();
  asio::post(writer ? *writer : s->ex, [weak] {
    if (auto s = weak.lock()) flushOut(*s);
  });
}

// A flow served as a packet connection until it ends.
// first: the destination of its first datagram (the flow's own unless it
// is endpoint-independent).
awaitable<void> serveFlow(StatePtr s, std::shared_ptr<UdpFlow> flow, AddrPort first) {
  sing::ConnMetadata meta{flow->Ends().source, first};
  auto op = s->handler->NewPacketConnection(s->ctx, flow, meta);
  Error err = co_await std::move(op);
  (void)flow->Close();
  if (err && !s->closed.load()) s->handler->NewError(s->ctx, err);
}

// Where a new UDP flow runs: a strand of a lane, on which the tunnel then
// opens, sends and takes the flow's replies on that one thread, without its
// worker queues between. The reader's own lane while the reader keeps up:
// its datagrams are then handed over without waking another thread, and
// taken a whole batch of reads at a time (a third less CPU per GB than a
// flow on another lane). While it falls behind (its last batch of reads
// filled up), new flows go to the other lanes, so that they do not take
// the time the reader needs for the device.
Executor flowExecutor(const Stack::State& s) {
  if (!s.readerBehind.load(std::memory_order_relaxed) || runtime::LaneCount() < 2)
    return asio::make_strand(*s.readerLane);
  asio::io_context* lane = &runtime::NextLane();
  if (lane == s.readerLane) lane = &runtime::NextLane();
  return asio::make_strand(*lane);
}

void handleUDP(const StatePtr& s, std::span<uint8_t> pkt, const PacketView& v) {
  if (component::iface::IsMulticast(v.dst) || v.dst == IpAddr::V4(255, 255, 255, 255)) return;
  if (v.dstPort == 0) return;
  Family& f = s->family(v.src);
  if (s->userUdp && !f.Valid()) return;
  auto now = TcpNat::Clock::now();
  bool made = false;
  auto flow = flowOf(s, s->FlowKey(v.Source(), v.Destination()), now, made);
  if (made) SpawnOn(flowExecutor(*s), serveFlow(s, flow, v.Destination()), "tun udp flow");
  if (s->userUdp) {
    auto port = s->udpNat.Lookup(v.Source(), v.Destination(), now);
    if (!port) return;
    RewriteAddrs(pkt, v, {f.peer, *port}, {f.listen, f.udpPort});
    s->lwip->Input(pkt.first(v.length));
    return;
  }
  // The system stack: the payload joins its flow's queue, and that is all
  // the reader does for it; the flow's own task turns it into the tunnel's
  // packet with what the flow built once.
  flow->Push(std::vector<uint8_t>(pkt.begin() + static_cast<std::ptrdiff_t>(v.payloadOffset),
                                  pkt.begin() + static_cast<std::ptrdiff_t>(v.payloadOffset + v.payloadLength)),
             v.Destination());
}

// A datagram lwIP delivered to the stack's port, from a flow's port.
void lwipReceived(const std::weak_ptr<Stack::State>& weak, uint16_t peerPort, std::vector<uint8_t> payload) {
  auto s = weak.lock();
  if (!s || s->closed.load()) return;
  auto ends = s->udpNat.Peek(peerPort);
  if (!ends) return;
  if (auto flow = s->flows.Peek(s->FlowKey(ends->source, ends->destination)))
    flow->Push(std::move(payload), ends->destination);
}

// One forwarded echo: sent from a raw socket bound as the dialer binds its
// own sockets, the matching reply written back; at most 5 s.
void forwardPing(StatePtr s, std::vector<uint8_t> request, PacketView v) {
  const bool is4 = v.version == 4;
  int fd = ::socket(is4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, is4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
  auto done = [&] {
    if (fd >= 0) ::close(fd);
    s->pings.fetch_sub(1);
  };
  if (fd < 0) {
    log::Warnln("[ICMP] failed to connect to {}", v.dst.String());
    return done();
  }
  auto control = component::dialer::ICMPControl(v.dst);
  if (Error e = control(is4 ? "udp4" : "udp6", AddrPort{v.dst, 0}.String(), fd)) {
    log::Warnln("[ICMP] failed to connect to {}", v.dst.String());
    return done();
  }
  log::Debugln("[ICMP] success connect to {}", v.dst.String());
  std::vector<uint8_t> icmp(request.begin() + static_cast<std::ptrdiff_t>(v.transportOffset),
                            request.begin() + static_cast<std::ptrdiff_t>(v.length));
  icmp[2] = icmp[3] = 0;
  if (is4) {
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, icmp)));
    icmp[2] = static_cast<uint8_t>(c >> 8), icmp[3] = static_cast<uint8_t>(c);
  }
  sockaddr_storage ss{};
  socklen_t sl;
  if (is4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, v.dst.data(), 4);
    sl = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, v.dst.data(), 16);
    sl = sizeof(sockaddr_in6);
  }
  if (::sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0) return done();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<uint8_t> b(65536);
  while (!s->closed.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 500))) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fl = sizeof(from);
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    std::span<const uint8_t> msg(b.data(), static_cast<size_t>(n));
    IpAddr peer;
    if (is4) {
      // Raw IPv4 sockets read the IP header too.
      size_t ihl = static_cast<size_t>(msg[0] & 0x0f) * 4;
      if (msg.size() < ihl + 8) continue;
      msg = msg.subspan(ihl);
      peer = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr), 4);
    } else {
      if (msg.size() < 8) continue;
      peer = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr), 16);
    }
    const uint8_t replyType = is4 ? 0 : 129;
    if (peer != v.dst || msg[0] != replyType || msg[4] != icmp[4] || msg[5] != icmp[5] || msg[6] != icmp[6] ||
        msg[7] != icmp[7])
      continue;
    s->Write(BuildICMPPacket(v.dst, v.src, msg));
    break;
  }
  done();
}

void handleICMP(const StatePtr& s, std::span<const uint8_t> pkt, const PacketView& v) {
  if (!v.IsEchoRequest()) return;
  if (s->handler->AnswerPingLocally(v.src, v.dst)) {
    s->Write(BuildEchoReply(pkt, v));
    return;
  }
  if (s->pings.fetch_add(1) >= kMaxPings) {
    s->pings.fetch_sub(1);
    return;
  }
  std::vector<uint8_t> copy(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(v.length));
  runtime::PostBlocking([s, copy = std::move(copy), v]() mutable { forwardPing(s, std::move(copy), v); });
}

void handlePacket(const StatePtr& s, std::span<uint8_t> pkt) {
  auto v = ParsePacket(pkt);
  if (!v) return;  // malformed or of no interest: dropped
  switch (v->proto) {
    case kProtoTCP: handleTCP(s, pkt, *v); break;
    case kProtoUDP: handleUDP(s, pkt, *v); break;
    default: handleICMP(s, pkt, *v); break;
  }
}

// One read of the device. A super-packet (or one with its checksum left
// to finish) of the kernel's TCP stays whole; everything else is handled
// as the packets it stands for.
void handleRead(const StatePtr& s, std::span<uint8_t> b, std::vector<uint8_t>& scratch) {
  if (!s->vnet) return handlePacket(s, b);
  auto h = ReadVnetHeader(b);
  if (!h) return;
  std::span<uint8_t> pkt = b.subspan(kVnetHeaderSize);
  if (h->Plain()) return handlePacket(s, pkt);
  if (s->userTcp) {
    // lwIP takes a TCP super-packet as one large segment, unsplit.
    auto v = ParsePacket(pkt);
    if (v && PassesWhole(*h, *v) && v->length <= LwipStack::kLargestInput) return handleTCP(s, pkt, *v, &*h);
  }
  if (!s->userTcp || (s->userUdp && !h->Gso())) {
    auto v = ParsePacket(pkt);
    if (v && !s->userTcp && PassesWhole(*h, *v)) return handleTCP(s, pkt, *v, &*h);
    // An IPv4 datagram for lwIP whose checksum the kernel left to us goes
    // without one (0: none), which lwIP then does not sum again either.
    if (v && s->userUdp && v->proto == kProtoUDP && v->version == 4 && h->NeedsCsum() &&
        h->csumStart == v->transportOffset && h->csumOffset == 6) {
      pkt[v->transportOffset + 6] = pkt[v->transportOffset + 7] = 0;
      return handlePacket(s, pkt);
    }
  }
  (void)SplitPacket(pkt, *h, scratch, [&s](std::span<uint8_t> segment) { handlePacket(s, segment); });
}

awaitable<void> readLoop(StatePtr s) {
  // With offloads a read holds up to a whole super-packet.
  std::vector<uint8_t> b(s->vnet ? kVnetHeaderSize + 65535 + 64 : std::max<size_t>(s->options.MTU, 1500) + 64);
  std::vector<uint8_t> scratch;
  std::vector<std::shared_ptr<UdpFlow>> wakes;
  AckMerger acks([&s](std::span<const uint8_t> packet, const VnetHeader* h) { s->Write(packet, h); });
  const int fd = s->stream->native_handle();
  for (;;) {
    auto [ec, n] = co_await s->stream->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (s->closed.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    tBatchWakes = &wakes;
    tBatchAcks = &acks;
    handleRead(s, {b.data(), n}, scratch);
    // Whatever else is queued is read at once (a bounded batch), without a
    // round through the io_context per packet.
    int reads = 0;
    for (; reads < kReadBatch && !s->closed.load(); ++reads) {
      ssize_t m = ::read(fd, b.data(), b.size());
      if (m <= 0) break;
      handleRead(s, {b.data(), static_cast<size_t>(m)}, scratch);
    }
    s->readerBehind.store(reads == kReadBatch, std::memory_order_relaxed);
    tBatchAcks = nullptr;
    acks.Flush();
    tBatchWakes = nullptr;
    for (auto& f : wakes) f->Wake();
    wakes.clear();
    if (s->userTcp && s->vnet) flushReaderOut(*s);
  }
}

// One accepted stream with its original ends; port: its entry in the port
// table (0: none).
awaitable<void> serveConn(StatePtr s, StreamConnPtr conn, uint16_t port, TcpNat::Flow flow) {
  if (port) s->nat.Accepted(port);
  // Named first: g++ 12 mishandles temporaries inside a co_await.
  sing::ConnMetadata meta{flow.source, flow.destination};
  auto op = s->handler->NewConnection(s->ctx, conn, meta);
  Error err = co_await std::move(op);
  conn->Close();
  if (port) s->nat.Ended(port, TcpNat::Clock::now());
  if (err && !sing::ShouldIgnorePacketError(err)) s->handler->NewError(s->ctx, err);
}

awaitable<void> serveConn(StatePtr s, StreamConnPtr conn, uint16_t port, TcpNat::Flow flow);

uint16_t lwipAccepted(const std::weak_ptr<Stack::State>& weak, StreamConnPtr conn, uint16_t peerPort) {
  auto s = weak.lock();
  if (!s || s->closed.load()) {
    runtime::Post([conn] { conn->Close(); });
    return 0;
  }
  auto flow = s->nat.Reverse(peerPort, TcpNat::Clock::now());
  if (!flow) {
    // Closing takes lwIP's lock, which the caller holds: later.
    runtime::Post([conn] { conn->Close(); });
    return 0;
  }
  const uint16_t mss = s->takeMss(peerPort, flow->source.addr.Is4());
  Spawn(serveConn(s, std::move(conn), peerPort, *flow), "tun tcp");
  return mss;
}

// dnsLocal set: the adapter's own DNS listener, whose clients keep their
// own ends; else the stack's listener, whose peers are in the port table.
awaitable<void> acceptLoop(StatePtr s, StreamListenerPtr listener, std::optional<AddrPort> dnsLocal) {
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (s->closed.load()) {
      if (accepted.ok()) (*accepted)->Close();
      co_return;
    }
    if (!accepted.ok()) continue;
    StreamConnPtr conn = std::move(*accepted);
    auto remote = conn->RemoteAddr() ? conn->RemoteAddr()->GetAddrPort() : std::nullopt;
    std::optional<TcpNat::Flow> flow;
    if (remote && dnsLocal) flow = TcpNat::Flow{*remote, *dnsLocal};
    else if (remote) flow = s->nat.Reverse(remote->port, TcpNat::Clock::now());
    if (!flow) {
      conn->Close();
      continue;
    }
    // Served on the lane its socket was accepted to: its relay's steps
    // complete on one thread. Not on the reader's, though: the relay's
    // copies would halve what that thread moves through the device; such a
    // flow runs on the pool, only its readiness comes from the lane.
    auto* tcp = dynamic_cast<net::socket::TcpConn*>(conn.get());
    auto ex = tcp && &tcp->Context() == s->readerLane ? runtime::NewStrand() : net::socket::ConnStrand(conn);
    SpawnOn(ex, serveConn(s, std::move(conn), dnsLocal ? 0 : remote->port, *flow), "tun tcp");
  }
}

// Replies to a client of the adapter's DNS socket.
class SocketWriter final : public sing::PacketWriter {
 public:
  SocketWriter(DatagramConnPtr conn, AddrPtr client) : conn_(std::move(conn)), client_(std::move(client)) {}
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort) override {
    auto op = conn_->WriteTo(b, client_);
    co_return co_await std::move(op);
  }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  DatagramConnPtr conn_;
  AddrPtr client_;
};

awaitable<void> dnsReadLoop(StatePtr s, DatagramConnPtr conn, AddrPort local) {
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto read = co_await conn->ReadFrom(b);
    if (s->closed.load()) co_return;
    if (!read.ok()) continue;
    auto [n, from] = *read;
    auto ap = from ? from->GetAddrPort() : std::nullopt;
    if (!ap) continue;
    std::vector<uint8_t> payload(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    s->handler->NewPacket(s->ctx, *ap, std::move(payload), std::make_shared<SocketWriter>(conn, from),
                          sing::ConnMetadata{*ap, local});
  }
}

// Ends the flows idle for the UDP time-out, and forgets the ended ones.
void sweepFlows(const StatePtr& s, TcpNat::Clock::time_point now) {
  s->udpNat.Sweep(now);
  s->flows.Sweep(now - s->options.UDPTimeout);
}

awaitable<void> sweepLoop(std::weak_ptr<Stack::State> weak, Clock::duration every) {
  for (;;) {
    co_await Sleep(every);
    auto s = weak.lock();
    if (!s || s->closed.load()) co_return;
    auto now = TcpNat::Clock::now();
    s->nat.Sweep(now);
    sweepFlows(s, now);
  }
}

Error openFamily(Family& f, const IpPrefix& prefix) {
  if (!prefix.IsValid()) return {};
  f.listen = prefix.Addr();
  f.peer = nextAddr(f.listen);
  if (!prefix.Contains(f.peer) || f.peer == prefix.Masked().Addr()) f.peer = nextAddr(prefix.Masked().Addr());
  auto l = adapter::inbound::Listen(f.listen.Is4() ? "tcp4" : "tcp6", AddrPort{f.listen, 0}.String());
  if (!l.ok()) return l.error();
  f.listener = std::move(*l);
  // Every peer of this listener is a client on this host behind the
  // device: a pacing congestion control (BBR, some hosts' default) would
  // only cost a timer per super-packet sent to it. Linux gives accepted
  // sockets the listener's choice. Best effort.
  if (auto* tcp = dynamic_cast<net::socket::TcpListener*>(f.listener.get())) {
    static constexpr char kCubic[] = "cubic", kReno[] = "reno";
    if (tcp->SetOption(IPPROTO_TCP, TCP_CONGESTION, kCubic, sizeof kCubic - 1))
      (void)tcp->SetOption(IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
  }
  auto addr = f.listener->Addr() ? f.listener->Addr()->GetAddrPort() : std::nullopt;
  if (!addr) return errorf("no address of the stack's listener");
  f.port = addr->port;
  // Best effort: another server may hold port 53 on every address.
  const std::string dnsAddr = AddrPort{f.listen, 53}.String();
  if (auto u = adapter::inbound::ListenPacket(f.listen.Is4() ? "udp4" : "udp6", dnsAddr); u.ok())
    f.dnsUDP = *u;
  else
    log::Warnln("[TUN] DNS on {} not served: {}", dnsAddr, u.error().Message());
  if (auto t = adapter::inbound::Listen(f.listen.Is4() ? "tcp4" : "tcp6", dnsAddr); t.ok())
    f.dnsTCP = *t;
  else
    log::Warnln("[TUN] DNS on {} not served: {}", dnsAddr, t.error().Message());
  return {};
}

}  // namespace

Result<std::shared_ptr<Stack>> Stack::Start(Device& device, std::shared_ptr<ListenerHandler> handler,
                                            const StackOptions& options, const IpPrefix& inet4,
                                            const IpPrefix& inet6) {
  auto s = std::make_shared<State>(options);
  s->handler = std::move(handler);
  if (Error e = openFamily(s->v4, inet4)) return e;
  if (Error e = openFamily(s->v6, inet6)) {
    for (Family* f : {&s->v4, &s->v6}) {
      if (f->listener) (void)f->listener->Close();
      if (f->dnsUDP) (void)f->dnsUDP->Close();
      if (f->dnsTCP) (void)f->dnsTCP->Close();
    }
    return e;
  }
  s->userTcp = options.Name == "gVisor";
  s->userUdp = options.Name == "gVisor" || options.Name == "Mixed";
  if (s->userTcp || s->userUdp) {
    // One userspace port for both families, the IPv4 listener's (lwIP's
    // ports are its own: the kernel's listener only reserves the number).
    const uint16_t port = s->v4.Valid() ? s->v4.port : s->v6.port;
    if (s->userTcp) s->v4.port = s->v6.port = port;
    s->v4.udpPort = s->v6.udpPort = port;
    std::weak_ptr<State> weak = s;
    LwipStack::Accept accept;
    LwipStack::Receive receive;
    if (s->userTcp)
      accept = [weak](StreamConnPtr conn, uint16_t peer) { return lwipAccepted(weak, std::move(conn), peer); };
    if (s->userUdp)
      receive = [weak](uint16_t peer, std::vector<uint8_t> payload) { lwipReceived(weak, peer, std::move(payload)); };
    auto lwip = LwipStack::Start(
        inet4, inet6, port, [weak](std::span<const uint8_t> pkt) { lwipOutput(weak, pkt); }, std::move(accept),
        std::move(receive), device.Offload());
    if (!lwip.ok()) {
      for (Family* f : {&s->v4, &s->v6}) {
        if (f->listener) (void)f->listener->Close();
        if (f->dnsUDP) (void)f->dnsUDP->Close();
        if (f->dnsTCP) (void)f->dnsTCP->Close();
      }
      return lwip.error();
    }
    s->lwip = *lwip;
  }
  s->vnet = device.Offload();
  s->udpOffload = device.UdpOffload();
  s->fd = device.Release();
  // The reader has a lane of its own: a read's completion runs on the
  // thread that polled it instead of waking one of the pool's.
  s->readerLane = &runtime::NextLane();
  s->ex = asio::make_strand(*s->readerLane);
  s->stream = std::make_unique<asio::posix::stream_descriptor>(s->ex, s->fd);
  SpawnOn(s->ex, readLoop(s), "tun read");
  for (Family* f : {&s->v4, &s->v6}) {
    if (f->listener) Spawn(acceptLoop(s, f->listener, std::nullopt), "tun accept");
    if (f->dnsUDP) Spawn(dnsReadLoop(s, f->dnsUDP, {f->listen, 53}), "tun dns read");
    if (f->dnsTCP) Spawn(acceptLoop(s, f->dnsTCP, AddrPort{f->listen, 53}), "tun dns accept");
  }
  // Often enough that a short UDP time-out is kept to within half of it.
  Clock::duration every = std::chrono::seconds(10);
  if (options.UDPTimeout / 2 < every) every = std::max<Clock::duration>(options.UDPTimeout / 2, std::chrono::milliseconds(100));
  Spawn(sweepLoop(s, every), "tun nat sweep");
  return std::shared_ptr<Stack>(new Stack(std::move(s)));
}

Stack::~Stack() { (void)Close(); }

Error Stack::Close() {
  if (s_->closed.exchange(true)) return {};
  Error err;
  for (Family* f : {&s_->v4, &s_->v6}) {
    if (f->listener)
      if (Error e = f->listener->Close(); e && !err) err = e;
    if (f->dnsUDP) (void)f->dnsUDP->Close();
    if (f->dnsTCP) (void)f->dnsTCP->Close();
  }
  if (s_->lwip) s_->lwip->Close();
  s_->flows.CloseAll();
  {
    std::unique_lock lock(s_->fdMu);
    s_->fd = -1;
  }
  // The device goes away with its descriptor: close it on the reading
  // strand and wait (bounded), so routes and addresses are gone on return.
  auto s = s_;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(s->ex, [s, done] {
    boost::system::error_code ec;
    s->stream->close(ec);
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(2));
  return err;
}

size_t Stack::TcpFlows() const { return s_->nat.Size(); }

size_t Stack::UdpFlows() const { return s_->flows.Live(); }

}  // namespace krav::listener::tun
