/*
 * Carries TCP and UDP through lwIP's raw API, between packet callbacks and asynchronous connection
 * objects. Packets given to Input run through lwIP on the caller's thread under the core lock; its
 * callbacks copy payloads into queues and release the semaphores that reads and writes wait on.
 * Outgoing data takes the other way, from Write or WriteTo through lwIP to the interface's output
 * callback. LwipStack accepts connections and datagrams on one port, while Device opens its own.
 * Where both are held, the core lock is taken before a connection's mutex, never after it.
 */
#include "net/stack/lwip_stack.hpp"

#include "common/alarm.hpp"
#include "common/async.hpp"

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>

// Our lwIP build (cmake/lwip.cmake), not a system liblwip's headers.
#ifndef KRAV_LWIPOPTS
#error "lwIP's headers here must come with core/net/stack/lwip_port/lwipopts.h"
#endif

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::netstack {

namespace {

// Holds lwIP's core lock for a scope. A coroutine has to leave that scope before it waits: lwIP
// needs the lock to make the progress waited for, and the coroutine may resume on another thread.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
};

// Thread-local because lwIP calls the interface's output on the thread that is writing, so the
// output callback can ask there whose write it serves.
thread_local const Executor* tWriting = nullptr;

// Set for one connection's tcp_write and tcp_output, under the core lock.
struct Writing {
  explicit Writing(const Executor& ex) { tWriting = &ex; }
  ~Writing() { tWriting = nullptr; }
};

// Returns once lwIP's thread is up: it first marks itself as the stack's
// thread, which every later core-lock check reads, so the wait orders that
// write before them.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> up;
    // The callback runs on lwIP's new thread and points at the local promise, which stays alive
    // because this thread waits for it below.
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &up);
    up.get_future().wait();
  });
}

// Both sides keep address bytes in network order, so they are copied as they are.
ip_addr_t toLwip(const IpAddr& a) {
  ip_addr_t out;
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.data(), 16);
    // out starts uninitialised, so the zone has to be cleared explicitly.
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

// Copies the address bytes only; an IPv6 zone is not carried over.
IpAddr fromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

// lwIP's receive window (TCP_WND, 2 MiB in our build) stays open: data in
// it is handed back to lwIP as it arrives while less than this waits
// unread, so on a fast link the window never closes and the reader's pace
// only bounds the queue.
constexpr size_t kOpenWindowBelow = 1 << 20;

// tcp_recved takes at most 64 KiB at a time. Under the core lock.
void recvedLocked(tcp_pcb* pcb, size_t n) {
  while (pcb && n > 0) {
    // The step has to fit lwIP's 16-bit length: 1 MiB goes back as 16 steps of 65,535 bytes and
    // one of 16. A null pcb, as after an error, ends the loop before it starts.
    const u16_t step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb, step);
    n -= step;
  }
}

// One accepted lwIP connection as a stream. Received data waits in a queue;
// it is handed back to lwIP's window at once while the queue is short, and
// only once read beyond that, so the queue is bounded.
class LwipConn final : public StreamConn, public std::enable_shared_from_this<LwipConn> {
 public:
  LwipConn(tcp_pcb* pcb, AddrPtr local, AddrPtr remote)
      : pcb_(pcb), local_(std::move(local)), remote_(std::move(remote)) {}
  // Close detaches the callbacks under the core lock, so lwIP holds no pointer to this object once
  // it is gone.
  ~LwipConn() override {
    (void)Close();
    runtime::CancelAlarm(read_.alarm);
    runtime::CancelAlarm(write_.alarm);
  }

  // Registers a raw this with lwIP, which does not keep the object alive; detach has to undo it
  // before the object dies. Call it under the core lock.
  void Attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &LwipConn::onRecv);
    tcp_sent(pcb_, &LwipConn::onSent);
    tcp_err(pcb_, &LwipConn::onErr);
  }

  // Returns as soon as it has some bytes and waits only when it has none. Queued data comes before
  // the end of the stream, an error, a close or a passed deadline, so nothing that was received
  // earlier is lost to them.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      size_t n = 0, reopen = 0;
      bool eof = false;
      {
        std::lock_guard l(mu_);
        // One read may empty several chunks. With two chunks of 1,460 bytes and a 2,000-byte
        // buffer, the first is taken whole, then 540 bytes of the second; offset_ becomes 540 and
        // buffered_ drops by 2,000.
        while (!queue_.empty() && n < b.size()) {
          auto& front = queue_.front();
          size_t take = std::min(b.size() - n, front.size() - offset_);
          std::memcpy(b.data() + n, front.data() + offset_, take);
          n += take;
          offset_ += take;
          if (offset_ == front.size()) {
            queue_.pop_front();
            offset_ = 0;
          }
        }
        eof = queue_.empty() && (eof_ || failed_);
        buffered_ -= n;
        // Bytes held back by onRecv are returned in one go once the backlog is down to 1 MiB,
        // which lets the peer send again.
        if (owed_ > 0 && buffered_ <= kOpenWindowBelow) reopen = std::exchange(owed_, 0);
      }
      if (reopen > 0) {
        // Taken only after mu_ is released: onRecv locks mu_ while it holds the core lock, so
        // nesting them the other way round here could deadlock.
        CoreLock core;
        recvedLocked(pcb_, reopen);
      }
      if (n > 0) co_return n;
      if (eof || closed_.load()) co_return Result<size_t>(ErrEof());  // the very error the relay takes for the end
      if (passed(read_)) co_return Result<size_t>(ErrTimeout());
      // A permit only means that something may have changed, so the loop checks all the state
      // again. A left-over permit costs one extra pass.
      Status woke = co_await readable_.Acquire();
      if (!woke.ok()) co_return Result<size_t>(woke.error());
    }
  }

  // Queues all of b in lwIP, in pieces as the send buffer gets room, and returns when the last
  // piece is queued, not when the peer has acknowledged it.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    const Executor ex = co_await asio::this_coro::executor;
    size_t done = 0;
    while (done < b.size()) {
      bool wait = false;
      {
        CoreLock core;
        // Covers tcp_write and tcp_output below, during which WritingExecutor returns this
        // coroutine's executor.
        Writing writing(ex);
        // pcb_ is checked anew in each pass, because a close or an error may have cleared it while
        // this coroutine waited.
        if (!pcb_ || failed_) co_return Result<size_t>(Error::New("use of closed network connection", ErrorKind::Closed));
        size_t room = tcp_sndbuf(pcb_);
        if (room == 0) {
          wait = true;
        } else {
          // tcp_write takes a 16-bit length, hence the third limit: with 1 MiB of room and 100,000
          // bytes left, the first pass takes 65,535 and the second 34,465.
          size_t take = std::min({room, b.size() - done, size_t{0xffff}});
          // With the copy flag lwIP keeps its own copy, so b need not outlive this call. When lwIP
          // refuses, for example because its segment queue is full, done stays put and the same
          // bytes are offered again after the wait.
          if (tcp_write(pcb_, b.data() + done, static_cast<u16_t>(take), TCP_WRITE_FLAG_COPY) != ERR_OK) {
            wait = true;
          } else {
            done += take;
            tcp_output(pcb_);
          }
        }
      }
      if (wait) {
        // The deadline counts only when the write would have to wait; data that fits at once is
        // accepted even after it.
        if (passed(write_)) co_return Result<size_t>(ErrTimeout());
        Status woke = co_await writable_.Acquire();
        if (!woke.ok()) co_return Result<size_t>(woke.error());
      }
    }
    co_return done;
  }

  Error SetDeadline(TimePoint t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    arm(read_, t, readable_);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    arm(write_, t, writable_);
    return {};
  }

  // The exchange lets one caller do the work; later calls return at once.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    {
      CoreLock core;
      if (pcb_) {
        // Detached first, because lwIP may keep the pcb for the closing handshake long after this
        // object is gone, and tcp_abort would otherwise call onErr.
        detach(pcb_);
        // When tcp_close fails the pcb still exists, so it is aborted, which frees it.
        if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
        pcb_ = nullptr;
      }
    }
    // Wakes a waiting reader, writer and dialer; each checks the state again and finds the
    // connection closed.
    readable_.Release();
    writable_.Release();
    connectDone_.Release();
    return {};
  }
  Error CloseWrite() override {
    CoreLock core;
    // Shuts down the sending side only (0 for receive, 1 for send), so Read goes on until the peer
    // ends its side.
    if (pcb_) tcp_shutdown(pcb_, 0, 1);
    return {};
  }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }

 private:
  // A zero time means no deadline, and alarm 0 means that none is registered.
  struct Deadline {
    TimePoint at{};
    runtime::AlarmId alarm = 0;
  };
  bool passed(const Deadline& d) {
    std::lock_guard l(deadlineMu_);
    return d.at != TimePoint{} && Clock::now() >= d.at;
  }
  // A passed deadline wakes the waiting side, which then fails.
  void arm(Deadline& d, TimePoint t, AsyncSemaphore& wake) {
    runtime::AlarmId old;
    {
      std::lock_guard l(deadlineMu_);
      d.at = t;
      // The old alarm is taken out under the lock but cancelled outside it, so the alarm service
      // is not called with deadlineMu_ held.
      old = std::exchange(d.alarm, 0);
    }
    runtime::CancelAlarm(old);
    if (t == TimePoint{}) {
      wake.Release();  // a waiter rechecks and waits on
      return;
    }
    // The alarm must not keep the connection alive. sem points into the connection, so it is
    // touched only while the weak pointer can be locked.
    std::weak_ptr<LwipConn> weak = weak_from_this();
    AsyncSemaphore* sem = &wake;
    auto id = runtime::SetAlarm(t, [weak, sem] {
      if (auto c = weak.lock()) sem->Release();
    });
    std::lock_guard l(deadlineMu_);
    // Another call may have changed the deadline while this alarm was being set. The id is kept
    // only if t is still the deadline and no alarm is stored; otherwise this one is surplus and is
    // cancelled.
    if (d.at == t && d.alarm == 0) d.alarm = id;
    else runtime::CancelAlarm(id);
  }

  static void detach(tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }
  // Callbacks run under the core lock.
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    // The argument is null once detach has run; the buffer still has to be freed, since returning
    // ERR_OK tells lwIP that it was taken.
    auto* c = static_cast<LwipConn*>(arg);
    if (!c) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    size_t ack = 0;
    {
      std::lock_guard l(c->mu_);
      // lwIP passes a null buffer when the peer has finished sending.
      if (!p) {
        c->eof_ = true;
      } else {
        // Copied out of what may be a chain of buffers, so that the pbuf can go back at once and
        // Read needs no lwIP call to get at the data.
        std::vector<uint8_t> data(p->tot_len);
        pbuf_copy_partial(p, data.data(), p->tot_len, 0);
        c->queue_.push_back(std::move(data));
        c->buffered_ += p->tot_len;
        // The new bytes already count here. With 1,048,000 bytes waiting, another 1,460 make
        // 1,049,460, above 1,048,576, so those 1,460 go to owed_ and the window shrinks by them
        // until Read catches up.
        if (c->buffered_ <= kOpenWindowBelow) ack = p->tot_len;
        else c->owed_ += p->tot_len;
      }
    }
    if (p) pbuf_free(p);
    recvedLocked(pcb, ack);
    c->readable_.Release();
    return ERR_OK;
  }

 public:
  // Outbound connections: the handshake's end, under the core lock.
  static err_t onConnected(void* arg, tcp_pcb* pcb, err_t err) {
    // lwIP sizes the segments from the peer's MSS and the MTU of the
    // interface its routing picks, not the one the pcb is bound to: a
    // 1,460-byte MSS on a 1,280-byte device had every segment fragmented.
    // Nothing is queued yet, so every segment takes the bound one's MTU.
    if (err == ERR_OK && pcb->netif_idx != NETIF_NO_INDEX) {
      if (netif* n = netif_get_by_index(pcb->netif_idx)) {
        // The result is never above the current MSS. For IPv4 on a 1,280-byte MTU, 40 bytes of
        // headers leave 1,240.
        pcb->mss = tcp_eff_send_mss_netif(pcb->mss, n, &pcb->remote_ip);
      }
    }
    if (auto* c = static_cast<LwipConn*>(arg)) {
      // Stored before the release, so that the woken dialer reads the outcome. A failed handshake
      // is reported through onErr instead, which leaves connected_ false.
      c->connected_.store(err == ERR_OK);
      c->connectDone_.Release();
    }
    return ERR_OK;
  }
  // Waits for the handshake; the connection's own errors end it too.
  awaitable<Error> WaitConnected(ContextPtr ctx) {
    // Ends with the handshake, an error, a close or the context. Except for the context's own
    // error, a wake without connected_ set is reported as a refused connection.
    Status woke = co_await connectDone_.Acquire(ctx);
    if (!woke.ok()) co_return woke.error();
    if (connected_.load()) co_return Error();
    co_return Error::New("connection refused");
  }
  // Under the core lock.
  err_t StartConnect(const ip_addr_t* to, u16_t port) { return tcp_connect(pcb_, to, port, &LwipConn::onConnected); }

 private:

  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    // The peer has acknowledged data, so the send buffer has room again and a waiting Write can
    // retry.
    if (auto* c = static_cast<LwipConn*>(arg)) c->writable_.Release();
    return ERR_OK;
  }
  static void onErr(void* arg, err_t) {
    auto* c = static_cast<LwipConn*>(arg);
    if (!c) return;
    // From here on Close skips tcp_close and recvedLocked does nothing, as both test the pointer.
    c->pcb_ = nullptr;  // lwIP has freed it
    {
      std::lock_guard l(c->mu_);
      c->failed_ = true;
    }
    c->readable_.Release();
    c->writable_.Release();
    c->connectDone_.Release();
  }

  tcp_pcb* pcb_;  // guarded by the core lock
  AddrPtr local_, remote_;
  // Guards queue_, offset_, buffered_, owed_, eof_ and failed_. Write reads failed_ under the core
  // lock instead, which onErr holds as well when it sets it.
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  // Bytes of the front chunk that have already been read; 0 whenever a new chunk comes to the
  // front.
  size_t offset_ = 0;
  size_t buffered_ = 0;  // bytes in queue_
  size_t owed_ = 0;      // received bytes not yet handed back to the window
  bool eof_ = false;
  bool failed_ = false;
  std::atomic<bool> closed_{false};
  AsyncSemaphore readable_{0};
  AsyncSemaphore writable_{0};
  AsyncSemaphore connectDone_{0};
  std::atomic<bool> connected_{false};
  // Guards read_ and write_.
  std::mutex deadlineMu_;
  Deadline read_, write_;
};


// One UDP endpoint of a stack device: datagrams wait in a bounded queue
// (the oldest is dropped when it is full, as a socket's buffer would).
class LwipUdp final : public DatagramConn, public std::enable_shared_from_this<LwipUdp> {
 public:
  LwipUdp(udp_pcb* pcb, AddrPtr local, std::optional<AddrPort> remote)
      : pcb_(pcb), local_(std::move(local)), remote_(std::move(remote)) {}
  ~LwipUdp() override {
    (void)Close();
    runtime::CancelAlarm(alarm_);
  }
  // As with the TCP side, lwIP gets a raw pointer, which Close removes under the core lock.
  void Attach() { udp_recv(pcb_, &LwipUdp::onRecv, this); }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!queue_.empty()) {
          auto d = std::move(queue_.front());
          queue_.pop_front();
          // A datagram longer than b is cut to fit; its rest is gone, as the whole entry has left
          // the queue.
          size_t n = std::min(b.size(), d.payload.size());
          std::memcpy(b.data(), d.payload.data(), n);
          co_return std::pair<size_t, AddrPtr>(n, std::make_shared<UdpAddr>(d.from.addr, d.from.port));
        }
        if (deadline_ != TimePoint{} && Clock::now() >= deadline_)
          co_return Result<std::pair<size_t, AddrPtr>>(ErrTimeout());
      }
      // Checked after the queue, so datagrams that arrived before the close can still be read.
      if (closed_.load()) co_return Result<std::pair<size_t, AddrPtr>>(ErrClosed());
      Status woke = co_await readable_.Acquire();
      if (!woke.ok()) co_return Result<std::pair<size_t, AddrPtr>>(woke.error());
    }
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    // The dialed peer is the default; an address given in the call takes its place.
    std::optional<AddrPort> dst = remote_;
    if (to) {
      auto ap = to->GetAddrPort();
      if (!ap) co_return Result<size_t>(errorf("lwip udp: destination is not an IP address"));
      // An IPv4 address in IPv6 form is unwrapped, so that it matches the family of an IPv4 pcb.
      dst = AddrPort{ap->addr.Unmap(), ap->port};
    }
    if (!dst) co_return Result<size_t>(errorf("lwip udp: no destination"));
    // The UDP length field has 16 bits and counts the 8-byte header, so the largest payload is
    // 65,535 - 8 = 65,527 bytes.
    if (b.size() > 0xffff - 8) co_return Result<size_t>(errorf("datagram too large"));
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(b.size()), PBUF_RAM);
    if (!p) co_return Result<size_t>(errorf("lwip: out of memory"));
    pbuf_take(p, b.data(), static_cast<u16_t>(b.size()));
    ip_addr_t addr = toLwip(dst->addr);
    err_t err;
    {
      CoreLock core;
      // Close may have removed the pcb since the call began, so it is tested under the lock.
      err = pcb_ ? udp_sendto(pcb_, p, &addr, dst->port) : err_t{ERR_CLSD};
    }
    // udp_sendto leaves the buffer with its caller, so it is freed whether the send worked or not.
    pbuf_free(p);
    if (err == ERR_CLSD) co_return Result<size_t>(ErrClosed());
    if (err != ERR_OK) co_return Result<size_t>(errorf("lwip udp send: error {}", static_cast<int>(err)));
    co_return b.size();
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    {
      CoreLock core;
      if (pcb_) {
        udp_recv(pcb_, nullptr, nullptr);
        udp_remove(pcb_);
        pcb_ = nullptr;
      }
    }
    readable_.Release();
    return {};
  }
  AddrPtr LocalAddr() const override { return local_; }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    runtime::AlarmId old;
    {
      std::lock_guard l(mu_);
      deadline_ = t;
      old = std::exchange(alarm_, 0);
    }
    runtime::CancelAlarm(old);
    readable_.Release();  // a waiter rechecks
    if (t == TimePoint{}) return {};
    std::weak_ptr<LwipUdp> weak = weak_from_this();
    auto id = runtime::SetAlarm(t, [weak] {
      if (auto c = weak.lock()) c->readable_.Release();
    });
    // A concurrent call may have set another deadline meanwhile; then the alarm made here is
    // cancelled rather than stored.
    std::lock_guard l(mu_);
    if (deadline_ == t && alarm_ == 0) alarm_ = id;
    else runtime::CancelAlarm(id);
    return {};
  }
  // WriteTo never waits for buffer space, so there is nothing for a deadline to interrupt.
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  struct Datagram {
    std::vector<uint8_t> payload;
    AddrPort from;
  };
  // Counted in datagrams, not bytes.
  static constexpr size_t kQueue = 1024;
  // lwIP hands the buffer over to this callback, which therefore has to free it on every path,
  // also when the datagram is not wanted.
  static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t port) {
    auto* c = static_cast<LwipUdp*>(arg);
    if (!p) return;
    if (c) {
      Datagram d{std::vector<uint8_t>(p->tot_len), AddrPort{fromLwip(from), port}};
      pbuf_copy_partial(p, d.payload.data(), p->tot_len, 0);
      // A dialed endpoint takes datagrams only from its peer's exact address and port; a listening
      // one, with no remote_, takes them from anyone.
      bool take = !c->remote_ || (d.from.addr == c->remote_->addr && d.from.port == c->remote_->port);
      if (take) {
        {
          std::lock_guard l(c->mu_);
          if (c->queue_.size() >= kQueue) c->queue_.pop_front();
          c->queue_.push_back(std::move(d));
        }
        c->readable_.Release();
      }
    }
    pbuf_free(p);
  }

  udp_pcb* pcb_;  // guarded by the core lock
  AddrPtr local_;
  std::optional<AddrPort> remote_;
  // Guards queue_, deadline_ and alarm_.
  std::mutex mu_;
  std::deque<Datagram> queue_;
  TimePoint deadline_{};
  runtime::AlarmId alarm_ = 0;
  std::atomic<bool> closed_{false};
  AsyncSemaphore readable_{0};
};

}  // namespace

// Null outside a connection's write. The pointer refers to a variable of the writing coroutine, so
// a caller must copy the executor if it needs it after the output callback returns.
const Executor* WritingExecutor() { return tWriting; }

// lwIP links nif into its interface list by address and keeps a raw pointer to this State, so the
// object must stay where it is until removeLocked has run.
struct LwipStack::State {
  netif nif{};
  tcp_pcb* listener = nullptr;
  udp_pcb* udp = nullptr;
  LwipStack::Output out;
  LwipStack::Accept accept;
  LwipStack::Receive receive;
  uint16_t port = 0;
  IpAddr local4, local6;
  std::atomic<bool> closed{false};
  // The interface's checks and sums on input from the kernel and from
  // others (Input).
  u16_t kernelChecks = NETIF_CHECKSUM_ENABLE_ALL, foreignChecks = NETIF_CHECKSUM_ENABLE_ALL;

  static err_t output(netif* n, pbuf* p) {
    auto* s = static_cast<State*>(n->state);
    // Packets sent after the close are dropped, yet reported as sent, so lwIP sees no interface
    // error.
    if (s->closed.load()) return ERR_OK;
    // One piece (LWIP_NETIF_TX_SINGLE_PBUF): handed over where it lies.
    if (p->next == nullptr) {
      s->out({static_cast<const uint8_t*>(p->payload), p->len});
      return ERR_OK;
    }
    // A chain of buffers is joined, so that the callback sees one whole packet.
    std::vector<uint8_t> b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    s->out(b);
    return ERR_OK;
  }
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return output(n, p); }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return output(n, p); }
  static err_t init(netif* n) {
    n->name[0] = 'k';
    n->name[1] = 'v';
    n->output = &State::output4;
    n->output_ip6 = &State::output6;
    // No fragments: the rewrite reads whole packets, and the adapter takes
    // what the kernel's side reassembles or splits itself. TCP keeps its
    // fixed segment size.
    n->mtu = 0xffff;
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
    n->mtu6 = 0xffff;
#endif
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* s = static_cast<State*>(arg);
    // For a result other than ERR_OK lwIP aborts the new connection itself, so nothing has to be
    // freed here.
    if (err != ERR_OK || !pcb || !s || s->closed.load()) return ERR_VAL;
    IpAddr local = fromLwip(&pcb->local_ip), remote = fromLwip(&pcb->remote_ip);
    auto conn = std::make_shared<LwipConn>(pcb, std::make_shared<TcpAddr>(local, pcb->local_port),
                                           std::make_shared<TcpAddr>(remote, pcb->remote_port));
    // Attached before the callback sees it, so the connection is ready for use. The stack keeps no
    // reference: it lives only as long as the accept callback's side holds one.
    conn->Attach();
    // The returned size can only raise the MSS: with 1,460 negotiated, 9,000 replaces it, while 0
    // or 1,200 leaves it alone.
    if (uint16_t mss = s->accept(conn, pcb->remote_port); mss > pcb->mss) pcb->mss = mss;
    return ERR_OK;
  }
  static void onUdp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t port) {
    auto* s = static_cast<State*>(arg);
    if (!p) return;
    if (s && !s->closed.load()) {
      std::vector<uint8_t> data(p->tot_len);
      pbuf_copy_partial(p, data.data(), p->tot_len, 0);
      s->receive(port, std::move(data));
    }
    pbuf_free(p);
  }
  // Under the core lock.
  void removeLocked() {
    if (listener) {
      tcp_arg(listener, nullptr);
      tcp_accept(listener, nullptr);
      tcp_close(listener);
      listener = nullptr;
    }
    if (udp) {
      udp_recv(udp, nullptr, nullptr);
      udp_remove(udp);
      udp = nullptr;
    }
    netif_remove(&nif);
  }
};

Result<std::shared_ptr<LwipStack>> LwipStack::Start(const IpPrefix& inet4, const IpPrefix& inet6, uint16_t port,
                                                    Output out, Accept accept, Receive receive,
                                                    bool kernelSums) {
  initOnce();
  auto s = std::make_shared<State>();
  // The kernel's packets need no check (it tells so in their offload
  // header); a kernel that finishes TCP's sums needs none made.
  constexpr u16_t kChecks = NETIF_CHECKSUM_CHECK_IP | NETIF_CHECKSUM_CHECK_UDP | NETIF_CHECKSUM_CHECK_TCP |
                            NETIF_CHECKSUM_CHECK_ICMP | NETIF_CHECKSUM_CHECK_ICMP6;
  // kernelSums drops only the making of TCP sums. The checks stay on for foreign packets and are
  // taken out of kernelChecks alone.
  const u16_t sums = kernelSums ? u16_t{NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP} : u16_t{NETIF_CHECKSUM_ENABLE_ALL};
  s->kernelChecks = static_cast<u16_t>(sums & ~kChecks);
  s->foreignChecks = sums;
  s->out = std::move(out);
  s->accept = std::move(accept);
  s->receive = std::move(receive);
  s->port = port;
  CoreLock core;
  ip4_addr_t addr{}, mask{}, gw{};
  if (inet4.IsValid()) {
    std::memcpy(&addr.addr, inet4.Addr().data(), 4);
    // For 24 bits the shift is by 8, giving 0xffffff00 before the byte swap. 0 bits is handled
    // apart, as shifting a 32-bit value by 32 is undefined.
    uint32_t m = inet4.Bits() == 0 ? 0 : htonl(~uint32_t{0} << (32 - inet4.Bits()));
    mask.addr = m;
  }
  // ip_input is used because packets arrive as bare IP, without an Ethernet header.
  if (!netif_add(&s->nif, &addr, &mask, &gw, s.get(), &State::init, &ip_input)) return errorf("lwip netif");
  if (inet6.IsValid()) {
    ip_addr_t a6 = toLwip(inet6.Addr());
    netif_ip6_addr_set(&s->nif, 0, ip_2_ip6(&a6));
    // Marks the address usable at once, without duplicate address detection.
    netif_ip6_addr_set_state(&s->nif, 0, IP6_ADDR_PREFERRED);
  }
  // Has to follow netif_add, which resets the flags to all enabled.
  NETIF_SET_CHECKSUM_CTRL(&s->nif, s->foreignChecks);
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);
  if (s->accept) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    // Ties the listener to this interface, so connections arriving through another one do not
    // reach it.
    if (pcb) tcp_bind_netif(pcb, &s->nif);
    if (!pcb || tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      // The pcb is not yet in s->listener, so removeLocked would miss it.
      if (pcb) tcp_close(pcb);
      s->removeLocked();
      return errorf("lwip listen");
    }
    // On success lwIP replaces the pcb with a smaller listening one; only the returned pointer may
    // be used afterwards.
    s->listener = tcp_listen(pcb);
    if (!s->listener) {
      s->removeLocked();
      return errorf("lwip listen");
    }
    tcp_arg(s->listener, s.get());
    tcp_accept(s->listener, &State::onAccept);
  }
  if (s->receive) {
    s->udp = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (s->udp) udp_bind_netif(s->udp, &s->nif);
    // The pcb is already stored in s->udp, so on failure removeLocked frees it.
    if (!s->udp || udp_bind(s->udp, IP_ANY_TYPE, port) != ERR_OK) {
      s->removeLocked();
      return errorf("lwip udp bind");
    }
    udp_recv(s->udp, &State::onUdp, s.get());
  }
  return std::shared_ptr<LwipStack>(new LwipStack(std::move(s)));
}

LwipStack::~LwipStack() { Close(); }

size_t LwipStack::Interfaces() {
  initOnce();
  CoreLock core;
  size_t n = 0;
  // Walks lwIP's global list, so it counts the interfaces of all stacks and devices in the
  // process.
  for (netif* i = netif_list; i; i = i->next) ++n;
  return n;
}

void LwipStack::Input(std::span<const uint8_t> packet, bool fromKernel) {
  if (s_->closed.load() || packet.empty() || packet.size() > kLargestInput) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // Taken only after the copy, which keeps the time under the shared lock short.
  CoreLock core;
  // lwIP reads the flags while it takes the packet, under this lock.
  NETIF_SET_CHECKSUM_CTRL(&s_->nif, fromKernel ? s_->kernelChecks : s_->foreignChecks);
  // On success lwIP owns the buffer; only a refused one is still ours to free.
  if (s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
}

void LwipStack::Close() {
  if (s_->closed.exchange(true)) return;
  CoreLock core;
  s_->removeLocked();
}


// The send buffer of a stack device's dials unless tuned (DialTcp).
constexpr uint32_t kDeviceSendBuffer = 64 * 1024;

// Has the same lifetime rule as the stack's State: lwIP points at it until netif_remove.
struct Device::State {
  netif nif{};
  IpAddr local4, local6;
  int mtu = 0;
  std::atomic<bool> started{false}, closed{false};
  Device::Output out;
  Device::TcpTuning tcp;  // under the core lock

  static err_t output(netif* n, pbuf* p) {
    auto* s = static_cast<State*>(n->state);
    // Before Start, after Close or without an output callback, packets are dropped and reported as
    // sent.
    if (s->closed.load() || !s->started.load() || !s->out) return ERR_OK;
    if (p->next == nullptr) {
      s->out({static_cast<const uint8_t*>(p->payload), p->len});
      return ERR_OK;
    }
    std::vector<uint8_t> b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    s->out(b);
    return ERR_OK;
  }
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return output(n, p); }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return output(n, p); }
  static err_t init(netif* n) {
    auto* s = static_cast<State*>(n->state);
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->output = &State::output4;
    n->output_ip6 = &State::output6;
    // netif_add calls this function, so Create has to set the MTU in the state before that.
    n->mtu = static_cast<u16_t>(s->mtu);
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
    n->mtu6 = static_cast<u16_t>(s->mtu);
#endif
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
  // The interface address of to's family, or an error.
  Result<IpAddr> source(const IpAddr& to) const {
    // Callers unmap the address first, so that an IPv4-mapped one counts as IPv4.
    const IpAddr& a = to.Is4() ? local4 : local6;
    if (!a.IsValid()) return errorf("no {} address on the device", to.Is4() ? "IPv4" : "IPv6");
    return a;
  }
};

Result<std::shared_ptr<Device>> Device::Create(const std::vector<IpPrefix>& prefixes, int mtu) {
  // The upper bound is what the interface's 16-bit MTU field can hold.
  if (mtu < 576 || mtu > 0xffff) return errorf("invalid MTU {}", mtu);
  initOnce();
  auto s = std::make_shared<State>();
  s->mtu = mtu;
  for (const auto& p : prefixes) {
    IpAddr a = p.Addr().Unmap();
    // The first address of each family is kept and later ones are ignored; one family is enough.
    if (a.Is4() && !s->local4.IsValid()) s->local4 = a;
    else if (a.Is6() && !s->local6.IsValid()) s->local6 = a.WithZone({});
  }
  if (!s->local4.IsValid() && !s->local6.IsValid()) return errorf("no local address");
  CoreLock core;
  ip4_addr_t addr{}, mask{}, gw{};
  if (s->local4.IsValid()) {
    std::memcpy(&addr.addr, s->local4.data(), 4);
    // The mask covers just the device's own address. Peers need no matching subnet, because each
    // pcb is bound to the interface directly.
    mask.addr = 0xffffffff;
  }
  if (!netif_add(&s->nif, &addr, &mask, &gw, s.get(), &State::init, &ip_input)) return errorf("lwip netif");
  if (s->local6.IsValid()) {
    ip_addr_t a6 = toLwip(s->local6);
    netif_ip6_addr_set(&s->nif, 0, ip_2_ip6(&a6));
    netif_ip6_addr_set_state(&s->nif, 0, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);
  return std::shared_ptr<Device>(new Device(std::move(s)));
}

Device::~Device() { Close(); }

void Device::SetOutput(Output out) {
  // Output runs under the core lock, so the callback cannot be replaced in the middle of a packet.
  CoreLock core;
  s_->out = std::move(out);
}

void Device::SetTcpTuning(TcpTuning tuning) {
  // DialTcp reads the tuning when it makes a connection, so existing connections keep theirs.
  CoreLock core;
  s_->tcp = tuning;
}

Error Device::Start() {
  if (s_->closed.load()) return ErrClosed();
  s_->started.store(true);
  return {};
}

int Device::Mtu() const { return s_->mtu; }

void Device::Input(std::span<const uint8_t> packet) {
  if (s_->closed.load() || !s_->started.load() || packet.empty() || packet.size() > 0xffff) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  CoreLock core;
  // closed is tested again under the lock, because Close may have removed the interface while the
  // packet was being copied.
  if (s_->closed.load() || s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
}

awaitable<Result<StreamConnPtr>> Device::DialTcp(ContextPtr ctx, AddrPort target) {
  const AddrPort to{target.addr.Unmap(), target.port};
  if (s_->closed.load()) co_return Result<StreamConnPtr>(ErrClosed());
  auto src = s_->source(to.addr);
  if (!src) co_return Result<StreamConnPtr>(src.error());
  std::shared_ptr<LwipConn> conn;
  {
    // The lock covers the setup up to the sent SYN and ends before WaitConnected, since the peer's
    // answer can only be processed with the lock free.
    CoreLock core;
    tcp_pcb* pcb = tcp_new_ip_type(to.addr.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) co_return Result<StreamConnPtr>(errorf("lwip: out of memory"));
    tcp_bind_netif(pcb, &s_->nif);
    // Unless tuned, the device's connections send with a 64 KiB buffer,
    // not the build's 1 MiB: their segments cross a tunnel to a peer
    // reading one UDP socket, whose buffer a larger burst overflows, and
    // lwIP's sender has no SACK (it only sends them), so its Reno then
    // waits out retransmission timeouts (128 KiB and up: a tenth of the
    // throughput against wireguard-go).
    ip_addr_t local = toLwip(*src), remote = toLwip(to.addr);
    // Port 0 lets lwIP choose a free local port, which pcb->local_port holds afterwards.
    if (tcp_bind(pcb, &local, 0) != ERR_OK) {
      tcp_abort(pcb);
      co_return Result<StreamConnPtr>(errorf("lwip: no local port"));
    }
    // From here on conn owns the pcb. If the connect fails below, its destructor closes it once
    // the core lock has been released.
    conn = std::make_shared<LwipConn>(pcb, std::make_shared<TcpAddr>(*src, pcb->local_port),
                                      std::make_shared<TcpAddr>(to.addr, to.port));
    conn->Attach();
    const uint32_t sendBuffer = s_->tcp.sendBuffer > 0 ? s_->tcp.sendBuffer : kDeviceSendBuffer;
    // snd_buf counts the free space, so it can set the whole buffer size only now, while nothing
    // is queued.
    pcb->snd_buf = static_cast<tcpwnd_size_t>(sendBuffer);
    pcb->ssthresh = static_cast<tcpwnd_size_t>(sendBuffer);
    if (err_t e = conn->StartConnect(&remote, to.port); e != ERR_OK) {
      co_return Result<StreamConnPtr>(errorf("lwip connect: error {}", static_cast<int>(e)));
    }
  }
  if (Error e = co_await conn->WaitConnected(ctx)) {
    (void)conn->Close();
    co_return Result<StreamConnPtr>(
        Error::Wrap(e, fmt::format("dial tcp {}: {}", to.String(), e.Message())));
  }
  co_return StreamConnPtr(conn);
}

// family serves only to choose IPv4 or IPv6; the socket is bound to the device's own address of
// that family.
Result<DatagramConnPtr> Device::openUdp(const IpAddr& family, std::optional<AddrPort> remote) {
  if (s_->closed.load()) return ErrClosed();
  auto src = s_->source(family.Unmap());
  if (!src) return src.error();
  CoreLock core;
  udp_pcb* pcb = udp_new_ip_type(src->Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return errorf("lwip: out of memory");
  udp_bind_netif(pcb, &s_->nif);
  ip_addr_t local = toLwip(*src);
  if (udp_bind(pcb, &local, 0) != ERR_OK) {
    udp_remove(pcb);
    return errorf("lwip: no local port");
  }
  auto conn = std::make_shared<LwipUdp>(pcb, std::make_shared<UdpAddr>(*src, pcb->local_port), remote);
  conn->Attach();
  return DatagramConnPtr(conn);
}

Result<DatagramConnPtr> Device::DialUdp(AddrPort to) {
  // The unmapped form is also what LwipUdp compares with each sender, so a mapped one would never
  // match.
  to.addr = to.addr.Unmap();
  return openUdp(to.addr, to);
}

Result<DatagramConnPtr> Device::ListenUdp(const IpAddr& family) { return openUdp(family, std::nullopt); }

void Device::Close() {
  // Set before the lock is taken, so that output drops whatever lwIP still sends while the
  // interface is removed.
  if (s_->closed.exchange(true)) return;
  CoreLock core;
  s_->out = nullptr;
  netif_remove(&s_->nif);
}

}  // namespace krav::netstack
