#include "dns/server.hpp"

#include "common/log/log.hpp"
#include "common/runtime.hpp"
#include "common/utils/uuid.hpp"
#include "dns/stream_frames.hpp"
#include "net/conn/io.hpp"
#include "common/lanes.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/udp_conn.hpp"
#include "tunnel/services.hpp"

#include <atomic>
#include <malloc.h>
#include <mutex>

namespace krav::dns {

namespace {

constexpr uint32_t kHostsTTL = 10;

std::string trimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Global unicast: not unspecified, loopback, multicast, link-local or the
// IPv4 broadcast address. Private ranges count.
bool isGlobalUnicast(const IpAddr& raw) {
  IpAddr ip = raw.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback()) return false;
  const uint8_t* b = ip.data();
  if (ip.Is4()) {
    if (b[0] >= 224) return b[0] < 240 ? false : !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  if (b[0] == 0xff) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

Msg servfail(const Msg& query) {
  Msg m;
  m.SetReply(query);
  m.SetRcode(RcodeServerFailure);
  return m;
}

}  // namespace

DNSContextPtr NewDNSContext(ContextPtr ctx) {
  return std::make_shared<DNSContext>(DNSContext{std::move(ctx), utils::NewUUIDV4().String(), ""});
}

Handler compose(const std::vector<Middleware>& middlewares, Handler inner) {
  Handler h = std::move(inner);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

namespace {

// What the hosts table makes of a query: an answer, a name to ask for
// instead (the entry names a domain without an entry of its own), or
// nothing.
struct HostsStep {
  enum Kind { Pass, Answer, Redirect } kind = Pass;
  Msg reply;
  std::string target;
};

HostsStep hostsStep(const std::shared_ptr<ResolverEnhancer::Mapping>& mapping, const Msg& query) {
  const Question q = query.FirstQuestion();
  auto hosts = tunnel::DefaultHosts();
  if (!isIPRequest(q) || !hosts) return {};
  const std::string host = trimDots(q.Name);
  const bool wantDomain = q.Qtype != TypeA && q.Qtype != TypeAAAA;
  auto walked = hosts->WalkHosts(host, wantDomain);
  if (walked.found && walked.value) {
    HostsStep out{HostsStep::Answer, query, {}};
    Msg& reply = out.reply;
    const auto& v = *walked.value;
    if (q.Qtype == TypeA || q.Qtype == TypeAAAA) {
      const auto expires = std::chrono::system_clock::now() + std::chrono::seconds(kHostsTTL);
      for (const auto& ip : v.IPs) {
        if ((q.Qtype == TypeA) != ip.Is4()) continue;
        (void)reply.AddRecord(Section::Answer, fmt::format("{} {} IN {} {}", q.Name, kHostsTTL,
                                                           q.Qtype == TypeA ? "A" : "AAAA", ip.String()));
        if (mapping) mapping->SetWithExpire(ip, host, expires);
      }
    } else if (q.Qtype == TypeCNAME) {
      (void)reply.PrependRecord(Section::Answer,
                                fmt::format("{} {} IN CNAME {}.", q.Name, kHostsTTL, trimDots(v.Domain)));
    }
    reply.SetReply(query);
    reply.SetRcode(RcodeSuccess);
    reply.SetAuthoritative(true);
    reply.SetRecursionAvailable(true);
    return out;
  }
  if (walked.value && walked.value->IsDomain)
    return {HostsStep::Redirect, {}, trimDots(walked.value->Domain) + "."};
  return {};
}

// The fake-address answer, or nullopt to hand the query on.
std::optional<Msg> fakeIPStep(const fakeip::SkipperPtr& skipper, const fakeip::PoolPtr& pool,
                              const fakeip::PoolPtr& pool6, int ttl, const Msg& query) {
  const Question q = query.FirstQuestion();
  const std::string host = trimDots(q.Name);
  // The pool keeps its position under these two names: they must never
  // become names of their own.
  if ((skipper && skipper->ShouldSkipped(host)) || fakeip::IsStateKey(host)) return std::nullopt;
  IpAddr ip;
  switch (q.Qtype) {
    case TypeA:
      if (!pool) return handleMsgWithEmptyAnswer(query);
      ip = pool->Lookup(host);
      break;
    case TypeAAAA:
      if (!pool6) return handleMsgWithEmptyAnswer(query);
      ip = pool6->Lookup(host);
      break;
    case 64:
    case TypeHTTPS:
      return handleMsgWithEmptyAnswer(query);
    default:
      return std::nullopt;
  }
  Msg reply = query;
  reply.ClearSection(Section::Answer);
  (void)reply.AddRecord(Section::Answer,
                        fmt::format("{} {} IN {} {}", q.Name, ttl, ip.Is4() ? "A" : "AAAA", ip.String()));
  setMsgTTL(reply, uint32_t(ttl));
  reply.SetReply(query);
  reply.SetRcode(RcodeSuccess);
  reply.SetAuthoritative(true);
  reply.SetRecursionAvailable(true);
  return reply;
}

// Remembers which name each answered global address stands for.
void recordMapping(const std::shared_ptr<ResolverEnhancer::Mapping>& mapping, const Question& q, const Msg& r) {
  if (!mapping) return;
  const std::string host = trimDots(q.Name);
  const auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < r.Count(Section::Answer); ++i) {
    const uint16_t t = r.RecordType(Section::Answer, i);
    if (t != TypeA && t != TypeAAAA) continue;
    auto data = r.RecordData(Section::Answer, i);
    IpAddr ip = IpAddr::FromBytes(data.data(), data.size()).Unmap();
    if (!isGlobalUnicast(ip)) continue;
    const uint32_t ttl = std::max<uint32_t>(1, r.RecordTTL(Section::Answer, i));
    mapping->SetWithExpire(ip, host, now + std::chrono::seconds(ttl));
  }
}

// The resolver's reply made the answer to query.
Msg resolverReply(const Msg& query, Msg reply) {
  const int rcode = reply.Rcode();
  reply.SetReply(query);
  reply.SetRcode(rcode);
  reply.SetAuthoritative(true);
  return reply;
}

// The resolver stage's answer from what its exchange gave.
Result<Msg> resolvedAnswer(const Msg& query, Result<Msg> r) {
  if (!r) {
    log::Debugln("[DNS Server] Exchange {} failed: {}", query.FirstQuestion().String(), r.error().Message());
    return r.error();
  }
  return resolverReply(query, std::move(*r));
}

}  // namespace

Middleware withHosts(std::shared_ptr<ResolverEnhancer::Mapping> mapping) {
  return [mapping](Handler next) -> Handler {
    return [mapping, next](DNSContextPtr ctx, const Msg& query) -> awaitable<Result<Msg>> {
      HostsStep step = hostsStep(mapping, query);
      if (step.kind == HostsStep::Answer) {
        ctx->SetType("host");
        co_return std::move(step.reply);
      }
      if (step.kind == HostsStep::Redirect) {
        // The name stands for a domain without entry: ask for that one.
        Msg redirected = query;
        if (!redirected.SetQuestionName(step.target).ok()) co_return co_await next(std::move(ctx), query);
        auto r = co_await next(std::move(ctx), redirected);
        if (!r) co_return r;
        Msg reply = std::move(*r);
        reply.SetReply(query);
        (void)reply.PrependRecord(Section::Answer,
                                  fmt::format("{} {} IN CNAME {}", query.FirstQuestion().Name, kHostsTTL, step.target));
        co_return reply;
      }
      co_return co_await next(std::move(ctx), query);
    };
  };
}

Middleware withFakeIP(fakeip::SkipperPtr skipper, fakeip::PoolPtr pool, fakeip::PoolPtr pool6, int ttl) {
  return [=](Handler next) -> Handler {
    return [=](DNSContextPtr ctx, const Msg& query) -> awaitable<Result<Msg>> {
      auto reply = fakeIPStep(skipper, pool, pool6, ttl, query);
      if (!reply) co_return co_await next(std::move(ctx), query);
      const uint16_t qtype = query.FirstQuestion().Qtype;
      if (qtype == TypeA || qtype == TypeAAAA) {
        if ((qtype == TypeA ? pool : pool6)) ctx->SetType("fakeip");
      }
      co_return std::move(*reply);
    };
  };
}

Middleware withMapping(std::shared_ptr<ResolverEnhancer::Mapping> mapping) {
  return [mapping](Handler next) -> Handler {
    return [mapping, next](DNSContextPtr ctx, const Msg& query) -> awaitable<Result<Msg>> {
      const Question q = query.FirstQuestion();
      if (!isIPRequest(q)) co_return co_await next(std::move(ctx), query);
      auto r = co_await next(std::move(ctx), query);
      if (!r) co_return r.error();
      recordMapping(mapping, q, *r);
      co_return r;
    };
  };
}

Handler withResolver(bool ipv6, MessageResolverPtr resolver) {
  return [ipv6, resolver](DNSContextPtr ctx, const Msg& query) -> awaitable<Result<Msg>> {
    ctx->SetType("raw");
    const Question q = query.FirstQuestion();
    if (!ipv6 && q.Qtype == TypeAAAA) co_return handleMsgWithEmptyAnswer(query);
    auto r = co_await resolver->ExchangeContext(ctx->ctx, query);
    co_return resolvedAnswer(query, std::move(r));
  };
}

Handler newHandler(MessageResolverPtr resolver, const ResolverEnhancerPtr& e) {
  std::vector<Middleware> list;
  if (e->useHosts) list.push_back(withHosts(e->mapping));
  if (e->mode == DNSMode::FakeIP) list.push_back(withFakeIP(e->fakeIPSkipper, e->fakeIPPool, e->fakeIPPool6, e->fakeIPTTL));
  if (e->mode != DNSMode::Normal) list.push_back(withMapping(e->mapping));
  return compose(list, withResolver(e->ipv6, std::move(resolver)));
}

NowHandler newNowHandler(MessageResolverPtr resolver, const ResolverEnhancerPtr& e) {
  // The same stages as newHandler, each answering only from what it holds.
  NowHandler h = [ipv6 = e->ipv6, resolver](const Msg& query) -> NowAnswer {
    if (!ipv6 && query.FirstQuestion().Qtype == TypeAAAA) return {Result<Msg>(handleMsgWithEmptyAnswer(query))};
    auto hit = resolver->CachedReply(query);
    if (!hit) return {std::nullopt, true};
    return {Result<Msg>(resolverReply(query, std::move(*hit)))};
  };
  if (e->mode != DNSMode::Normal) {
    h = [mapping = e->mapping, next = std::move(h)](const Msg& query) -> NowAnswer {
      const Question q = query.FirstQuestion();
      if (!isIPRequest(q)) return next(query);
      auto r = next(query);
      if (r.reply && r.reply->ok()) recordMapping(mapping, q, **r.reply);
      return r;
    };
  }
  if (e->mode == DNSMode::FakeIP) {
    h = [skipper = e->fakeIPSkipper, pool = e->fakeIPPool, pool6 = e->fakeIPPool6, ttl = e->fakeIPTTL,
         next = std::move(h)](const Msg& query) -> NowAnswer {
      if (auto reply = fakeIPStep(skipper, pool, pool6, ttl, query)) return {Result<Msg>(std::move(*reply))};
      return next(query);
    };
  }
  if (e->useHosts) {
    h = [mapping = e->mapping, next = std::move(h)](const Msg& query) -> NowAnswer {
      HostsStep step = hostsStep(mapping, query);
      if (step.kind == HostsStep::Answer) return {Result<Msg>(std::move(step.reply))};
      if (step.kind == HostsStep::Redirect) return {};  // the awaited chain asks for the target
      return next(query);
    };
  }
  return h;
}

awaitable<Result<Msg>> ChainService::ServeMsg(ContextPtr ctx, const Msg& query) {
  if (query.QuestionCount() == 0) co_return errorf("at least one question is required");
  co_return co_await handler_(NewDNSContext(std::move(ctx)), query);
}

NowAnswer ChainService::ServeNow(const Msg& query) {
  if (query.QuestionCount() == 0) return {Result<Msg>(errorf("at least one question is required"))};
  if (!now_) return {};
  return now_(query);
}

awaitable<Result<Msg>> ChainService::ServeMissed(ContextPtr ctx, const Msg& query) {
  if (!missed_.resolver || query.QuestionCount() == 0) co_return co_await ServeMsg(std::move(ctx), query);
  // The stages before the resolver passed the query on; its cache missed.
  auto r = co_await missed_.resolver->ExchangeMissed(std::move(ctx), query);
  auto answer = resolvedAnswer(query, std::move(r));
  const Question q = query.FirstQuestion();
  if (answer && missed_.mapping && isIPRequest(q)) recordMapping(missed_.mapping, q, *answer);
  co_return answer;
}

std::shared_ptr<ChainService> NewService(MessageResolverPtr resolver, const ResolverEnhancerPtr& enhancer) {
  auto now = newNowHandler(resolver, enhancer);
  MissedStages missed{resolver, enhancer->mode != DNSMode::Normal ? enhancer->mapping : nullptr};
  return std::make_shared<ChainService>(newHandler(std::move(resolver), enhancer), std::move(now), std::move(missed));
}

awaitable<Msg> answerQuery(std::shared_ptr<Service> service, const Msg& query) {
  if (!service) co_return servfail(query);
  auto r = co_await service->ServeMsg(Context::Background(), query);
  if (!r) co_return servfail(query);
  co_return std::move(*r);
}

// ---- the local server ----

namespace {

struct Running {
  std::string addr;
  std::shared_ptr<Service> service;
  DatagramConnPtr udp;
  // The lanes' sockets on udp's address (udp the first of them).
  std::vector<DatagramConnPtr> udpLanes;
  StreamListenerPtr tcp;
  // UDP queries being answered.
  std::atomic<int64_t> udpInFlight{0};
  // TCP clients being served.
  std::atomic<int64_t> tcpClients{0};
  // The most clients at once since the last burst ended.
  std::atomic<int64_t> tcpPeak{0};
  std::atomic<bool> stopped{false};
  // Raised (under the state's lock) whenever service changes, so the
  // serving loops reload it only then.
  std::atomic<uint64_t> serviceVersion{0};
};

// Raised (under the state's lock) whenever the admitter changes.
std::atomic<uint64_t> admitVersion{0};

std::atomic<int64_t> udpQueryLimit{kDefaultUDPQueryLimit};
std::atomic<int64_t> tcpClientLimit{kDefaultTCPClientLimit};

std::atomic<int64_t> tcpIdleMs{8000};
Clock::duration tcpIdle() { return std::chrono::milliseconds(tcpIdleMs.load()); }

struct ServerState {
  std::mutex mu;
  std::shared_ptr<Running> running;
  ServerSockets sockets;
  ClientAdmitter admit;
};

ServerState& state() {
  static ServerState s;
  return s;
}

std::shared_ptr<Service> currentService(const std::shared_ptr<Running>& run) {
  std::lock_guard lock(state().mu);
  return run->service;
}

bool admitted(const AddrPtr& client) {
  ClientAdmitter admit;
  {
    std::lock_guard lock(state().mu);
    admit = state().admit;
  }
  return !admit || admit(client);
}

awaitable<std::optional<std::vector<uint8_t>>> answerWire(std::shared_ptr<Running> run,
                                                          std::span<const uint8_t> wire) {
  auto query = Msg::Unpack(wire);
  if (!query) co_return std::nullopt;
  Msg reply = co_await answerQuery(currentService(run), *query);
  auto packed = reply.Pack();
  if (!packed) co_return std::nullopt;
  co_return std::move(*packed);
}

// Gives a counted slot back however the task ends.
struct CountedSlot {
  std::shared_ptr<Running> run;  // keeps the counter alive
  std::atomic<int64_t>& count;
  ~CountedSlot() { count.fetch_sub(1); }
};

// The query comes unpacked by the loop that tried to answer it at once;
// missed when that found it waiting only for the upstream exchange.
awaitable<void> answerUDP(std::shared_ptr<Running> run, std::shared_ptr<Service> service, DatagramConnPtr conn,
                          Msg query, AddrPtr from, bool missed) {
  CountedSlot slot{run, run->udpInFlight};
  Result<Msg> r = Error::New("no service");
  if (service) {
    ContextPtr ctx = Context::Background();
    if (missed) r = co_await service->ServeMissed(std::move(ctx), query);
    else r = co_await service->ServeMsg(std::move(ctx), query);
  }
  Msg reply = r ? std::move(*r) : servfail(query);
  auto packed = reply.Pack();
  if (packed) (void)co_await conn->WriteTo(*packed, from);
}

// What a serving loop reads for every query, reloaded only when changed: the
// loops take no shared lock per query.
struct LoopView {
  uint64_t serviceVersion = ~0ull;
  uint64_t admitVersion = ~0ull;
  std::shared_ptr<Service> service;
  ClientAdmitter admit;

  void Refresh(const Running& run) {
    const uint64_t sv = run.serviceVersion.load(std::memory_order_acquire);
    const uint64_t av = dns::admitVersion.load(std::memory_order_acquire);
    if (sv == serviceVersion && av == admitVersion) return;
    std::lock_guard lock(state().mu);
    serviceVersion = run.serviceVersion.load(std::memory_order_relaxed);
    admitVersion = dns::admitVersion.load(std::memory_order_relaxed);
    service = run.service;
    admit = state().admit;
  }
  bool Admitted(const AddrPtr& client) const { return !admit || admit(client); }
};

// What a serving loop makes of one datagram: the packed answer when the
// service has it without waiting, else the query to wait for; neither when
// it does not unpack (dropped).
struct NowOutcome {
  std::optional<std::vector<uint8_t>> answer;
  std::optional<Msg> query;
  bool missed = false;  // the query waits only for the upstream exchange
};

NowOutcome answerNow(const std::shared_ptr<Service>& service, std::span<const uint8_t> wire) {
  auto query = Msg::Unpack(wire);
  if (!query) return {};
  if (!service) return {std::nullopt, std::move(*query)};
  auto r = service->ServeNow(*query);
  if (!r.reply) return {std::nullopt, std::move(*query), r.missed};
  Msg reply = r.reply->ok() ? std::move(**r.reply) : servfail(*query);
  auto packed = reply.Pack();
  if (!packed) return {};
  return {std::move(*packed), std::nullopt};
}

awaitable<void> serveUDP(std::shared_ptr<Running> run, DatagramConnPtr conn) {
  std::vector<uint8_t> buf(65535);
  LoopView view;
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (!r) co_return;
    auto [n, from] = *r;
    view.Refresh(*run);
    if (!view.Admitted(from)) continue;
    // A cached answer goes back from this loop, on this thread, without a
    // task of its own.
    auto now = answerNow(view.service, std::span<const uint8_t>(buf.data(), n));
    if (now.answer) {
      (void)co_await conn->WriteTo(*now.answer, from);
      continue;
    }
    if (!now.query) continue;
    // A flood waits on slow upstreams in tasks of its own: beyond the limit
    // queries are dropped, as by a busy server, and the client asks again.
    if (run->udpInFlight.fetch_add(1) >= udpQueryLimit.load()) {
      run->udpInFlight.fetch_sub(1);
      continue;
    }
    // On this lane too: the upstream exchange's socket is made here, and
    // its answer comes back on this thread.
    auto ex = co_await asio::this_coro::executor;
    SpawnOn(ex, answerUDP(run, view.service, conn, std::move(*now.query), from, now.missed), "dns-udp-query");
  }
}

// A query of n bytes. Most are short: the first part is read into a buffer
// of that size, so a client that names a long query and stalls holds no
// more than a few KiB; the rest once the first part is there.
constexpr size_t kQueryFirstPart = 4096;
awaitable<Status> readQuery(StreamConn& conn, size_t n, std::vector<uint8_t>& query) {
  query.resize(std::min(n, kQueryFirstPart));
  auto st = co_await net::ReadFull(conn, query);
  if (!st || query.size() == n) co_return st;
  const size_t have = query.size();
  query.resize(n);
  st = co_await net::ReadFull(conn, std::span(query).subspan(have));
  co_return st;
}

// The allocator keeps the freed memory of a burst of clients in its arenas:
// once most of a burst has left, it goes back to the system.
constexpr int64_t kClientBurst = 256;

void raisePeak(std::atomic<int64_t>& peak, int64_t n) {
  int64_t p = peak.load();
  while (n > p && !peak.compare_exchange_weak(p, n)) {
  }
}

struct TCPClientSlot {
  std::shared_ptr<Running> run;
  ~TCPClientSlot() {
    const int64_t left = run->tcpClients.fetch_sub(1) - 1;
    int64_t peak = run->tcpPeak.load();
    if (peak >= kClientBurst && left <= peak / 4 && run->tcpPeak.compare_exchange_strong(peak, left))
      runtime::PostBlocking([] { ::malloc_trim(0); });
  }
};

awaitable<void> serveTCPConn(std::shared_ptr<Running> run, StreamConnPtr conn) {
  TCPClientSlot slot{run};
  std::vector<uint8_t> query;
  for (;;) {
    (void)conn->SetDeadline(Clock::now() + tcpIdle());
    uint8_t len[2];
    auto st = co_await net::ReadFull(*conn, len);
    if (!st) break;
    // Nothing is held for a silent client: the query's buffer comes with
    // its length and goes with its answer.
    st = co_await readQuery(*conn, size_t(len[0]) << 8 | len[1], query);
    if (!st) break;
    auto out = co_await answerWire(run, query);
    std::vector<uint8_t>().swap(query);
    if (!out) break;
    std::vector<uint8_t> frame(out->size() + 2);
    PutFrameLength(frame.data(), out->size());
    std::copy(out->begin(), out->end(), frame.begin() + 2);
    out.reset();
    (void)conn->SetDeadline(Clock::now() + tcpIdle());
    auto wrote = co_await conn->Write(frame);
    if (!wrote) break;
  }
  (void)conn->Close();
}

awaitable<void> serveTCP(std::shared_ptr<Running> run, StreamListenerPtr ln) {
  auto serve = [run](StreamConnPtr c) {
    // Over the limit a client is closed at once: it learns right away, and
    // the accept loop goes on as before. Only this loop adds to the count.
    if (!admitted(c->RemoteAddr()) || run->tcpClients.load() >= tcpClientLimit.load()) {
      (void)c->Close();
      return;
    }
    raisePeak(run->tcpPeak, run->tcpClients.fetch_add(1) + 1);
    Spawn(serveTCPConn(run, std::move(c)), "dns-tcp-conn");
  };
  auto stopped = [run] { return run->stopped.load(); };
  // Backs off while accepting fails (out of descriptors) instead of ending.
  (void)co_await net::socket::AcceptLoop(ln, "DNS server(TCP)", stopped, serve);
}

void stop(const std::shared_ptr<Running>& run) {
  if (!run) return;
  run->stopped.store(true);
  if (run->udp) (void)run->udp->Close();
  for (auto& conn : run->udpLanes) (void)conn->Close();
  if (run->tcp) (void)run->tcp->Close();
}

}  // namespace

void SetTCPIdleTimeout(std::chrono::milliseconds timeout) { tcpIdleMs.store(timeout.count()); }

void SetUDPQueryLimit(int64_t limit) { udpQueryLimit.store(limit); }

void SetTCPClientLimit(int64_t limit) { tcpClientLimit.store(limit); }

void SetServerSockets(ServerSockets sockets) {
  std::lock_guard lock(state().mu);
  state().sockets = std::move(sockets);
}

void SetServerAdmitter(ClientAdmitter admit) {
  std::lock_guard lock(state().mu);
  state().admit = std::move(admit);
  admitVersion.fetch_add(1, std::memory_order_release);
}

void ReCreateServer(const std::string& addr, std::shared_ptr<Service> service) {
  auto& s = state();
  std::shared_ptr<Running> old;
  {
    std::lock_guard lock(s.mu);
    // Same address with both sockets up: only the service changes. A
    // protocol that failed to listen is tried again.
    if (s.running && s.running->addr == addr && service && s.running->udp && s.running->tcp) {
      s.running->service = std::move(service);
      s.running->serviceVersion.fetch_add(1, std::memory_order_release);
      return;
    }
    old = std::move(s.running);
  }
  stop(old);
  if (addr.empty() || !service) return;
  auto hp = SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error().Message());
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;

  ServerSockets sockets;
  {
    std::lock_guard lock(s.mu);
    sockets = s.sockets;
  }
  if (!sockets.udp || !sockets.tcp) {
    log::Errorln("Start DNS server error: no socket functions installed");
    return;
  }
  auto run = std::make_shared<Running>();
  run->addr = addr;
  run->service = std::move(service);
  if (auto udp = sockets.udp(addr)) {
    run->udp = *udp;

    log::Infoln("DNS server(UDP) listening at: {}", run->udp->LocalAddr() ? run->udp->LocalAddr()->String() : addr);
  } else {
    log::Errorln("Start DNS server(UDP) error: {}", udp.error().Message());
  }
  if (auto tcp = sockets.tcp(addr)) {
    run->tcp = *tcp;
    log::Infoln("DNS server(TCP) listening at: {}", run->tcp->Addr()->String());
  } else {
    log::Errorln("Start DNS server(TCP) error: {}", tcp.error().Message());
  }
  if (run->udp) {
    // Served on every lane: a query is read, answered from the cache and
    // sent back on one thread, with no hand-off between threads; a miss is
    // asked on that thread too.
    // Each query to any lane: a few busy clients would otherwise load only
    // the lanes their ports hash to.
    auto served = net::socket::ServeOnLanes(run->udp, net::socket::LaneSpread::ByDatagram);
    run->udp = served.front().first;
    for (auto& [conn, ex] : served) {
      run->udpLanes.push_back(conn);
      SpawnOn(ex, serveUDP(run, conn), "dns-server-udp");
    }
  }
  if (run->tcp) Spawn(serveTCP(run, run->tcp), "dns-server-tcp");
  std::lock_guard lock(s.mu);
  s.running = std::move(run);
}

ServerAddrs ServerListenAddrs() {
  std::lock_guard lock(state().mu);
  ServerAddrs out;
  if (!state().running) return out;
  if (state().running->udp) out.udp = state().running->udp->LocalAddr();
  if (state().running->tcp) out.tcp = state().running->tcp->Addr();
  return out;
}

}  // namespace krav::dns
