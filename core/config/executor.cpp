/*
 * Puts a parsed configuration into effect across the process-wide state of the tunnel, DNS,
 * listeners and dialer. ApplyConfig serialises callers on executorLock and hands over to
 * applyLocked, which suspends the tunnel, swaps in the new tables and settings, waits a bounded
 * time for the providers to load and then lets the tunnel run. Reading and parsing a file are
 * separate steps that change none of this state. GetGeneral collects the live general settings
 * from the components that hold them, and updateGeneral writes many of them back. Shutdown stops
 * the listeners and the DNS server before it saves the fake address pools.
 */
#include "config/executor.hpp"

#include "adapter/group/groupbase.hpp"
#include "adapter/outbound/base.hpp"
#include "adapter/inbound/access.hpp"
#include "adapter/inbound/listen.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/proxy.hpp"
#include "common/constant.hpp"
#include "common/log/log.hpp"
#include "component/auth/auth.hpp"
#include "component/ca/ca.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/dialer/dialer.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/http.hpp"
#include "component/iface/iface.hpp"
#include "component/keepalive/keepalive.hpp"
#include "component/ntp/ntp.hpp"
#include "component/resolver/resolver.hpp"
#include "component/resource/blocking.hpp"
#include "component/resource/vehicle.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "component/updater/updater.hpp"
#include "config/config.hpp"
#include "dns/enhancer.hpp"
#include "dns/resolver.hpp"
#include "dns/server.hpp"
#include "listener/auth/auth.hpp"
#include "listener/inner/inner.hpp"
#include "listener/listener.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace krav::executor {

namespace {

using namespace std::chrono_literals;

// Allocated once and never destroyed, so a coroutine still running at process exit cannot meet a
// destroyed mutex. It is an AsyncMutex because the holder suspends many times while applying.
AsyncMutex& executorLock() {
  static AsyncMutex& m = *new AsyncMutex();
  return m;
}

// mu guards both functions. Users copy the function out under the lock and call the copy after
// releasing it, so a hook may itself install another hook without deadlock.
struct Hooks {
  std::mutex mu;
  std::function<void(const std::string&)> providerLoaded;
  PortForwardPatcher portForwards;
};
Hooks& hooks() {
  static Hooks& h = *new Hooks();
  return h;
}

std::function<void(const std::string&)> providerLoadedHook() {
  std::lock_guard lock(hooks().mu);
  return hooks().providerLoaded;
}

// The sniffer dispatcher as the tunnel sees it.
class snifferDispatcher final : public tunnel::SnifferDispatcher {
 public:
  explicit snifferDispatcher(component::sniffer::DispatcherPtr d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enable(); }
  awaitable<tunnel::SniffResult> TCPSniff(net::BufferedConnPtr conn, Metadata& metadata) override {
    using component::sniffer::SniffOutcome;
    switch (co_await d_->TCPSniff(std::move(conn), metadata)) {
      case SniffOutcome::Found: co_return tunnel::SniffResult::Found;
      case SniffOutcome::Closed: co_return tunnel::SniffResult::Closed;
      default: co_return tunnel::SniffResult::NotFound;
    }
  }
  PacketSenderPtr UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender) override {
    return d_->UDPSniff(std::move(packet), std::move(sender));
  }

 private:
  component::sniffer::DispatcherPtr d_;
};

// The dispatcher of the settings behind the tunnel's seam.
Result<tunnel::SnifferDispatcherPtr> TunnelDispatcher(const config::SnifferSettings& settings) {
  auto d = component::sniffer::NewDispatcher(settings);
  if (!d.ok()) return d.error();
  return tunnel::SnifferDispatcherPtr(std::make_shared<snifferDispatcher>(*d));
}

// Written only when it changes: every write of the environment races with
// readers on other threads.
void setEnvTrue(const char* name) {
  const char* now = std::getenv(name);
  if (now == nullptr || std::string_view(now) != "true") setenv(name, "true", 1);
}

void updateExperimental(const config::Experimental& c) {
  // Process environment values that the QUIC layer reads; off leaves them.
  if (c.QUICDisableGSO) setEnvTrue(kQUICDisableGSOEnv);
  if (c.QUICDisableECN) setEnvTrue(kQUICDisableECNEnv);
  component::resolver::SetIP4PEnable(c.IP4PEnable);
}

void updateUsers(const std::vector<config::User>& users) {
  std::vector<component::auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  auto authenticator = component::auth::NewAuthenticator(list);
  // Stored even when it is null, so a configuration whose user list gives no authenticator
  // replaces the one from the previous configuration; only the log line depends on it.
  listener::auth::DefaultAuthStore()->SetAuthenticator(authenticator);
  if (authenticator) log::Infoln("Authentication of local server updated");
}

void updateCertificates(const config::TLS& tls) {
  // Comes first so that the loop builds on a reset state and not on the certificates of the
  // previous configuration. An entry that cannot be added is logged and skipped, and the rest are
  // still tried.
  component::ca::ResetCertificate();
  for (const auto& cert : tls.CustomTrustCert) {
    if (auto st = component::ca::AddCertificate(cert); !st.ok())
      log::Warnln("{}\nadd error: {}", cert, st.error().Message());
  }
}

void updateSniffer(const config::SnifferSettings& settings) {
  auto dispatcher = TunnelDispatcher(settings);
  tunnel::SnifferDispatcherPtr installed;
  if (dispatcher.ok()) {
    installed = *dispatcher;
  } else {
    log::Warnln("initial sniffer failed, err:{}", dispatcher.error().Message());
    // A default-constructed dispatcher takes the place of the one that failed to build, so the
    // dispatcher of the previous configuration does not stay installed.
    installed = std::make_shared<snifferDispatcher>(std::make_shared<component::sniffer::Dispatcher>());
  }
  tunnel::UpdateSniffer(installed);
  if (settings.Enable)
    log::Infoln("Sniffer is loaded and working");
  else
    log::Infoln("Sniffer is closed");
}

void updateHosts(const config::HostTablePtr& hosts) { tunnel::SetHosts(hosts); }

void updateNTP(const config::NTP& ntp) {
  if (!ntp.Enable) {
    // Switching NTP off also goes through the re-creation, with an empty server, so that a service
    // started by an earlier configuration does not simply carry on.
    component::ntp::ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  component::ntp::ReCreateNTPService(NTPAddress(ntp.Server, ntp.Port), ntp.Interval, ntp.DialerProxy,
                                     tunnel::Tunnel(), ntp.WriteToSystem);
}

// The set's own resolver when it has name servers, else its main one.
component::resolver::MainResolverPtr OrMain(const dns::ResolverPtr& own, const dns::ResolverPtr& main) {
  // Mind the name: own is chosen when Invalid() returns true. Negating the call would hand out the
  // own resolver exactly when it has no name servers.
  return own && own->Invalid() ? own : main;
}

// The local DNS server answers the clients the proxy ports admit; with
// allow-lan off only this machine, so the default listen address on every
// interface is no open resolver for the network.
bool admitDNSClient(const AddrPtr& client) {
  // Here too the result reads opposite to the name: false refuses the client, and true lets it go
  // on to the allow-lan check.
  if (!adapter::inbound::IsRemoteAddrDisAllowed(client)) return false;
  if (listener::AllowLan()) return true;
  auto ap = client ? client->GetAddrPort() : std::nullopt;
  return ap && ap->addr.Unmap().IsLoopback();
}

// Replaces the whole DNS setup. With DNS off, every global that the other branch fills is set to
// null and the server is re-created with an empty address. With DNS on, the resolvers, enhancer
// and service are built first, then published, and the listening server comes last so that its
// queries meet the new objects.
void updateDNS(const config::DNS& section, bool generalIPv6) {
  namespace resolver = component::resolver;
  if (!section.Enable) {
    resolver::SetDefaultResolver(nullptr);
    resolver::SetDefaultHostMapper(nullptr);
    resolver::SetDefaultService(nullptr);
    tunnel::SetResolverEnhancer(nullptr);
    resolver::SetProxyServerHostResolver(nullptr);
    resolver::SetDirectHostResolver(nullptr);
    adapter::outbound::SetAdapterResolvers(nullptr, nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  dns::Config c;
  c.NameServer = section.NameServer;
  c.Fallback = section.Fallback;
  c.DefaultNameserver = section.DefaultNameserver;
  c.ProxyServerNameserver = section.ProxyServerNameserver;
  c.DirectNameServer = section.DirectNameServer;
  c.DirectFollowPolicy = section.DirectFollowPolicy;
  // Both switches must be on: with IPv6 off in the general section, the DNS section cannot turn it
  // on by itself. The enhancer below gets the same value.
  c.IPv6 = generalIPv6 && section.IPv6;
  c.IPv6Timeout = section.IPv6Timeout;
  c.FallbackIPFilter = section.FallbackIPFilter;
  c.FallbackDomainFilter = section.FallbackDomainFilter;
  c.NameServerPolicy = section.NameServerPolicy;
  c.ProxyServerPolicy = section.ProxyServerPolicy;
  c.CacheAlgorithm = section.CacheAlgorithm;
  c.CacheMaxSize = section.CacheMaxSize;
  auto set = dns::NewResolver(std::move(c));
  dns::EnhancerOptions eo;
  eo.IPv6 = generalIPv6 && section.IPv6;
  eo.Mode = section.EnhancedMode;
  if (section.FakeIPPool) eo.Pool = section.FakeIPPool->Pool;
  if (section.FakeIPPool6) eo.Pool6 = section.FakeIPPool6->Pool;
  if (section.FakeIPSkipper) {
    auto skipper = std::make_shared<dns::fakeip::Skipper>();
    skipper->Rules = section.FakeIPSkipper->Rules;
    skipper->Host = section.FakeIPSkipper->Host;
    skipper->Mode = section.FakeIPSkipper->Mode;
    eo.FakeIPSkipper = std::move(skipper);
  }
  eo.FakeIPTTL = section.FakeIPTTL;
  eo.UseHosts = section.UseHosts;
  auto enhancer = dns::NewEnhancer(eo);
  // Must run before SetDefaultHostMapper below, while the global still holds the enhancer of the
  // previous configuration, whose state is carried over here. On the first run, or after DNS was
  // off, there is none and the new enhancer starts fresh.
  if (auto previous = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::DefaultHostMapper()))
    enhancer->PatchFrom(*previous);
  auto service = dns::NewService(set, enhancer);
  resolver::SetDefaultResolver(set);
  resolver::SetDefaultHostMapper(enhancer);
  tunnel::SetResolverEnhancer(enhancer);
  resolver::SetDefaultService(service);
  resolver::SetUseSystemHosts(section.UseSystemHosts);
  // Without usable name servers of their own, the direct and proxy-server lookups share the main
  // resolver.
  auto direct = OrMain(set->DirectResolver, set->Main);
  resolver::SetProxyServerHostResolver(OrMain(set->ProxyResolver, set->Main));
  resolver::SetDirectHostResolver(direct);
  adapter::outbound::SetAdapterResolvers(set, direct);
  // The admitter and the socket functions are set before ReCreateServer, so the server never
  // starts listening without the client check in place.
  dns::SetServerAdmitter(admitDNSClient);
  dns::SetServerSockets({[](const std::string& addr) { return adapter::inbound::ListenPacket("udp", addr); },
                         [](const std::string& addr) { return adapter::inbound::Listen("tcp", addr); }});
  dns::ReCreateServer(section.Listen, service);
}

void patchTunnel(const std::vector<config::Tunnel>& tunnels) {
  PortForwardPatcher patcher;
  {
    std::lock_guard lock(hooks().mu);
    patcher = hooks().portForwards;
  }
  // An installed patcher replaces listener::PatchTunnel entirely; it is not called in addition to
  // it. Either way the full list is passed, including an empty one.
  if (patcher) {
    patcher(tunnels, tunnel::Tunnel());
    return;
  }
  std::vector<listener::ForwardEntry> entries;
  entries.reserve(tunnels.size());
  for (const auto& t : tunnels) entries.push_back({t.Network, t.Address, t.Target, t.Proxy});
  listener::PatchTunnel(entries, tunnel::Tunnel());
}

// What the loads need of a provider, for both kinds.
struct Loadable {
  std::string name;
  component::resource::VehicleType vehicle;
  std::function<awaitable<::krav::Status>()> initial;
};

// Loads one provider and counts it as finished, whether it succeeded or not. The parameters are
// taken by value because this coroutine can outlive loadProviders, which stops waiting at the time
// limit.
awaitable<void> initialOne(Loadable p, bool ruleProvider, std::shared_ptr<std::atomic<int>> remaining,
                           CancelFunc allDone) {
  if (p.vehicle == component::resource::VehicleType::Compatible)
    log::Infoln("Start initial compatible provider {}", p.name);
  else
    log::Infoln("Start initial provider {}", p.name);
  auto st = co_await p.initial();
  if (st.ok()) {
    if (auto hook = providerLoadedHook()) hook(p.name);
  } else if (ruleProvider) {
    log::Warnln("initial rule provider {} error: {}", p.name, st.error().Message());
  } else {
    log::Warnln("initial proxy provider {} error: {}", p.name, st.error().Message());
  }
  // fetch_sub returns the value before the subtraction: with three providers the tasks see 3, 2
  // and 1, and the one that sees 1 is the last and ends the wait.
  if (remaining->fetch_sub(1) == 1) allDone(Error());
}

// Starts all loads side by side and returns when the last one finishes or kProviderInitialWait has
// passed, whichever comes first. The time limit ends only the wait: the context is not passed to
// the loads, so slow ones go on in the background and still call the loaded hook when they
// succeed.
awaitable<void> loadProviders(std::vector<Loadable> providers, bool ruleProvider) {
  // With no task to count down, nothing would end the wait early and the caller would sit out the
  // full time limit.
  if (providers.empty()) co_return;
  auto remaining = std::make_shared<std::atomic<int>>(int(providers.size()));
  auto [wait, cancel] = Context::WithTimeout(Context::Background(), kProviderInitialWait);
  for (auto& p : providers) Spawn(initialOne(std::move(p), ruleProvider, remaining, cancel), "provider-initial");
  co_await WaitDone(wait);
  cancel(Error());
  // A count above zero means that the time limit, not the last load, ended the wait.
  if (remaining->load() > 0)
    log::Warnln("provider initial loading exceeded {}, continue without waiting",
                component::ntp::DurationString(kProviderInitialWait));
}

awaitable<void> loadProvider(const config::ProviderMap& providers) {
  std::vector<Loadable> list;
  for (const auto& [name, p] : providers) {
    if (!p) continue;
    auto initial = [p]() { return p->Initial(); };
    list.push_back({name, p->VehicleType(), initial});
  }
  co_await loadProviders(std::move(list), false);
}

awaitable<void> loadProvider(const config::RuleProviders& providers) {
  std::vector<Loadable> list;
  for (const auto& [name, p] : providers) {
    if (!p) continue;
    auto initial = [p]() { return p->Initial(); };
    list.push_back({name, p->VehicleType(), initial});
  }
  co_await loadProviders(std::move(list), true);
}

// Sets the switch for storing selections in both directions, but reapplies saved ones only when it
// is on.
void updateProfile(const config::Config& cfg) {
  component::cachefile::storeSelectedSwitch.store(cfg.Profile.StoreSelected);
  if (cfg.Profile.StoreSelected) patchSelectGroup(cfg.Proxies);
}

awaitable<void> updateUpdater(const config::Config& cfg) {
  component::updater::SetAutoUpdateSettings({cfg.General.GeoAutoUpdate, cfg.General.GeoUpdateInterval});
  auto ui = component::updater::NewUiUpdater(cfg.Controller.ExternalUI, cfg.Controller.ExternalUIURL,
                                             cfg.Controller.ExternalUIName);
  component::updater::SetDefaultUiUpdater(ui);
  // Awaited while ApplyConfig still holds executorLock, so another configuration waits until this
  // returns. The tunnel is already running by then.
  co_await ui->AutoDownloadUI();
}

// Closes the providers the tunnel offered until now that the new
// configuration does not hold: a task of theirs (a first load, a pull)
// may keep them alive past their configuration, and its fetch must end
// with it.
template <class Closable, class Old, class Current>
void closeReplaced(const Old& old, const Current& current) {
  for (const auto& [name, p] : old) {
    auto kept = current.find(name);
    // Compares the object and not just the name: a provider "a" that was rebuilt under the same
    // name is a different object, so the old one is closed, while one carried over unchanged stays
    // open.
    if (kept != current.end() && kept->second.get() == p.get()) continue;
    // Entries that are not of the Closable type are passed over, and a failed Close is ignored
    // because the provider is being dropped anyway.
    if (auto closable = std::dynamic_pointer_cast<Closable>(p)) (void)closable->Close();
  }
}

// Hands what the previous configuration held back to the system.
void reclaimMemory() { malloc_trim(0); }

// Must run with executorLock held. The order matters: the tunnel is suspended before its tables
// change, the new settings are in place before the providers load, and traffic resumes only after
// both kinds of provider have loaded or run out of time.
awaitable<void> applyLocked(std::shared_ptr<config::Config> cfg) {
  log::SetLevel(cfg->General.LogLevel);
  tunnel::OnSuspend();
  updateCertificates(cfg->TLS);
  updateExperimental(cfg->Experimental);
  updateUsers(cfg->Users);
  // Both old tables are fetched before the updates below replace them; afterwards closeReplaced
  // would compare the new configuration with itself. Closing waits until the new tables are
  // installed, so the tunnel no longer offers a provider that is being closed.
  auto oldProviders = tunnel::Providers();
  auto oldRuleProviders = tunnel::RuleProviders();
  tunnel::UpdateProxies(cfg->Proxies, tunnel::ProviderTable(cfg->Providers.begin(), cfg->Providers.end()));
  tunnel::UpdateRules(cfg->Rules, cfg->SubRules ? config::ToSubRuleTable(*cfg->SubRules) : tunnel::SubRuleTable{},
                      config::ToRuleProviderTable(cfg->RuleProviders));
  if (oldProviders) closeReplaced<adapter::provider::ProxyProvider>(*oldProviders, cfg->Providers);
  if (oldRuleProviders) closeReplaced<rules::provider::RuleSetProvider>(*oldRuleProviders, cfg->RuleProviders);
  updateSniffer(cfg->Sniffer);
  updateHosts(cfg->Hosts);
  updateGeneral(cfg->General, true);
  updateNTP(cfg->NTP);
  updateDNS(cfg->DNS, cfg->General.IPv6);
  patchTunnel(cfg->Tunnels);
  tunnel::OnInnerLoading();
  listener::inner::New(tunnel::Tunnel());
  co_await loadProvider(cfg->Providers);
  // Follows the proxy providers' load because a saved selection may name a proxy that comes from
  // one of them.
  updateProfile(*cfg);
  co_await loadProvider(cfg->RuleProviders);
  reclaimMemory();
  tunnel::OnRunning();
  co_await updateUpdater(*cfg);
  component::resolver::ResetConnection();
}

}  // namespace

// An address with a colon is taken as IPv6 and bracketed: "::1" with port 123 gives "[::1]:123".
// The server must therefore come without a port or brackets of its own.
std::string NTPAddress(const std::string& server, int port) {
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

Result<std::string> readConfig(const std::string& path) {
  // Only a missing file stops here; other check failures leave it to the read.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // This error alone carries ErrorKind::NotFound, so a caller can tell a missing file from one
  // that cannot be read.
  if (st.type() == std::filesystem::file_type::not_found)
    return Error::New(fmt::format("stat {}: no such file or directory", path), ErrorKind::NotFound);
  // Caught here because opening a directory as a stream can succeed on Linux and fail only at the
  // read.
  if (st.type() == std::filesystem::file_type::directory)
    return Error::New(fmt::format("read {}: is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  std::string bytes = std::move(data).str();
  // Only a file of zero bytes is refused here; one that holds nothing but blanks or comments goes
  // on to the parser.
  if (bytes.empty()) return Error::New(fmt::format("configuration file {} is empty", path));
  return bytes;
}

Result<config::Config> ParseWithPath(const std::string& path) {
  auto bytes = readConfig(path);
  if (!bytes.ok()) return bytes.error();
  return config::Parse(*bytes);
}

// Runs parse on the blocking pool so that the runtime's threads stay free. The lock lets one parse
// run at a time and is separate from executorLock, so parsing does not wait for a configuration
// being applied. Whatever parse captures must stay valid until it has run.
awaitable<Result<config::Config>> ParseOffRuntime(std::function<Result<config::Config>()> parse) {
  static AsyncMutex& parsing = *new AsyncMutex();
  auto held = co_await parsing.Lock();
  auto parsed = co_await component::resource::detail::OnBlockingPool<Result<config::Config>>(std::move(parse));
  co_return parsed;
}

awaitable<void> ApplyConfig(std::shared_ptr<config::Config> cfg) {
  // A null cfg also waits for its turn here, then returns without changing anything.
  auto guard = co_await executorLock().Lock();
  if (!cfg) co_return;
  co_await applyLocked(std::move(cfg));
}

// Asks the components for their current values instead of keeping a copy of the last
// configuration, so changes made at run time show up too. Lists whose component has none set keep
// the default of config::General.
config::General GetGeneral() {
  config::General g;
  auto ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = listener::GetTunConf();
  g.TuicServer = listener::GetTuicConf();
  if (auto a = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = a->Users();
  if (auto p = adapter::inbound::SkipAuthPrefixes()) g.SkipAuthPrefixes = *p;
  if (auto p = adapter::inbound::AllowedIPs()) g.LanAllowedIPs = *p;
  if (auto p = adapter::inbound::DisAllowedIPs()) g.LanDisAllowedIPs = *p;
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();

  g.Mode = tunnel::Mode();
  g.FindProcessMode = tunnel::FindProcessMode();
  g.Sniffing = tunnel::IsSniffing();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  g.Interface = component::dialer::defaultInterfaceName.Load();
  g.RoutingMark = component::dialer::defaultRoutingMark.Load();
  g.DisableKeepAlive = component::keepalive::DisableKeepAlive();
  // duration_cast drops fractions of a second: 1500 ms is reported as 1. Whole seconds, the unit
  // updateGeneral writes, come back unchanged.
  g.KeepAliveIdle = int(std::chrono::duration_cast<std::chrono::seconds>(component::keepalive::KeepAliveIdle()).count());
  g.KeepAliveInterval =
      int(std::chrono::duration_cast<std::chrono::seconds>(component::keepalive::KeepAliveInterval()).count());
  g.LogLevel = log::Level();
  g.IPv6 = !component::resolver::DisableIPv6();

  auto urls = component::geodata::URLs();
  // Filled by position, so the order must follow the declaration of the fields; updateGeneral
  // passes the same four in the same order.
  g.GeoXUrl = {urls.GeoIp, urls.Mmdb, urls.ASN, urls.GeoSite};
  auto autoUpdate = component::updater::GetAutoUpdateSettings();
  g.GeoAutoUpdate = autoUpdate.Enable;
  g.GeoUpdateInterval = autoUpdate.IntervalHours;
  g.GeodataMode = component::geodata::GeodataMode();
  g.GeodataLoader = component::geodata::LoaderName();
  g.GeositeMatcher = component::geodata::SiteMatcherName();
  g.GlobalUA = component::http::UA();
  g.ETagSupport = component::resource::ETag();
  return g;
}

// Writes the settings that take effect without touching a listener. Ports, bind address and
// allow-lan are not applied here, the log level is set by applyLocked and the geo update schedule
// by updateUpdater. announce controls only the log lines, not what is set.
void updateGeneral(const config::General& general, bool announce) {
  tunnel::SetMode(general.Mode);
  tunnel::SetFindProcessMode(general.FindProcessMode);
  // The resolver stores the opposite sense, so the flag is inverted here and inverted back in
  // GetGeneral.
  component::resolver::SetDisableIPv6(!general.IPv6);

  component::dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (announce && general.TCPConcurrent) log::Infoln("Use tcp concurrent");

  adapter::inbound::SetTfo(general.InboundTfo);
  adapter::inbound::SetMPTCP(general.InboundMPTCP);

  component::keepalive::SetKeepAliveIdle(std::chrono::seconds(general.KeepAliveIdle));
  component::keepalive::SetKeepAliveInterval(std::chrono::seconds(general.KeepAliveInterval));
  component::keepalive::SetDisableKeepAlive(general.DisableKeepAlive);

  adapter::SetUnifiedDelay(general.UnifiedDelay);
  component::dialer::defaultInterfaceName.Store(general.Interface);
  component::dialer::defaultRoutingMark.Store(general.RoutingMark);
  // Logged in hexadecimal with its prefix, so 6666 appears as 0x1a0a; zero and negative marks are
  // stored without a log line.
  if (announce && general.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", general.RoutingMark);

  // Follows the store of the interface name, so that later lookups do not rely on interface data
  // cached before the change.
  component::iface::FlushCache();

  component::geodata::SetGeodataMode(general.GeodataMode);
  component::geodata::SetLoader(config::geodataLoaderOf(general));
  component::geodata::SetSiteMatcher(config::geositeMatcherOf(general));
  component::geodata::SetURLs(
      {general.GeoXUrl.GeoIp, general.GeoXUrl.Mmdb, general.GeoXUrl.ASN, general.GeoXUrl.GeoSite});

  component::http::SetUA(general.GlobalUA);
  component::resource::SetETag(general.ETagSupport);
}

// Restores the saved choice of each group found by name in the cache file. Without a cache or
// saved map nothing happens, and a group with no entry keeps its current choice.
void patchSelectGroup(const std::unordered_map<std::string, ProxyPtr>& proxies) {
  auto cache = component::cachefile::sharedCacheFile();
  if (!cache) return;
  auto selected = cache->SelectedMap();
  if (!selected) return;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    auto* selectable = dynamic_cast<adapter::group::SelectAble*>(proxy->Adapter().get());
    // The selectable interface may sit on the wrapped adapter or on the proxy object itself, so
    // both are tried; a proxy with neither is skipped even if the map has its name.
    if (!selectable) selectable = dynamic_cast<adapter::group::SelectAble*>(proxy.get());
    if (selectable) selectable->ForceSet(it->second);
  }
}

void Shutdown() {
  listener::Cleanup();
  // No query may take a fake address after the pools are saved.
  dns::ReCreateServer("", nullptr);
  // There is no mapper while DNS is off, and then there is no pool state to save.
  if (auto mapper = component::resolver::DefaultHostMapper()) mapper->StoreFakePoolState();
  log::Warnln("{} shutting down", CoreName);
}

// Replaces any earlier hook, and an empty function turns it off. The hook is looked up when a load
// succeeds, so loads already under way use the new one.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hooks().mu);
  hooks().providerLoaded = std::move(hook);
}

// Takes effect the next time a configuration is applied; forwards already set up are not touched
// here. An empty function brings back listener::PatchTunnel.
void SetPortForwardPatcher(PortForwardPatcher patcher) {
  std::lock_guard lock(hooks().mu);
  hooks().portForwards = std::move(patcher);
}

}  // namespace krav::executor
