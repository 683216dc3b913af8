/*
 * Keeps the controller's servers in step with the last settings given. ReCreateServer stores the
 * settings, raises each kind's generation number and spawns one task per kind. The task takes the
 * kind's lock, gives up if a newer generation exists, closes the old server and runs the start
 * function of its kind. A start function checks its settings, opens a listener and passes it to
 * install, which puts the server in its slot and spawns the serving loop. A failed start is logged
 * and leaves that kind without a server.
 */
#include "hub/route.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "common/path.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/key.hpp"
#include "hub/router.hpp"
#include "hub/server/tls.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>

namespace krav::hub::route {

namespace {

using server::Kind;

// gen holds the number of the newest re-creation asked for. serverMu guards just the server
// pointer, so RunningServers need not wait for a re-creation that holds mu.
struct Slot {
  AsyncMutex mu;  // one re-creation of the kind at a time
  std::atomic<uint64_t> gen{0};
  std::mutex serverMu;
  server::HttpServerPtr server;
};

struct State {
  std::mutex mu;
  Config cfg;
  std::string uiPath;
  std::array<Slot, 4> slots;
};

// Never destroyed, so tasks still running at process exit do not find a dead object.
State& state() {
  static State& s = *new State();
  return s;
}

// The kind's number is the array index, so a fifth kind would need a larger array.
Slot& slotOf(Kind k) { return state().slots[static_cast<size_t>(k)]; }

void closeSlot(Slot& slot) {
  server::HttpServerPtr old;
  {
    std::lock_guard l(slot.serverMu);
    // The pointer leaves the slot under the lock, but Close runs after it is released, so readers
    // of the slot do not wait for the closing.
    old.swap(slot.server);
  }
  if (old) old->Close();
}

Settings settingsOf(const Config& cfg, Kind kind) {
  Settings s;
  s.IsDebug = cfg.IsDebug;
  s.Secret = cfg.Secret;
  s.DohServer = cfg.DohServer;
  s.Cors = cfg.Cors;
  // Read from the shared state as the server starts, not from cfg; a later SetUIPath does not
  // reach a running server.
  s.UIPath = UIPath();
  s.kind = kind;
  return s;
}

// An empty secret is safe only where no other machine can reach the port.
bool loopbackAddress(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return false;
  if (hp->first == "localhost") return true;
  auto ip = IpAddr::Parse(hp->first);
  return ip.ok() && ip->Unmap().IsLoopback();
}

// srv is held by value, so the server outlives its removal from the slot until Serve has returned.
awaitable<void> serveLoop(server::HttpServerPtr srv, Kind kind) {
  Error e = co_await srv->Serve();
  // Tells a Close made by a re-creation from a failure; for TCP the former is not logged.
  bool ownClose = srv->Closed();
  switch (kind) {
    case Kind::TCP:
      if (!ownClose && e) log::Warnln("External controller serve error: {}", e);
      break;
    case Kind::TLS:
      log::Errorln("External controller tls serve error: {}", e ? e : ErrClosed());
      break;
    case Kind::Unix:
      log::Errorln("External controller unix serve error: {}", e ? e : ErrClosed());
      break;
    case Kind::Pipe:
      log::Errorln("External controller pipe serve error: {}", e ? e : ErrClosed());
      break;
  }
}

void install(Slot& slot, Kind kind, StreamListenerPtr listener, const Config& cfg,
             std::shared_ptr<server::TLSContext> tls = nullptr) {
  auto srv = std::make_shared<server::HttpServer>(listener, NewRouter(settingsOf(cfg, kind)), kind, std::move(tls));
  {
    std::lock_guard l(slot.serverMu);
    slot.server = srv;
  }
  Spawn(serveLoop(srv, kind), "controller server");
}

void startTCP(Slot& slot, const Config& cfg) {
  if (cfg.Addr.empty()) return;
  // By now the old server is closed, so a refusal here leaves no TCP controller running.
  if (cfg.Secret.empty() && !loopbackAddress(cfg.Addr)) {
    log::Errorln("External controller listen error: {}",
                 "a controller without a secret listens on loopback addresses only; set \"secret\"");
    return;
  }
  auto l = adapter::inbound::ListenContext(Context::Background(), "tcp", cfg.Addr);
  if (!l.ok()) {
    log::Errorln("External controller listen error: {}", l.error());
    return;
  }
  log::Infoln("RESTful API listening at: {}", (*l)->Addr()->String());
  install(slot, Kind::TCP, *l, cfg);
}

void startTLS(Slot& slot, const Config& cfg) {
  if (cfg.TLSAddr.empty()) return;
  if (cfg.Secret.empty() && !loopbackAddress(cfg.TLSAddr)) {
    log::Errorln("External controller tls listen error: {}",
                 "a controller without a secret listens on loopback addresses only; set \"secret\"");
    return;
  }
  // Certificates, client CAs and ECH keys are loaded before the port is opened, so a bad one
  // leaves nothing listening.
  auto loader = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader.ok()) {
    log::Errorln("External controller tls listen error: {}", loader.error());
    return;
  }
  server::TLSSettings ts;
  ts.loader = *loader;
  ts.clientAuth = server::ParseClientAuth(cfg.ClientAuthType);
  // A client CA given while the mode reads None turns on required and verified client certificates
  // rather than being ignored.
  if (!cfg.ClientAuthCert.empty() && ts.clientAuth == server::ClientAuth::None)
    ts.clientAuth = server::ClientAuth::RequireAndVerify;
  if (ts.clientAuth == server::ClientAuth::VerifyIfGiven || ts.clientAuth == server::ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool.ok()) {
      log::Errorln("External controller tls listen error: {}", pool.error());
      return;
    }
    ts.clientCAs = *pool;
  }
  if (!cfg.EchKey.empty()) {
    // Loaded although nothing below uses the keys: unreadable ones stop the TLS server with an
    // error.
    auto keys = component::ech::LoadECHKey(cfg.EchKey);
    if (!keys.ok()) {
      log::Errorln("External controller tls serve error: {}", keys.error());
      return;
    }
    // The TLS library of this build cannot take ECH as a server.
    static std::once_flag once;
    std::call_once(once, [] {
      log::Warnln("External controller: ECH keys loaded, but this build's TLS server cannot offer ECH; serving without it");
    });
  }
  auto ctx = server::NewTLSContext(std::move(ts));
  if (!ctx.ok()) {
    log::Errorln("External controller tls listen error: {}", ctx.error());
    return;
  }
  auto l = adapter::inbound::ListenContext(Context::Background(), "tcp", cfg.TLSAddr);
  if (!l.ok()) {
    log::Errorln("External controller tls listen error: {}", l.error());
    return;
  }
  log::Infoln("RESTful API tls listening at: {}", (*l)->Addr()->String());
  install(slot, Kind::TLS, *l, cfg, *ctx);
}

void startUnix(Slot& slot, const Config& cfg) {
  if (cfg.UnixAddr.empty()) return;
  std::string path = homePaths().Resolve(cfg.UnixAddr);
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      log::Errorln("External controller unix listen error: {}", ec.message());
      return;
    }
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  // Only a stale socket is replaced; another file at the path is kept.
  if (auto st = adapter::inbound::RemoveStaleSocket(path); !st.ok()) {
    log::Errorln("External controller unix listen error: {}", st.error());
    return;
  }
  auto l = adapter::inbound::ListenContext(Context::Background(), "unix", path);
  if (!l.ok()) {
    log::Errorln("External controller unix listen error: {}", l.error());
    return;
  }
  log::Infoln("RESTful API unix listening at: {}", (*l)->Addr()->String());
  install(slot, Kind::Unix, *l, cfg);
}

void startPipe(Slot& slot, const Config& cfg) {
  if (cfg.PipeAddr.empty()) return;
  if (cfg.PipeAddr.rfind("\\\\.\\pipe\\", 0) != 0) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\"");
    return;
  }
  auto l = adapter::inbound::ListenNamedPipe(cfg.PipeAddr);
  if (!l.ok()) {
    log::Errorln("External controller pipe listen error: {}", l.error());
    return;
  }
  log::Infoln("RESTful API pipe listening at: {}", cfg.PipeAddr);
  install(slot, Kind::Pipe, *l, cfg);
}

// cfg is a copy, as the task may run after the caller's object is gone.
awaitable<void> recreate(Kind kind, Config cfg, uint64_t gen) {
  Slot& slot = slotOf(kind);
  // Held to the end of the coroutine, so other tasks of the kind see closing and starting as one
  // step.
  auto guard = co_await slot.mu.Lock();
  // A later re-creation of this kind exists: it alone closes and starts
  // (the lock does not promise the order of its waiters).
  if (slot.gen.load() != gen) co_return;
  // Closed first so that the new listener can bind the same address.
  closeSlot(slot);
  switch (kind) {
    case Kind::TCP:
      startTCP(slot, cfg);
      break;
    case Kind::TLS:
      startTLS(slot, cfg);
      break;
    case Kind::Unix:
      startUnix(slot, cfg);
      break;
    case Kind::Pipe:
      startPipe(slot, cfg);
      break;
  }
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  {
    // The lock ends before the tasks are spawned, since a starting server takes it again through
    // UIPath.
    std::lock_guard lock(state().mu);
    state().cfg = cfg;
  }
  for (Kind k : {Kind::TCP, Kind::TLS, Kind::Unix, Kind::Pipe}) {
    // Raised here and not in the task, so the order of calls decides: after two calls gen is 2,
    // and the task carrying 1 returns if it gets the lock after that.
    uint64_t gen = ++slotOf(k).gen;
    Spawn(recreate(k, cfg, gen), "controller re-creation");
  }
}

Config CurrentConfig() {
  std::lock_guard lock(state().mu);
  return state().cfg;
}

void SetUIPath(std::string path) {
  std::lock_guard lock(state().mu);
  state().uiPath = std::move(path);
}

std::string UIPath() {
  std::lock_guard lock(state().mu);
  return state().uiPath;
}

std::vector<ServerInfo> RunningServers() {
  std::vector<ServerInfo> out;
  for (Kind k : {Kind::TCP, Kind::TLS, Kind::Unix, Kind::Pipe}) {
    Slot& s = slotOf(k);
    std::lock_guard l(s.serverMu);
    if (s.server && !s.server->Closed()) {
      auto a = s.server->Addr();
      out.push_back({static_cast<int>(k), a ? a->String() : std::string()});
    }
  }
  return out;
}

}  // namespace krav::hub::route
