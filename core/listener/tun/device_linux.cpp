/*
 * Creates and configures a TUN device on Linux and follows the machine's default route, speaking
 * rtnetlink directly. Request builds a message and Netlink sends it and waits for the kernel's
 * verdict or dump. Device::Open goes from descriptor to addresses, link, routes and finally policy
 * rules, and keeps a ready-made delete message for each rule it added, which Close sends back in
 * reverse. RouteMonitor uses kernel notifications as a mere wake-up: each one triggers a new
 * lookup by DefaultRouteInterface, and the callback runs if the result differs.
 */
#include "listener/tun/device.hpp"

#include "common/async.hpp"
#include "common/log/log.hpp"
#include "listener/tun/offload.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace krav::listener::tun {

namespace {

Error sysError(std::string_view what, int err) { return errorf("{}: {}", what, std::strerror(err)); }

// One rtnetlink request under construction: header, fixed part, attributes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags, const void* fixed, size_t fixedLen) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    append(fixed, fixedLen);
  }
  // rta_len counts the header and the data but not the padding, while the buffer grows by the
  // padded size. The name "tun0" with its NUL is 5 bytes: rta_len is 9 and the buffer grows by 4 +
  // 8 = 12, so the next attribute starts aligned.
  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    append(&a, sizeof(a));
    buf_.resize(buf_.size() - (RTA_ALIGN(sizeof(a)) - sizeof(a)));  // rtattr is already aligned
    append(data, len);
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof(v)); }
  // The terminating NUL is part of the attribute.
  void Str(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  std::vector<uint8_t> Bytes() {
    // The total length is known only once the attributes are in, so it is written here and not in
    // the constructor.
    header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    return buf_;
  }

 private:
  // Looked up anew on each use, because a resize may move the buffer and leave an old pointer
  // dangling.
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  void append(const void* data, size_t len) {
    size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(len), 0);
    if (len) std::memcpy(buf_.data() + at, data, len);
  }
  std::vector<uint8_t> buf_;
};

// A request/answer rtnetlink socket; every call waits at most 2 s.
class Netlink {
 public:
  Netlink() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends one request with an acknowledgement and gives its error.
  Error Do(std::vector<uint8_t> msg, std::string_view what) {
    if (fd_ < 0) return sysError("netlink socket", errno);
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    // Without this flag the kernel stays silent on success and the loop below would wait for its
    // timeout.
    h->nlmsg_flags |= NLM_F_ACK;
    h->nlmsg_seq = ++seq_;
    if (::send(fd_, msg.data(), msg.size(), 0) < 0) return sysError(what, errno);
    uint8_t answer[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, answer, sizeof(answer), 0);
      if (n < 0) return sysError(what, errno);
      for (auto* r = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(r, static_cast<size_t>(n));
           r = NLMSG_NEXT(r, n)) {
        // An answer to an earlier request that had timed out may still be queued; the sequence
        // number tells it apart.
        if (r->nlmsg_seq != seq_ || r->nlmsg_type != NLMSG_ERROR) continue;
        if (r->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return errorf("{}: short answer", what);
        // The kernel sends a negative errno, and 0 as the plain acknowledgement, which arrives as
        // NLMSG_ERROR too.
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
        return err == 0 ? Error() : sysError(what, err);
      }
    }
  }
  // A dump: every message is handed to visit.
  Error Dump(std::vector<uint8_t> msg, const std::function<void(const nlmsghdr*)>& visit) {
    if (fd_ < 0) return sysError("netlink socket", errno);
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_seq = ++seq_;
    if (::send(fd_, msg.data(), msg.size(), 0) < 0) return sysError("netlink dump", errno);
    std::vector<uint8_t> answer(32768);
    // A dump spans several reads and ends with NLMSG_DONE, so the request must carry NLM_F_DUMP.
    // The pointer given to visit is valid during that call only, since the next read overwrites
    // the buffer.
    for (;;) {
      ssize_t n = ::recv(fd_, answer.data(), answer.size(), 0);
      if (n < 0) return sysError("netlink dump", errno);
      for (auto* r = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(r, static_cast<size_t>(n));
           r = NLMSG_NEXT(r, n)) {
        if (r->nlmsg_seq != seq_) continue;
        if (r->nlmsg_type == NLMSG_DONE) return {};
        if (r->nlmsg_type == NLMSG_ERROR) return errorf("netlink dump failed");
        visit(r);
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

constexpr uint32_t kTxQueueLength = 4096;

Error setLink(Netlink& nl, int index, uint32_t mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  // The mask of flags to change: just IFF_UP, the others keep their state.
  ifi.ifi_change = IFF_UP;
  Request r(RTM_NEWLINK, 0, &ifi, sizeof(ifi));
  r.U32(IFLA_MTU, mtu);
  // The kernel's queue towards the reader: 500 packets by default, a few
  // milliseconds of a fast UDP flow, dropped whenever the reader's thread
  // is held up that long; this takes 50 ms at 800 Mbit/s of small
  // datagrams (TCP keeps far less queued).
  r.U32(IFLA_TXQLEN, kTxQueueLength);
  return nl.Do(r.Bytes(), "set link up");
}

Error addAddress(Netlink& nl, int index, const IpPrefix& p) {
  ifaddrmsg ifa{};
  ifa.ifa_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  ifa.ifa_prefixlen = static_cast<uint8_t>(p.Bits());
  ifa.ifa_flags = p.Addr().Is4() ? 0 : IFA_F_NODAD;  // usable at once, no duplicate detection
  ifa.ifa_index = static_cast<uint32_t>(index);
  Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof(ifa));
  // Local address and peer address are the same, which means no separate peer; the prefix length
  // alone gives the on-link network.
  r.Attr(IFA_LOCAL, p.Addr().data(), p.Addr().size());
  r.Attr(IFA_ADDRESS, p.Addr().data(), p.Addr().size());
  return nl.Do(r.Bytes(), "add address " + p.String());
}

Error addRoute(Netlink& nl, int index, int table, const IpPrefix& p) {
  rtmsg rt{};
  rt.rtm_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  rt.rtm_dst_len = static_cast<uint8_t>(p.Bits());
  // The field has 8 bits and cannot hold a table such as 2022, so the number travels in RTA_TABLE
  // below.
  rt.rtm_table = RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  Request r(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &rt, sizeof(rt));
  IpPrefix m = p.Masked();
  if (p.Bits() > 0) r.Attr(RTA_DST, m.Addr().data(), m.Addr().size());
  r.U32(RTA_OIF, static_cast<uint32_t>(index));
  r.U32(RTA_TABLE, static_cast<uint32_t>(table));
  return nl.Do(r.Bytes(), "add route " + p.String());
}

// One policy rule; `extra` adds its selector.
std::vector<uint8_t> rule(uint16_t type, int family, int priority, int table, bool invert,
                          const std::function<void(Request&, fib_rule_hdr&)>& extra) {
  fib_rule_hdr h{};
  h.family = static_cast<uint8_t>(family);
  h.action = FR_ACT_TO_TBL;
  h.table = RT_TABLE_UNSPEC;
  if (invert) h.flags |= FIB_RULE_INVERT;
  // The selector may set the prefix length in the fixed part: build twice.
  Request probe(type, 0, &h, sizeof(h));
  extra(probe, h);
  // NLM_F_EXCL makes an identical existing rule an error instead of a silent duplicate, which is
  // why Open deletes stale ones first.
  Request r(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, &h, sizeof(h));
  r.U32(FRA_PRIORITY, static_cast<uint32_t>(priority));
  r.U32(FRA_TABLE, static_cast<uint32_t>(table));
  extra(r, h);
  return r.Bytes();
}

// Turns an add message into the matching delete in place. The selector, priority and table stay as
// they are, since the kernel finds the rule to delete by comparing them; the create flags are
// dropped.
uint16_t deleteOf(std::vector<uint8_t>& msg) {
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_type = RTM_DELRULE;
  h->nlmsg_flags = NLM_F_REQUEST;
  return h->nlmsg_type;
}

// The rules of one family, in the order of the layout above.
std::vector<std::vector<uint8_t>> familyRules(const DeviceOptions& o, int family,
                                              const std::vector<IpPrefix>& excluded) {
  std::vector<std::vector<uint8_t>> out;
  const int R = o.RuleIndex, T = o.TableIndex;
  auto toMain = [&](const std::function<void(Request&, fib_rule_hdr&)>& sel) {
    out.push_back(rule(RTM_NEWRULE, family, R, RT_TABLE_MAIN, false, sel));
  };
  toMain([&o](Request& r, fib_rule_hdr&) { r.Str(FRA_IFNAME, o.Name); });
  // A suppress length of 0 discards a match whose prefix length is 0, so a default route found in
  // main is ignored and the lookup moves on to the next rule.
  if (!o.StrictRoute) toMain([](Request& r, fib_rule_hdr&) { r.U32(FRA_SUPPRESS_PREFIXLEN, 0); });
  for (const auto& p : excluded) {
    IpPrefix m = p.Masked();
    toMain([m](Request& r, fib_rule_hdr& h) {
      // The prefix length belongs to the fixed header and not to the attribute, hence the two
      // passes in rule.
      h.dst_len = static_cast<uint8_t>(m.Bits());
      r.Attr(FRA_DST, m.Addr().data(), m.Addr().size());
    });
  }
  for (const auto& u : o.ExcludeUID) {
    toMain([u](Request& r, fib_rule_hdr&) {
      fib_rule_uid_range range{u.Start, u.End};
      r.Attr(FRA_UID_RANGE, &range, sizeof(range));
    });
  }
  for (const auto& p : o.ExcludeSrcPort) {
    toMain([p](Request& r, fib_rule_hdr&) {
      fib_rule_port_range range{p.Start, p.End};
      r.Attr(FRA_SPORT_RANGE, &range, sizeof(range));
    });
  }
  for (const auto& p : o.ExcludeDstPort) {
    toMain([p](Request& r, fib_rule_hdr&) {
      fib_rule_port_range range{p.Start, p.End};
      r.Attr(FRA_DPORT_RANGE, &range, sizeof(range));
    });
  }
  for (const auto& name : o.ExcludeInterface) {
    toMain([name](Request& r, fib_rule_hdr&) { r.Str(FRA_IFNAME, name); });
  }
  // One priority later than the exceptions: with a rule index of 9000 those sit at 9000 and are
  // tried before these at 9001.
  auto toTable = [&](const std::function<void(Request&, fib_rule_hdr&)>& sel) {
    out.push_back(rule(RTM_NEWRULE, family, R + 1, T, false, sel));
  };
  for (const auto& u : o.IncludeUID) {
    toTable([u](Request& r, fib_rule_hdr&) {
      fib_rule_uid_range range{u.Start, u.End};
      r.Attr(FRA_UID_RANGE, &range, sizeof(range));
    });
  }
  for (const auto& name : o.IncludeInterface) {
    toTable([name](Request& r, fib_rule_hdr&) { r.Str(FRA_IFNAME, name); });
  }
  // The catch-all exists only without include lists. With one, traffic that matches none of its
  // entries falls through to the machine's later rules and stays out of the adapter.
  if (o.IncludeUID.empty() && o.IncludeInterface.empty()) toTable([](Request&, fib_rule_hdr&) {});
  return out;
}

// The checksum and TCP segmentation offloads, with UDP's where the kernel
// has them (6.2 on; older headers lack the flags).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
// Read at the start of enableOffloads, so a change affects devices opened later and not those
// already open.
std::atomic<bool> refuseOffloads{false};
std::atomic<bool> offloadOffSaid{false};

// udp: whether the kernel took UDP's too (and so also takes UDP
// super-packets written to the device).
Error enableOffloads(int fd, bool& udp) {
  udp = false;
  if (refuseOffloads.load()) return errorf("TUNSETOFFLOAD: refused");
  // Both sides must agree on the header's size, or each packet would be read at the wrong offset.
  int size = static_cast<int>(kVnetHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return sysError("TUNSETVNETHDRSZ", errno);
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  // The kernel rejects the whole set when it does not know one flag, so UDP's are tried together
  // with TCP's first and TCP's alone after that.
  if (::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) {
    udp = true;
    return {};
  }
  if (::ioctl(fd, TUNSETOFFLOAD, tcp) == 0) return {};
  return sysError("TUNSETOFFLOAD", errno);
}

// Once per process: every device after the first would say the same.
void logOffloadOff(const std::string& why) {
  if (!offloadOffSaid.exchange(true)) log::Warnln("[TUN] segmentation offload off ({}): one packet per read and write", why);
}

}  // namespace

void RefuseOffloadsForTests(bool refuse) {
  refuseOffloads.store(refuse);
  offloadOffSaid.store(false);
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& o) {
  if (o.FileDescriptor != 0) return errorf("invalid argument");
  // IFNAMSIZ is 16 and includes the NUL, so 15 characters is the longest name.
  if (o.Name.size() >= IFNAMSIZ) return errorf("interface name too long: {}", o.Name);
  std::unique_ptr<Device> d(new Device());
  ifreq ifr{};
  // At most two passes: the first with the offloads if they are wanted, the second plain. Without
  // the wish for offloads the first pass is already the plain one and ends the loop.
  for (bool offload : {o.Offload, false}) {
    // Closing the descriptor removes the device of the first pass, which frees its name for the
    // second.
    if (d->fd_ >= 0) ::close(d->fd_);
    d->fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d->fd_ < 0) return sysError("open /dev/net/tun", errno);
    ifr = ifreq{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, o.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(d->fd_, TUNSETIFF, &ifr) < 0) {
      // A failure with the header may be due to the header, so the plain pass gets its chance; the
      // error of that pass is final.
      if (offload) continue;
      return sysError("create " + o.Name, errno);
    }
    if (!offload) break;
    if (Error e = enableOffloads(d->fd_, d->udpOffload_)) {
      // The device goes with its descriptor: made again without the header.
      logOffloadOff(e.Message());
      continue;
    }
    d->offload_ = true;
    break;
  }
  // The kernel writes back the name it really gave, which differs from the request when that was a
  // pattern like "tun%d".
  d->name_ = ifr.ifr_name;
  d->index_ = static_cast<int>(::if_nametoindex(d->name_.c_str()));
  if (d->index_ == 0) return sysError("index of " + d->name_, errno);
  Netlink nl;
  for (const auto& p : o.Inet4Address)
    if (Error e = addAddress(nl, d->index_, p)) return e;
  for (const auto& p : o.Inet6Address)
    if (Error e = addAddress(nl, d->index_, p)) return e;
  // Has to come before the routes, because the kernel refuses a route over a link that is down.
  if (Error e = setLink(nl, d->index_, o.MTU)) return e;
  if (!o.AutoRoute) return d;
  auto family = [&](int af, const std::vector<IpPrefix>& addrs, const std::vector<IpPrefix>& routes,
                    const std::vector<IpPrefix>& excluded, const char* all) -> Error {
    // A family without an address on the adapter gets neither routes nor rules, so its traffic
    // keeps to the machine's own routing.
    if (addrs.empty()) return {};
    std::vector<IpPrefix> list = routes;
    if (list.empty()) list.push_back(*IpPrefix::Parse(all));
    // Routes first, rules second: once a rule points at the table, the table is already filled.
    for (const auto& p : list)
      if (Error e = addRoute(nl, d->index_, o.TableIndex, p)) return e;
    for (auto& msg : familyRules(o, af, excluded)) {
      // The same rule left by a process that ended without closing (the
      // device and its routes go with the process, rules stay) goes first.
      std::vector<uint8_t> stale = msg;
      deleteOf(stale);
      // Each delete removes one copy, so it is repeated until the kernel reports that none is
      // left, at most 16 times.
      for (int i = 0; i < 16 && !nl.Do(stale, "delete rule"); ++i) {
      }
      if (Error e = nl.Do(msg, "add rule")) return e;
      deleteOf(msg);
      // Stored after the add succeeded, and already as a delete, so Close undoes exactly the rules
      // that were put in place.
      d->rules_.push_back(std::move(msg));
    }
    return {};
  };
  if (Error e = family(AF_INET, o.Inet4Address, o.Inet4Routes, o.Inet4Exclude, "0.0.0.0/0")) {
    (void)d->Close();
    return e;
  }
  if (Error e = family(AF_INET6, o.Inet6Address, o.Inet6Routes, o.Inet6Exclude, "::/0")) {
    (void)d->Close();
    return e;
  }
  return d;
}

Device::~Device() { (void)Close(); }

// The caller must close the descriptor from now on. Close still deletes the rules afterwards, but
// the device lives until that descriptor is closed.
int Device::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Device::Write(std::span<const uint8_t> packet) const {
  if (fd_ < 0) return;
  uint8_t header[kVnetHeaderSize] = {};
  // With offloads on, the header goes out in front of the packet; otherwise writing starts at the
  // second element and the packet goes alone.
  iovec iov[2] = {{header, sizeof(header)}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  (void)!::writev(fd_, offload_ ? iov : iov + 1, offload_ ? 2 : 1);
}

Error Device::Close() {
  if (closed_) return {};
  closed_ = true;
  Error err;
  if (!rules_.empty()) {
    Netlink nl;
    // Backwards, so that within a family the rules leading into the table go before the
    // exceptions; excluded traffic does not slip into the adapter during the teardown. A failed
    // delete does not stop the rest, and the first error is the one returned.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
      if (Error e = nl.Do(*it, "delete rule"); e && !err) err = e;
    rules_.clear();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return err;
}

std::string DefaultRouteInterface(const std::string& skip) {
  Netlink nl;
  std::string best;
  for (int af : {AF_INET, AF_INET6}) {
    rtmsg rt{};
    rt.rtm_family = static_cast<uint8_t>(af);
    Request r(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof(rt));
    // Reset per family, as metrics are compared within one family: an IPv4 default route with
    // metric 600 wins over an IPv6 one with 100.
    uint32_t bestMetric = UINT32_MAX;
    std::string found;
    (void)nl.Dump(r.Bytes(), [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Length 0 marks a default route; the type check leaves out unreachable and blackhole
      // defaults, which lead to no interface.
      if (m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) return;
      // rtm_table has 8 bits; the RTA_TABLE attribute overrides it when present. A route without a
      // priority attribute counts as metric 0, the most preferred.
      uint32_t table = m->rtm_table, oif = 0, metric = 0;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // The copy below reads 4 bytes, so shorter attributes are passed over.
        if (RTA_PAYLOAD(a) < 4) continue;
        uint32_t v;
        std::memcpy(&v, RTA_DATA(a), 4);
        if (a->rta_type == RTA_TABLE) table = v;
        if (a->rta_type == RTA_OIF) oif = v;
        if (a->rta_type == RTA_PRIORITY) metric = v;
      }
      // A multipath route names its interfaces inside the nexthop list and has no RTA_OIF, so it
      // is not considered.
      if (table != RT_TABLE_MAIN || oif == 0) return;
      char name[IF_NAMESIZE] = {};
      if (!::if_indextoname(oif, name) || skip == name) return;
      // The strict comparison lets the first route listed win a tie.
      if (metric < bestMetric) bestMetric = metric, found = name;
    });
    if (!found.empty()) return found;
  }
  return best;
}

// Shared by the monitor and its task, so it stays valid while the task finishes after the monitor
// is gone. mu guards current, which the task writes and DefaultInterface reads from other threads.
struct RouteMonitor::State {
  std::string skip;
  Callback callback;
  Executor ex;
  std::unique_ptr<asio::posix::stream_descriptor> stream;
  mutable std::mutex mu;
  std::string current;
  std::atomic<bool> closed{false};
};

namespace {

awaitable<void> watch(std::shared_ptr<RouteMonitor::State> s) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto [ec, n] = co_await s->stream->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (s->closed.load()) co_return;
    // no_buffer_space means that notifications were lost. That does no harm here, since the routes
    // are looked up afresh and the messages are not parsed.
    if (ec && ec != asio::error::no_buffer_space) co_return;
    // The kernel reports a change in several messages; look once they are read.
    std::string now = DefaultRouteInterface(s->skip);
    bool changed;
    {
      std::lock_guard lock(s->mu);
      changed = now != s->current;
      s->current = now;
    }
    // Called after the lock is released, so the callback may itself ask for DefaultInterface.
    if (changed && s->callback) s->callback(now);
  }
}

}  // namespace

Result<std::shared_ptr<RouteMonitor>> RouteMonitor::Start(std::string skip, Callback callback) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return sysError("netlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return sysError("netlink bind", e);
  }
  auto s = std::make_shared<State>();
  s->skip = std::move(skip);
  s->callback = std::move(callback);
  // Looked up after the bind, so a change that happens in between is already queued and wakes the
  // task. The callback is not told this first value; DefaultInterface gives it.
  s->current = DefaultRouteInterface(s->skip);
  s->ex = runtime::NewStrand();
  s->stream = std::make_unique<asio::posix::stream_descriptor>(s->ex, fd);
  SpawnOn(s->ex, watch(s), "tun route monitor");
  return std::shared_ptr<RouteMonitor>(new RouteMonitor(std::move(s)));
}

RouteMonitor::~RouteMonitor() { (void)Close(); }

std::string RouteMonitor::DefaultInterface() const {
  std::lock_guard lock(s_->mu);
  return s_->current;
}

Error RouteMonitor::Close() {
  // Set before the stream is closed, so a read that still completes ends the task without a
  // callback. One that has already passed the check in watch may still call back after Close
  // returns.
  if (s_->closed.exchange(true)) return {};
  auto s = s_;
  // The stream is used on the strand, so it is closed there too; the captured pointer keeps the
  // state alive until this has run.
  asio::post(s->ex, [s] {
    boost::system::error_code ec;
    s->stream->close(ec);
  });
  return {};
}

}  // namespace krav::listener::tun
