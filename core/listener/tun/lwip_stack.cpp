/*
 * Runs lwIP on a virtual interface: packets enter through Input and leave through the Output
 * callback. An accepted TCP connection becomes a LwipConn, whose callbacks queue data and wake
 * coroutines through semaphores; UDP payloads go to the Receive callback and return through
 * SendUdp. Work on pcbs and the interface needs lwIP's core lock, which its callbacks already
 * hold. Since onRecv takes mu_ under that lock, code holding mu_ must not go on to take the core
 * lock.
 */
#include "listener/tun/lwip_stack.hpp"

#include "common/alarm.hpp"
#include "common/async.hpp"

// Debian's lwipopts.h declares its locking functions without C linkage.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace krav::listener::tun {

namespace {

// Holds lwIP's core lock for a scope, early returns included. The scope must not span a co_await:
// the coroutine could resume on another thread with the lock still taken.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
};

void initOnce() {
  // lwIP's state is global to the process, so all stacks share one initialisation.
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

ip_addr_t toLwip(const IpAddr& a) {
  ip_addr_t out;
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    // lwIP keeps addresses in network byte order, so the bytes are copied without a swap.
    std::memcpy(&ip_2_ip4(&out)->addr, a.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.data(), 16);
    // out starts uninitialised; a leftover zone could tie the address to some other interface.
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

IpAddr fromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

// One accepted lwIP connection as a stream. Received data waits in a queue
// and is acknowledged to lwIP only once read, so the window is the bound.
class LwipConn final : public StreamConn, public std::enable_shared_from_this<LwipConn> {
 public:
  LwipConn(tcp_pcb* pcb, AddrPtr local, AddrPtr remote)
      : pcb_(pcb), local_(std::move(local)), remote_(std::move(remote)) {}
  // lwIP holds a bare pointer to this object, so Close has to unhook the callbacks before the
  // memory goes.
  ~LwipConn() override {
    (void)Close();
    runtime::CancelAlarm(read_.alarm);
    runtime::CancelAlarm(write_.alarm);
  }

  // Needs the core lock; onAccept calls it from inside lwIP's own callback.
  void Attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &LwipConn::onRecv);
    tcp_sent(pcb_, &LwipConn::onSent);
    tcp_err(pcb_, &LwipConn::onErr);
  }

  // Returns as soon as it has any bytes, joining queued segments: with 1000 and 500 queued and
  // room for 1200, it takes 1000 and 200, leaves offset_ at 200, and the next call gets 300.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      size_t n = 0;
      bool eof = false;
      {
        std::lock_guard l(mu_);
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
        // Counts only with an empty queue, so data that came before the peer's end or an error is
        // still delivered.
        eof = queue_.empty() && (eof_ || failed_);
      }
      if (n > 0) {
        CoreLock core;
        // Reopens the receive window by what was read. pcb_ is tested under the lock because onErr
        // or Close may have cleared it meanwhile.
        if (pcb_) tcp_recved(pcb_, static_cast<u16_t>(n));
        co_return n;
      }
      if (eof || closed_.load()) co_return Result<size_t>(Error::New("EOF", ErrorKind::Eof));
      if (passed(read_)) co_return Result<size_t>(ErrTimeout());
      // A permit may stem from data already read, so waking proves nothing and the loop looks
      // again.
      Status woke = co_await readable_.Acquire();
      if (!woke.ok()) co_return Result<size_t>(woke.error());
    }
  }

  // Returns once lwIP has buffered all of b, not once the peer has it. An error midway does not
  // tell how much was taken.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      bool wait = false;
      {
        CoreLock core;
        // failed_ can be read without mu_ here: onErr, its only writer, runs under the core lock.
        if (!pcb_ || failed_) co_return Result<size_t>(Error::New("use of closed network connection", ErrorKind::Closed));
        size_t room = tcp_sndbuf(pcb_);
        if (room == 0) {
          wait = true;
        } else {
          // tcp_write takes a 16-bit length: 100000 bytes with room for 80000 go as 65535 first,
          // then 14465, then a wait for more room.
          size_t take = std::min({room, b.size() - done, size_t{0xffff}});
          // This can fail despite free room, when lwIP lacks memory or queue slots; that is
          // treated like a full buffer. The copy flag lets the caller reuse b afterwards.
          if (tcp_write(pcb_, b.data() + done, static_cast<u16_t>(take), TCP_WRITE_FLAG_COPY) != ERR_OK) {
            wait = true;
          } else {
            done += take;
            tcp_output(pcb_);
          }
        }
      }
      if (wait) {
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

  Error Close() override {
    if (closed_.exchange(true)) return {};
    {
      CoreLock core;
      if (pcb_) {
        // Unhooked first, because tcp_abort calls the error callback and a closing pcb can outlive
        // this object.
        detach(pcb_);
        // tcp_close fails when lwIP cannot queue the FIN; aborting then frees the pcb with a
        // reset.
        if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
        pcb_ = nullptr;
      }
    }
    // Wakes a waiting reader, which finds closed_ set, and a waiting writer, which finds no pcb.
    readable_.Release();
    writable_.Release();
    return {};
  }
  Error CloseWrite() override {
    CoreLock core;
    // Shuts only the sending side, so the peer's remaining data can still be read.
    if (pcb_) tcp_shutdown(pcb_, 0, 1);
    return {};
  }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }

 private:
  // A default time point means no deadline, and alarm 0 that none is armed.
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
      old = std::exchange(d.alarm, 0);
    }
    runtime::CancelAlarm(old);
    if (t == TimePoint{}) {
      wake.Release();  // a waiter rechecks and waits on
      return;
    }
    // The alarm must not keep the connection alive. sem points into it, so it is used only after
    // the weak pointer has locked.
    std::weak_ptr<LwipConn> weak = weak_from_this();
    AsyncSemaphore* sem = &wake;
    auto id = runtime::SetAlarm(t, [weak, sem] {
      if (auto c = weak.lock()) sem->Release();
    });
    std::lock_guard l(deadlineMu_);
    // The lock was let go while the alarm was set, so another call may have changed the deadline.
    // If one call sets 5 s and another 10 s in between, the first finds a different time and
    // cancels its own alarm.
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
  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* c = static_cast<LwipConn*>(arg);
    if (!c) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    {
      std::lock_guard l(c->mu_);
      // A null pbuf is lwIP's sign that the peer has finished sending.
      if (!p) {
        c->eof_ = true;
      } else {
        std::vector<uint8_t> data(p->tot_len);
        pbuf_copy_partial(p, data.data(), p->tot_len, 0);
        c->queue_.push_back(std::move(data));
      }
    }
    // Returning ERR_OK takes the pbuf over from lwIP, so it is freed here.
    if (p) pbuf_free(p);
    c->readable_.Release();
    return ERR_OK;
  }
  // Called when the peer has acknowledged data, which frees room for a waiting Write.
  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    if (auto* c = static_cast<LwipConn*>(arg)) c->writable_.Release();
    return ERR_OK;
  }
  static void onErr(void* arg, err_t) {
    auto* c = static_cast<LwipConn*>(arg);
    if (!c) return;
    c->pcb_ = nullptr;  // lwIP has freed it
    {
      std::lock_guard l(c->mu_);
      c->failed_ = true;
    }
    c->readable_.Release();
    c->writable_.Release();
  }

  tcp_pcb* pcb_;  // guarded by the core lock
  AddrPtr local_, remote_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  // Bytes of the front segment already read; back to 0 when that segment is popped.
  size_t offset_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::atomic<bool> closed_{false};
  AsyncSemaphore readable_{0};
  AsyncSemaphore writable_{0};
  std::mutex deadlineMu_;
  Deadline read_, write_;
};

}  // namespace

// lwIP keeps this object's address in the interface and as callback argument, so removeLocked has
// to run before it is freed.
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
  std::vector<uint8_t> scratch;

  static err_t output(netif* n, pbuf* p) {
    auto* s = static_cast<State*>(n->state);
    // Reports success after closing, so lwIP just sees the packet as sent.
    if (s->closed.load()) return ERR_OK;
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
    // Any result but ERR_OK makes lwIP abort the new connection.
    if (err != ERR_OK || !pcb || !s || s->closed.load()) return ERR_VAL;
    IpAddr local = fromLwip(&pcb->local_ip), remote = fromLwip(&pcb->remote_ip);
    auto conn = std::make_shared<LwipConn>(pcb, std::make_shared<TcpAddr>(local, pcb->local_port),
                                           std::make_shared<TcpAddr>(remote, pcb->remote_port));
    conn->Attach();
    // The returned segment size can only raise lwIP's: 1460 replaces 536, while 0 leaves it.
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
    // The callback owns the pbuf, so it is freed even when the stack is closed.
    pbuf_free(p);
  }
  // Under the core lock.
  void removeLocked() {
    // Also undoes a half-finished Start, hence the null tests. The pcbs go before the interface
    // they are bound to.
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
                                                    Output out, Accept accept, Receive receive) {
  initOnce();
  auto s = std::make_shared<State>();
  s->out = std::move(out);
  s->accept = std::move(accept);
  s->receive = std::move(receive);
  s->port = port;
  CoreLock core;
  ip4_addr_t addr{}, mask{}, gw{};
  if (inet4.IsValid()) {
    std::memcpy(&addr.addr, inet4.Addr().data(), 4);
    // Shifting 32 bits by 32 is undefined, so /0 has its own case; /24 gives 0xffffff00, then put
    // in network order.
    uint32_t m = inet4.Bits() == 0 ? 0 : htonl(~uint32_t{0} << (32 - inet4.Bits()));
    mask.addr = m;
  }
  // ip_input handles both IP versions in the calling thread, which works because Input takes the
  // core lock itself.
  if (!netif_add(&s->nif, &addr, &mask, &gw, s.get(), &State::init, &ip_input)) return errorf("lwip netif");
  if (inet6.IsValid()) {
    ip_addr_t a6 = toLwip(inet6.Addr());
    netif_ip6_addr_set(&s->nif, 0, ip_2_ip6(&a6));
    // Marked preferred so that the address is usable at once, without duplicate address detection.
    netif_ip6_addr_set_state(&s->nif, 0, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);
  if (s->accept) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb) tcp_bind_netif(pcb, &s->nif);
    if (!pcb || tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      // Not yet stored in the state, so removeLocked would miss this pcb.
      if (pcb) tcp_close(pcb);
      s->removeLocked();
      return errorf("lwip listen");
    }
    // On success lwIP frees the given pcb and returns a smaller one, so only the result is used
    // from here.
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
    if (!s->udp || udp_bind(s->udp, IP_ANY_TYPE, port) != ERR_OK) {
      s->removeLocked();
      return errorf("lwip udp bind");
    }
    udp_recv(s->udp, &State::onUdp, s.get());
  }
  return std::shared_ptr<LwipStack>(new LwipStack(std::move(s)));
}

LwipStack::~LwipStack() { Close(); }

Error LwipStack::SendUdp(const IpAddr& peer, uint16_t peerPort, std::span<const uint8_t> payload) {
  if (s_->closed.load()) return ErrClosed();
  // The 16-bit UDP length includes the 8-byte header, which leaves 65527 for the payload.
  if (payload.size() > 0xffff - 8) return errorf("datagram too large");
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (!p) return errorf("lwip: out of memory");
  pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
  ip_addr_t to = toLwip(peer);
  err_t err;
  {
    CoreLock core;
    // The socket is missing when no Receive was given or when Close ran after the check above.
    err = s_->udp ? udp_sendto(s_->udp, p, &to, peerPort) : ERR_CLSD;
  }
  // udp_sendto leaves the pbuf with the caller, whether or not it succeeds.
  pbuf_free(p);
  if (err != ERR_OK) return errorf("lwip udp send: error {}", static_cast<int>(err));
  return {};
}

size_t LwipStack::Interfaces() {
  // The core lock exists only after initialisation. The list counted is the process's, not one
  // stack's.
  initOnce();
  CoreLock core;
  size_t n = 0;
  for (netif* i = netif_list; i; i = i->next) ++n;
  return n;
}

void LwipStack::Input(std::span<const uint8_t> packet) {
  if (s_->closed.load()) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  CoreLock core;
  // On ERR_OK lwIP has taken the pbuf; otherwise it is still ours to free. Callbacks the packet
  // triggers run inside this call, under the lock.
  if (s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
}

void LwipStack::Close() {
  // Set before the lock is taken, so callbacks still running turn new work away, and the removal
  // happens once.
  if (s_->closed.exchange(true)) return;
  CoreLock core;
  s_->removeLocked();
}

}  // namespace krav::listener::tun
