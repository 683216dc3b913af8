// Configuration, restart and upgrade routes.
#include "hub/router.hpp"

#include "hub/patch.hpp"

#include "adapter/inbound/access.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resolver/resolver.hpp"
#include "component/updater/updater.hpp"
#include "config/config.hpp"
#include "config/executor.hpp"
#include "config/general.hpp"
#include "listener/listener.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace krav::hub::route {

namespace {

namespace bj = boost::json;

// Serves the controller's requests to read, patch or replace the running configuration, to refresh
// geo data and dashboard files, and to restart or upgrade the core. Handlers keep no state here:
// they check the request, call the listener, tunnel, resolver, executor or updater modules, and
// answer with JSON, an error or an empty reply. A patch changes single settings in place, while an
// update parses a full configuration and has the executor apply it. Restart and upgrade share one
// path, which answers first and then spawns a task that swaps the process image.
awaitable<void> getConfigs(Call& c) { co_await SendJSON(c, 200, config::GeneralToJSON(executor::GetGeneral())); }

// The TUN settings of the object over the last applied ones.
listener::config::Tun pointerOrDefaultTun(const std::optional<ConfigPatch::Tun>& o, listener::config::Tun base) {
  // Without a tun object in the patch, the TUN listener is handed the settings it last had.
  if (!o) return base;
  // The enable flag is not optional, so it is copied whenever a tun object is present; the fields
  // below keep the value from base when the patch omits them.
  base.Enable = o->enable;
  if (o->device) base.Device = *o->device;
  if (o->stack) base.Stack = *o->stack;
  if (o->dnsHijack) base.DNSHijack = *o->dnsHijack;
  if (o->autoRoute) base.AutoRoute = *o->autoRoute;
  if (o->autoDetectInterface) base.AutoDetectInterface = *o->autoDetectInterface;
  if (o->strictRoute) base.StrictRoute = *o->strictRoute;
  if (o->mtu) base.MTU = static_cast<uint32_t>(*o->mtu);
  return base;
}

// Decodes the whole patch before touching anything, so a malformed body changes no setting. After
// that, the steps are applied one by one, with no rollback, and the answer carries no body.
awaitable<void> patchConfigs(Call& c) {
  std::string why;
  auto p = DecodeConfigPatch(c.req.body, &why);
  if (!p) {
    co_await SendError(c, 400, why.empty() ? kBodyInvalid : std::string_view(why));
    co_return;
  }
  // These setters run ahead of the ReCreate calls, so whatever a listener reads from them while it
  // is rebuilt is already the new value.
  if (p->allowLan) listener::SetAllowLan(*p->allowLan);
  if (p->skipAuth) adapter::inbound::SetSkipAuthPrefixes(*p->skipAuth);
  if (p->lanAllowed) adapter::inbound::SetAllowedIPs(*p->lanAllowed);
  if (p->lanDisallowed) adapter::inbound::SetDisAllowedIPs(*p->lanDisallowed);
  if (p->bindAddress) listener::SetBindAddress(*p->bindAddress);
  if (p->sniffing) tunnel::SetSniffing(*p->sniffing);
  if (p->tcpConcurrent) component::dialer::SetTcpConcurrent(*p->tcpConcurrent);
  if (p->interfaceName) component::dialer::defaultInterfaceName.Store(*p->interfaceName);

  // The present ports are read once, before any listener is rebuilt, and fill in for fields the
  // patch lacks. With {"port":7890} HTTP is re-created on 7890, while Socks gets the port it
  // already had.
  auto ports = listener::GetPorts();
  auto t = tunnel::Tunnel();
  listener::ReCreateHTTP(p->port.value_or(ports.Port), t);
  listener::ReCreateSocks(p->socksPort.value_or(ports.SocksPort), t);
  listener::ReCreateRedir(p->redirPort.value_or(ports.RedirPort), t);
  listener::ReCreateTProxy(p->tproxyPort.value_or(ports.TProxyPort), t);
  listener::ReCreateMixed(p->mixedPort.value_or(ports.MixedPort), t);
  listener::ReCreateTun(pointerOrDefaultTun(p->tun, listener::GetTunConf()), t);
  listener::ReCreateShadowSocks(p->ssConfig.value_or(ports.ShadowSocksConfig), t);
  listener::ReCreateVmess(p->vmessConfig.value_or(ports.VmessConfig), t);
  // The patch has no TUIC field used here, so this listener is passed its own current settings.
  listener::ReCreateTuic(listener::GetTuicConf(), t);

  if (p->mode) tunnel::SetMode(*p->mode);
  if (p->findProcessMode) tunnel::SetFindProcessMode(*p->findProcessMode);
  if (p->logLevel) log::SetLevel(*p->logLevel);
  // The patch says whether IPv6 is on, the resolver stores whether it is off, hence the negation.
  if (p->ipv6) component::resolver::SetDisableIPv6(!*p->ipv6);
  co_await SendNoContent(c);
}

// Picks the source in this order: a non-empty payload, then a non-empty path, then the configured
// file. When a payload is given the path is not checked or read.
awaitable<void> updateConfigs(Call& c) {
  // An empty body counts as an empty object and therefore reloads the configured file.
  auto parsed = json::Parse(c.req.body.empty() ? std::string_view("{}") : std::string_view(c.req.body));
  if (!parsed.ok() || !parsed->is_object()) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  const auto& o = parsed->as_object();
  std::optional<std::string> path, payload;
  bool ok = true;
  for (auto [key, out] : {std::pair{"path", &path}, std::pair{"payload", &payload}}) {
    auto it = o.find(key);
    // A null value is treated like a missing key; a value of another non-string type makes the
    // request invalid.
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) ok = false;
    else *out = std::string(it->value().as_string());
  }
  if (!ok) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  // Parsing is only packed up here and runs later, inside ParseOffRuntime. Each closure owns its
  // text or file name, so it does not depend on the locals of this handler.
  std::function<Result<config::Config>()> parse;
  if (payload && !payload->empty()) {
    parse = [text = std::move(*payload)] { return config::Parse(text); };
  } else {
    std::string file = path.value_or("");
    if (!file.empty()) {
      // A relative name is refused before the directory check, so the result does not hang on the
      // working directory.
      if (!std::filesystem::path(file).is_absolute()) {
        co_await SendError(c, 400, "path is not a absolute path");
        co_return;
      }
      if (!homePaths().IsSafePath(file)) {
        std::string allowed = homePaths().HomeDir();
        for (const auto& p : homePaths().SafePaths()) allowed += " " + p;
        co_await SendError(c, 400,
                           fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]",
                                       file, allowed));
        co_return;
      }
    } else {
      file = homePaths().Resolve(homePaths().Config());
    }
    parse = [file] { return executor::ParseWithPath(file); };
  }
  auto cfg = co_await executor::ParseOffRuntime(std::move(parse));
  if (!cfg.ok()) {
    co_await SendError(c, 400, cfg.error().Message());
    co_return;
  }
  // Reached only with a configuration that parsed, so a broken one leaves the running settings as
  // they are. The empty answer waits until the apply has finished.
  co_await executor::ApplyConfig(std::make_shared<config::Config>(std::move(*cfg)));
  co_await SendNoContent(c);
}

awaitable<void> updateGeoDatabases(Call& c) {
  Error err = co_await component::updater::UpdateGeoDatabases();
  if (err) {
    log::Errorln("[GEO] update GEO databases failed: {}", err);
    co_await SendError(c, 500, err.Message());
    co_return;
  }
  co_await SendNoContent(c);
}

// The error_code overload reports a failed read as a value instead of throwing.
Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New(ec.message());
  return p.string();
}

// Splits the kernel's argument list, where a zero byte ends each argument: "core\0-d\0/x\0" gives
// core, -d and /x. Two zero bytes in a row keep an empty argument. If the file cannot be opened
// the list is empty.
std::vector<std::string> processArgs() {
  std::vector<std::string> args;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return args;
  std::string cur;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) {
    if (ch == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(ch));
    }
  }
  std::fclose(f);
  return args;
}

// Shuts the components down and replaces the process image by the same
// executable with the same arguments: the process id stays, so the app or
// the helper that started the core keeps its child.
awaitable<void> restartExecutable(std::string path) {
  // Both callers send their answer before spawning this task, and the pause keeps the shutdown
  // from following right behind it.
  co_await Sleep(std::chrono::milliseconds(100));
  executor::Shutdown();
  auto args = processArgs();
  std::string list;
  for (size_t i = 1; i < args.size(); ++i) list += (i > 1 ? " " : "") + fmt::format("\"{}\"", args[i]);
  log::Infoln("restarting: \"{}\" [{}]", path, list);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay alive and unchanged until
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  // With no arguments read, the path stands in as argv[0].
  if (argv.empty()) argv.push_back(path.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  // A successful execv does not return, so this line runs only when it failed.
  log::Fatalln("restarting: {}", std::string(std::strerror(errno)));
}

awaitable<void> restart(Call& c) {
  auto path = executablePath();
  if (!path.ok()) {
    co_await SendError(c, 500, fmt::format("getting path: {}", path.error().Message()));
    co_return;
  }
  co_await SendJSON(c, 200, R"({"status":"ok"})");
  // The task takes its own copy of the path, as it outlives this handler.
  Spawn(restartExecutable(*path), "restart");
}

awaitable<void> upgradeCore(Call& c) {
  log::Infoln("start update");
  // The path is read before the update: on Linux this link follows the running file, so it may
  // show another name once that file is moved or deleted.
  auto path = executablePath();
  if (!path.ok()) {
    co_await SendError(c, 500, fmt::format("getting path: {}", path.error().Message()));
    co_return;
  }
  Error err = co_await component::updater::DefaultCoreUpdater().Update(*path, c.req.Query("channel"),
                                                                       c.req.Query("force") == "true");
  if (err) {
    log::Warnln("{}", err);
    co_await SendError(c, 500, err.Message());
    co_return;
  }
  co_await SendJSON(c, 200, R"({"status":"ok"})");
  Spawn(restartExecutable(*path), "restart");
}

awaitable<void> updateUI(Call& c) {
  auto up = component::updater::DefaultUiUpdater();
  // The updater is made by the first configuration applied.
  Error err = Error::New("the dashboard updater is not set up yet");
  // Without an updater the preset error stays and is answered with a 500.
  if (up) err = co_await up->DownloadUI();
  if (err) {
    log::Warnln("{}", err);
    co_await SendError(c, 500, err.Message());
    co_return;
  }
  co_await SendJSON(c, 200, R"({"status":"ok"})");
}

}  // namespace

void AddConfigRoutes(std::vector<RouteDef>& r) {
  r.push_back({"GET", "/configs", getConfigs});
  // The body may carry a whole configuration as payload, so the limit is 64 MiB (67108864 bytes)
  // in place of the default 1 MiB.
  r.push_back({"PUT", "/configs", updateConfigs, 64u << 20});
  r.push_back({"PATCH", "/configs", patchConfigs});
  r.push_back({"POST", "/configs/geo", updateGeoDatabases});
  r.push_back({"POST", "/restart", restart});
  r.push_back({"POST", "/upgrade", upgradeCore});
  r.push_back({"POST", "/upgrade/ui", updateUI});
  r.push_back({"POST", "/upgrade/geo", updateGeoDatabases});
}

}  // namespace krav::hub::route
