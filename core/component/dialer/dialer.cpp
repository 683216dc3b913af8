/*
 * Opens outbound stream and UDP sockets under per-call options backed by process-wide defaults. A
 * dial turns its options into one set, resolves the host, then picks a strategy: addresses in
 * turn, all at once, or IPv4 against IPv6. Each strategy ends in dialContext, which prepares a
 * socket configuration for one address and connects. Racing tasks hand their outcomes to the
 * waiting caller through a shared mailbox; once the caller has returned, the mailbox gives
 * connections back to be closed. ListenPacket skips resolving and racing but uses the same choice
 * of interface and mark.
 */
#include "component/dialer/dialer.hpp"

#include "common/log/log.hpp"
#include "common/once/once.hpp"
#include "component/dialer/bind.hpp"
#include "component/dialer/race.hpp"
#include "component/dialer/tfo_conn.hpp"
#include "component/keepalive/keepalive.hpp"
#include "net/socket/socket_core.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/sockopt/reuseaddr.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>

#include <sys/socket.h>

namespace krav::component::dialer {

using namespace std::chrono_literals;

atomic::TypedValue<std::string> defaultInterfaceName;
atomic::Int32 defaultRoutingMark;
atomic::TypedValue<InterfaceFinderPtr> defaultInterfaceFinder;
// While this is true, dialContext ignores the tfo option and connects in the ordinary way.
atomic::Bool disableTFO{!FastOpenSupported()};

namespace {

// Despite the name, DialContext reads this for UDP networks as well.
std::atomic<bool> tcpConcurrent{false};

constexpr auto kFallbackTick = 300ms;
constexpr auto kFastOpenWindow = 5s;

const Error& ErrNoIPAddress() {
  // Allocated once and not freed, so the reference stays valid even while static objects are being
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("no ip address"));
  return e;
}

bool OneFamily(const std::string& network) {
  return network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6";
}

// The interface an option set asks for towards destination.
std::string InterfaceFor(const option& opt, const IpAddr& destination) {
  // The order is the call's own name, then the process-wide name, then the finder's choice for
  // this destination. An empty result means the socket is not bound to an interface.
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  std::string name = defaultInterfaceName.Load();
  if (!name.empty()) return name;
  if (auto finder = defaultInterfaceFinder.Load()) return finder->FindInterfaceName(destination);
  return {};
}

int64_t MarkFor(const option& opt) {
  // Because 0 means "not set", a call cannot ask for an unmarked socket while defaultRoutingMark
  // is nonzero.
  return opt.routingMark != 0 ? opt.routingMark : defaultRoutingMark.Load();
}

#ifdef __linux__
net::sockopt::Control MarkControl(int64_t mark) {
  return [mark](const std::string&, const std::string&, int fd) -> Error {
    // SO_MARK takes an int, so the 64-bit option is narrowed here. A refusal by the kernel, for
    // example for lack of privilege, fails the socket instead of letting it go out unmarked.
    const int value = static_cast<int>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0)
      return wrapf(net::socket::SysError(errno), "set routing mark: {}", net::socket::SysError(errno));
    return Error();
  };
}
#endif

// Guarantees the caller's side of a race on every way out: no further
// hand-overs, the offered but untaken connections closed.
template <class T, class CloseItem>
struct ReturnGuard {
  std::shared_ptr<detail::Mailbox<T>> box;
  CloseItem close;
  // Doing this in a destructor also covers an exception and a coroutine frame destroyed while it
  // waits in Take.
  ~ReturnGuard() {
    for (auto& item : box->Return()) close(item);
  }
};

void CloseResult(dialResult& r) {
  // Failed attempts carry a null connection, and so do the Tick and Done events that reach this
  // through CloseEvent.
  if (r.conn) r.conn->Close();
}

// Parameters are taken by value because the task can outlive the caller that spawned it;
// references into the caller's frame would dangle.
awaitable<void> ParallelAttempt(std::shared_ptr<detail::Mailbox<dialResult>> box, ContextPtr ctx,
                                std::string network, IpAddr ip, std::string port, option opt) {
  auto r = co_await dialContext(ctx, network, ip, port, opt);
  dialResult res{ip, r.ok() ? *r : nullptr, r.error(), false};
  // Offer gives the item back when the caller has already returned. This task is then the
  // connection's last user and must close it, or a losing socket would stay open.
  if (auto refused = box->Offer(std::move(res))) CloseResult(*refused);
}

// What the dual-stack caller waits for.
struct RaceEvent {
  enum Kind { Result, Tick, Done } kind = Result;
  // Filled in for Result only; Tick and Done leave it empty.
  dialResult result;
};

struct FamilyRace {
  std::shared_ptr<detail::Mailbox<RaceEvent>> box = std::make_shared<detail::Mailbox<RaceEvent>>();
  // One count for each family. Each task offers its result before it counts down, and fetch_sub
  // returns the earlier value: the first to finish sees 2, the second sees 1 and offers Done. Done
  // therefore follows both results.
  std::atomic<int> running{2};
};

void CloseEvent(RaceEvent& ev) { CloseResult(ev.result); }

awaitable<void> FamilyAttempt(std::shared_ptr<FamilyRace> race, dialFunc dialFn, ContextPtr ctx,
                              std::string network, IpList ips, std::string port, option opt,
                              bool isPrimary) {
  // The list is passed as a copy because ips.front() is still needed below. It must not be empty,
  // which dualStackDialContext ensures before it starts the race.
  auto r = co_await dialFn(ctx, network, ips, port, opt);
  RaceEvent ev{RaceEvent::Result, dialResult{ips.front(), r.ok() ? *r : nullptr, r.error(), isPrimary}};
  if (auto refused = race->box->Offer(std::move(ev))) CloseEvent(*refused);
  // The last family to finish closes the queue.
  if (race->running.fetch_sub(1) == 1) (void)race->box->Offer(RaceEvent{RaceEvent::Done, {}});
}

void ArmTick(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<detail::Mailbox<RaceEvent>> box) {
  timer->expires_after(kFallbackTick);
  // The handler holds the timer and the mailbox, so both live as long as a wait is pending.
  // Cancelling the timer ends the chain through ec; a handler that was already due when the cancel
  // came is stopped by the refused Offer instead.
  timer->async_wait([timer, box](boost::system::error_code ec) {
    if (ec) return;
    if (box->Offer(RaceEvent{RaceEvent::Tick, {}})) return;  // the caller has returned
    ArmTick(timer, box);
  });
}

awaitable<Result<StreamConnPtr>> DialSerial(ContextPtr ctx, std::string network, IpList ips, std::string port,
                                            option opt) {
  // Not a coroutine itself: the arguments are moved into the inner coroutine's own parameters, so
  // nothing refers to this frame when the awaitable is run later.
  return serialDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port), std::move(opt));
}

awaitable<Result<StreamConnPtr>> DialParallel(ContextPtr ctx, std::string network, IpList ips,
                                              std::string port, option opt) {
  return parallelDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port),
                             std::move(opt));
}

}  // namespace

Option WithInterface(std::string name) {
  // The name is copied at each use, not moved out, so one Option can be applied to many calls.
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool fallback) {
  return [fallback](option& o) { o.fallbackBind = fallback; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int64_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(ResolverPtr resolver) {
  return [resolver = std::move(resolver)](option& o) { o.resolver = resolver; };
}
Option WithNetDialer(NetDialerPtr netDialer) {
  return [netDialer = std::move(netDialer)](option& o) { o.netDialer = netDialer; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mpTcp) {
  return [mpTcp](option& o) { o.mpTcp = mpTcp; };
}
Option WithOption(option other) {
  // This replaces everything set by earlier entries of the list, so options meant to refine the
  // set must come after it.
  return [other = std::move(other)](option& o) { o = other; };
}
Option WithOptions(Options options) {
  return [options = std::move(options)](option& o) {
    for (auto& apply : options)
      if (apply) apply(o);
  };
}

option applyOptions(const Options& options) {
  option o;
  // A later option wins over an earlier one for the same field, and empty functions are skipped.
  for (auto& apply : options)
    if (apply) apply(o);
  return o;
}

bool GetTcpConcurrent() { return tcpConcurrent.load(); }
void SetTcpConcurrent(bool concurrent) { tcpConcurrent.store(concurrent); }

void printMarkWarn() {
  static once::Once once;
  once.Do([] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

void bindMarkToDialer(int64_t mark, net::sockopt::DialerConfig& config, const std::string& network,
                      const IpAddr& destination) {
  (void)network;
  (void)destination;
#ifdef __linux__
  // The step joins the end of the chain, so the mark is set after an interface binding added
  // earlier, and not at all if that binding fails.
  addControlToDialer(config, MarkControl(mark));
#else
  (void)mark;
  (void)config;
  printMarkWarn();
#endif
}

void bindMarkToListenConfig(int64_t mark, net::sockopt::ListenConfig& config, const std::string& network,
                            const std::string& address) {
  (void)network;
  (void)address;
#ifdef __linux__
  addControlToListenConfig(config, MarkControl(mark));
#else
  (void)mark;
  (void)config;
  printMarkWarn();
#endif
}

awaitable<Result<std::pair<IpList, std::string>>> parseAddr(ContextPtr ctx, std::string network,
                                                            std::string address, ResolverPtr resolver) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  auto [host, port] = std::move(*hp);
  // A null resolver is replaced here, so the lookups below receive the proxy-server host resolver
  // by default.
  if (!resolver) resolver = ProxyServerHostResolver();
  Result<IpList> ips = IpList{};
  if (network == "tcp4" || network == "udp4") {
    ips = co_await LookupIPv4WithResolver(ctx, host, resolver);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await LookupIPv6WithResolver(ctx, host, resolver);
  } else {
    ips = co_await LookupIPWithResolver(ctx, host, resolver);
  }
  if (!ips.ok()) co_return wrapf(ips.error(), "dns resolve failed: {}", ips.error());
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return std::make_pair(std::move(*ips), std::move(port));
}

awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx, std::string network, IpAddr destination,
                                             std::string port, option opt) {
  // LookupIP4P may give back another address and port. From here on only ip and p count, also for
  // choosing the interface, and not the arguments.
  auto [ip, p] = LookupIP4P(destination, port);
  const std::string address = JoinHostPort(ip.String(), p);

  net::sockopt::DialerConfig config;
  if (opt.netDialer) {
    auto* plain = dynamic_cast<SocketDialer*>(opt.netDialer.get());
    // Any other kind of dialer takes over the whole attempt: the interface, mark, keep-alive,
    // multipath and fast-open steps below are not applied to it.
    if (!plain) co_return co_await opt.netDialer->DialContext(ctx, network, address);
    // This is a copy, so the control steps appended below stay with this attempt and do not pile
    // up in the shared dialer.
    config = plain->Config;
  }
  keepalive::SetNetDialer(config);
  // Overwrites whatever the copied configuration had, so the option decides even when it is false.
  config.MultipathTCP = opt.mpTcp;

  if (std::string name = InterfaceFor(opt, ip); !name.empty()) {
    Error e = opt.fallbackBind ? fallbackBindIfaceToDialer(name, config, network, ip)
                               : bindIfaceToDialer(name, config, network, ip);
    // An interface that cannot be resolved fails the attempt; it does not fall back to an unbound
    // socket.
    if (e) co_return e;
  }
  if (int64_t mark = MarkFor(opt); mark != 0) bindMarkToDialer(mark, config, network, ip);

  // Fast open reports success before anything is connected. To the strategies above this is a
  // finished attempt, so a serial dial stops at this address and a connect failure shows up later,
  // on the connection itself.
  if (opt.tfo && !disableTFO.Load()) co_return dialTFO(std::move(config), network, address);
  co_return co_await DialSocket(ctx, std::move(config), network, address);
}

StreamConnPtr dialTFO(net::sockopt::DialerConfig config, std::string network, std::string address) {
  // Built on Background and not on the dial's context, because the connect waits for the first
  // write and may run after the dial's context has ended. The window counts from here, so a first
  // write after 6 s finds the context expired.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kFastOpenWindow);
  tfoConn::DialFunc dialFn = [config = std::move(config), network = std::move(network),
                              address = std::move(address)](ContextPtr c, std::vector<uint8_t> early) {
    return DialFastOpen(std::move(c), config, network, address, std::move(early));
  };
  return std::make_shared<tfoConn>(std::move(ctx), std::move(cancel), std::move(dialFn));
}

awaitable<Result<StreamConnPtr>> serialDialContext(ContextPtr ctx, std::string network, IpList ips,
                                                   std::string port, option opt) {
  if (ips.empty()) co_return ErrNoIPAddress();
  std::vector<Error> errs;
  for (auto& ip : ips) {
    // All attempts share ctx and there is no limit per address, so a slow address uses up time
    // that the later ones would have had.
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r.ok()) co_return std::move(*r);
    errs.push_back(r.error());
  }
  co_return Error::Join(std::move(errs));
}

awaitable<Result<StreamConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, IpList ips,
                                                     std::string port, option opt) {
  if (ips.empty()) co_return ErrNoIPAddress();
  if (ips.size() == 1) co_return co_await dialContext(ctx, network, ips.front(), port, opt);

  auto box = std::make_shared<detail::Mailbox<dialResult>>();
  // Set up before the tasks start, so every way out from here on closes connections that were
  // offered but not taken.
  ReturnGuard<dialResult, void (*)(dialResult&)> guard{box, &CloseResult};
  for (auto& ip : ips) Spawn(ParallelAttempt(box, ctx, network, ip, port, opt), "dial attempt");

  std::vector<Error> errs;
  // Each attempt offers one outcome, so as many takes as addresses see them all. With three
  // addresses, a success in the second outcome returns at once, and the third attempt closes its
  // own connection if it succeeds later.
  for (size_t i = 0; i < ips.size(); ++i) {
    dialResult r = co_await box->Take();
    if (!r.error) co_return std::move(r.conn);
    errs.push_back(std::move(r.error));
  }
  co_return Error::Join(std::move(errs));
}

awaitable<Result<StreamConnPtr>> dualStackDialContext(dialFunc dialFn, ContextPtr ctx, std::string network,
                                                      IpList ips, std::string port, option opt) {
  IpList v4, v6;
  // The order within each family is kept, which is the order a serial strategy tries them in.
  for (auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return ErrNoIPAddress();
  // With one family there is nothing to race, so preference, ticks and the "connect failed" prefix
  // play no part.
  if (v4.empty()) co_return co_await dialFn(ctx, network, std::move(v6), port, opt);
  if (v6.empty()) co_return co_await dialFn(ctx, network, std::move(v4), port, opt);

  auto race = std::make_shared<FamilyRace>();
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  StreamConnPtr fallback;
  // Declared after fallback and so destroyed before it, which keeps the pointer valid. It closes a
  // fallback that was not handed out, which is why the returns below use std::exchange: they leave
  // null behind, and the returned connection stays open.
  struct Cleanup {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<FamilyRace> race;
    StreamConnPtr* fallback;
    ~Cleanup() {
      timer->cancel();
      for (auto& ev : race->box->Return()) CloseEvent(ev);
      if (*fallback) (*fallback)->Close();
    }
  } cleanup{timer, race, &fallback};

  // Ticks are counted from the start of the race, not from the fallback's connect: a fallback that
  // connects at 350 ms is taken at about 600 ms unless the preferred family settles the race
  // first.
  ArmTick(timer, race->box);
  // With prefer 0 both flags are true and the first success wins. With 4 only v4Primary is true,
  // since 4 != 6 holds and 4 != 4 does not; with 6 it is the reverse.
  const bool v4Primary = opt.prefer != 6;
  const bool v6Primary = opt.prefer != 4;
  Spawn(FamilyAttempt(race, dialFn, ctx, network, std::move(v4), port, opt, v4Primary), "dial family");
  Spawn(FamilyAttempt(race, dialFn, ctx, network, std::move(v6), port, opt, v6Primary), "dial family");

  std::vector<Error> errs;
  for (;;) {
    RaceEvent ev = co_await race->box->Take();
    switch (ev.kind) {
      case RaceEvent::Tick:
        // A tick without a fallback changes nothing, and the loop goes on waiting.
        if (fallback) co_return std::exchange(fallback, nullptr);
        break;
      case RaceEvent::Result:
        if (!ev.result.error) {
          if (ev.result.isPrimary) co_return std::move(ev.result.conn);
          if (fallback) fallback->Close();
          // The connection is held back to give the preferred family until the next tick. If that
          // family has already failed, Done follows and no tick is needed.
          fallback = std::move(ev.result.conn);
          break;
        }
        {
          Error wrapped = wrapf(ev.result.error, "connect failed: {}", ev.result.error);
          // Failures of a preferred family go to the front of the joined error. Without a
          // preference both families count as primary, so the later failure comes first.
          if (ev.result.isPrimary) {
            errs.insert(errs.begin(), std::move(wrapped));
          } else {
            errs.push_back(std::move(wrapped));
          }
        }
        break;
      case RaceEvent::Done:
        // Both families have finished by now, so a held connection means the preferred one failed.
        // The error is returned only when neither connected.
        if (fallback) co_return std::exchange(fallback, nullptr);
        co_return Error::Join(std::move(errs));
    }
  }
}

awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                             Options options) {
  option opt = applyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    // The option overrides a suffix the caller gave: "tcp6" with opt.network 4 becomes "tcp4". It
    // must happen before parseAddr, which resolves only the family named in the network.
    network = fmt::format("{}{}", network.find("tcp") != std::string::npos ? "tcp" : "udp", opt.network);
  }
  auto parsed = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!parsed.ok()) co_return parsed.error();
  auto [ips, port] = std::move(*parsed);

  const bool concurrent = tcpConcurrent.load();
  if (OneFamily(network)) {
    // Within one family the preference has no effect; only the concurrency switch picks the
    // strategy.
    if (concurrent) co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
    co_return co_await serialDialContext(ctx, network, std::move(ips), port, opt);
  }
  if (network == "tcp" || network == "udp") {
    // Without concurrency the two families still race each other, while the addresses inside each
    // are tried in turn.
    if (!concurrent) co_return co_await dualStackDialContext(&DialSerial, ctx, network, std::move(ips), port, opt);
    if (opt.prefer == 4 || opt.prefer == 6)
      co_return co_await dualStackDialContext(&DialParallel, ctx, network, std::move(ips), port, opt);
    // Concurrent and without a preference, all addresses of both families compete in a single race
    // and no tick is involved.
    co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
  }
  // Reached only after the host was resolved, so for an unknown network a lookup error is reported
  // first.
  co_return errorf("invalided network stack");
}

awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort, Options options) {
  // Only the interface, fallback-bind, reuse and mark options are read here; the network and
  // prefer options do not change the socket's family.
  option opt = applyOptions(options);
  if (ctx->Done()) co_return ctx->Err();
  net::sockopt::ListenConfig lc;
  // Added first, so address reuse is set before the interface and mark steps run.
  if (opt.addrReuse) {
    addControlToListenConfig(lc, [](const std::string&, const std::string&, int fd) {
      return net::sockopt::RawConnReuseaddr(fd);
    });
  }
  const IpAddr remote = rAddrPort.addr.Unmap();
  // Loopback peers are never bound: they stay reachable whatever the setting.
  if (!remote.IsLoopback()) {
    if (std::string name = InterfaceFor(opt, remote); !name.empty()) {
      auto bound = opt.fallbackBind ? fallbackBindIfaceToListenConfig(name, lc, network, address, rAddrPort)
                                    : bindIfaceToListenConfig(name, lc, network, address, rAddrPort);
      if (!bound.ok()) co_return bound.error();
      // With the fallback way this is now the interface's own address with the requested port;
      // otherwise it is the same text as before.
      address = std::move(*bound);
    }
  }
  // Outside the loopback check, so a socket for a loopback peer still gets the mark.
  if (int64_t mark = MarkFor(opt); mark != 0) bindMarkToListenConfig(mark, lc, network, address);
  auto udp = ListenUDP(lc, network, address);
  if (!udp.ok()) co_return udp.error();
  co_return DatagramConnPtr(std::move(*udp));
}

awaitable<Result<StreamConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // The dialer:: prefix is needed: the bare name would find this member function, not the free
  // one. Opt is passed as a whole set, while the process-wide defaults are still read at each
  // call.
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

awaitable<Result<DatagramConnPtr>> Dialer::ListenPacket(ContextPtr ctx, std::string network,
                                                        std::string address, AddrPort rAddrPort) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(rAddrPort),
                              {WithOption(Opt)});
}

DialerPtr NewDialer(Options options) { return std::make_shared<Dialer>(applyOptions(options)); }

net::sockopt::Control ICMPControl(IpAddr destination) {
  return [destination](const std::string& network, const std::string& address, int fd) -> Error {
    // A scratch configuration collects the same steps a dial would use, and RunControl then
    // applies them to the descriptor that is already open.
    net::sockopt::DialerConfig config;
    // Read inside the lambda, so a default changed after ICMPControl was called still counts for
    // sockets opened later.
    std::string name = defaultInterfaceName.Load();
    if (name.empty()) {
      if (auto finder = defaultInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
    }
    if (!name.empty()) {
      if (Error e = bindIfaceToDialer(name, config, network, destination)) return e;
    }
    if (int64_t mark = defaultRoutingMark.Load(); mark != 0) bindMarkToDialer(mark, config, network, destination);
    return net::sockopt::RunControl(config, Context::Background(), network, address, fd);
  };
}

}  // namespace krav::component::dialer
