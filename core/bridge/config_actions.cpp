/*
 * Serves the app's configuration requests: thin coroutine wrappers decode an action and send its
 * reply, while the handle functions behind them do the work and return an empty string for
 * success. The state they share is the configuration in force, read through CurrentConfig() and
 * changed here under coreLock(). A set-up parses config.yaml off the runtime, publishes the
 * result, hands it to the hub, restores the group selections and finally rebuilds the ports. Live
 * updates edit the same object in place and mirror each setting into the module that uses it.
 * Ports open only while isRunning is set, so a configuration can be applied before the listeners
 * start.
 */
#include "bridge/config_actions.hpp"

#include "adapter/group/groupbase.hpp"
#include "adapter/inbound/access.hpp"
#include "adapter/proxy.hpp"
#include "bridge/action.hpp"
#include "bridge/action_support.hpp"
#include "bridge/state.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resolver/resolver.hpp"
#include "config/config.hpp"
#include "config/executor.hpp"
#include "config/raw_config.hpp"
#include "listener/listener.hpp"
#include "tunnel/tunnel.hpp"

#include "hub/hub.hpp"
#include "hub/route.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <mutex>

namespace krav::bridge {

namespace {

// The last element of a path: trailing separators dropped, "." for an empty
// path and "/" for one made of separators only.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "///" arrives here as "/"; without this return the
  // substr below would give an empty name. "/a/b//" is cut to "/a/b" and yields "b".
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ConfigYamlPath() {
  return (std::filesystem::path(homePaths().HomeDir()) / homePaths().Config()).string();
}

std::string ErrorText(const ::krav::Status& st) { return st.ok() ? std::string() : st.error().Message(); }

// The built-in defaults parsed as a configuration.
Result<config::Config> DefaultConfig() {
  auto raw = config::DefaultRawConfig();
  return config::ParseRawConfig(raw);
}

// An invalid profile is still answered through success(), with code 0: the app tells valid from
// invalid by whether the text is empty, not by the code.
awaitable<void> ValidateConfigAction(Action action, ActionResultPtr result) {
  result->success(boost::json::value(handleValidateConfig(DataText(action))));
  co_return;
}

// The last profile read back and its answer. The app reads the same,
// unchanged profile back on every apply, and the parse of a large one (a
// YAML document of 10,000 proxies) is most of the answer's cost. The
// answer depends on the bytes and on the defaults they are read over.
struct ReadBack {
  // Guards the four strings, which are replaced together so that the answer belongs to the path,
  // content and defaults beside it. It is a plain mutex, so no co_await may happen while it is
  // held.
  std::mutex mu;
  std::string path, content, defaults, answer;
};

// The object is never destroyed, so a task still running during process exit cannot meet a dead
// mutex or string.
ReadBack& lastReadBack() {
  static ReadBack& r = *new ReadBack();
  return r;
}

// The file is read on every call, so an edited profile misses the cache by its content; a hit
// saves the YAML parse and the JSON writing. The core lock is not needed, as the configuration in
// force is not touched. Failures are not remembered.
awaitable<void> GetConfigAction(Action action, ActionResultPtr result) {
  std::string path = DataText(action);
  auto content = readFile(path);
  if (!content.ok()) {
    result->error(boost::json::value(fmt::format("read profile {}: {}", BaseName(path), content.error().Message())));
    co_return;
  }
  std::string defaults = json::Write(config::DefaultRawConfig().ToJSON());
  ReadBack& last = lastReadBack();
  {
    std::lock_guard lock(last.mu);
    if (!last.answer.empty() && last.path == path && last.content == *content && last.defaults == defaults) {
      // Copied while locked, because another read-back may replace last.answer as soon as the lock
      // is released.
      std::string answer = last.answer;
      result->successText(std::move(answer));
      co_return;
    }
  }
  // The parse runs unlocked. Two tasks that miss together both parse, each replies with its own
  // answer, and the later one to store stays in the cache.
  auto raw = config::UnmarshalRawConfig(*content);
  if (!raw.ok()) {
    result->error(boost::json::value(fmt::format("parse profile {}: {}", BaseName(path), raw.error().Message())));
    co_return;
  }
  std::string answer = json::Write(raw->ToJSON());
  {
    std::lock_guard lock(last.mu);
    last.path = path;
    last.content = std::move(*content);
    last.defaults = std::move(defaults);
    // Copied rather than moved like the content and the defaults, because the reply below still
    // needs the text.
    last.answer = answer;
  }
  result->successText(std::move(answer));
}

// Whether the set-up request asks for the proxies in its answer.
bool WantsProxies(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_object()) return false;
  const auto* want = v->as_object().if_contains("with-proxies");
  return want && want->is_bool() && want->get_bool();
}

awaitable<void> SetupConfigAction(Action action, ActionResultPtr result) {
  std::string text = DataText(action);
  // Must come before the text is moved into the set-up below.
  const bool withProxies = WantsProxies(text);
  std::string reply = co_await handleSetupConfig(std::move(text));
  if (!withProxies) {
    // Without the flag the data is the bare message string; with it the data is an object, so the
    // shape of the reply follows from the request.
    result->success(boost::json::value(reply));
    co_return;
  }
  // The app's apply reads the proxies right after the set-up: they come in
  // this answer, one round trip instead of two.
  std::string out = "{\"message\":";
  json::WriteString(out, reply);
  // Proxies are added only after a set-up without error: {"message":"","proxies":...} then,
  // {"message":"not initialized"} otherwise. applyConfig takes the core lock itself and has
  // released it by now, so it is taken afresh, and only for this block.
  if (reply.empty()) {
    auto held = co_await coreLock().Lock();
    out += ",\"proxies\":";
    out += ProxiesText();
  }
  out += '}';
  result->successText(std::move(out));
}

awaitable<void> UpdateConfigAction(Action action, ActionResultPtr result) {
  std::string reply = co_await handleUpdateConfig(DataText(action));
  result->success(boost::json::value(reply));
}

awaitable<void> StartListenerAction(Action, ActionResultPtr result) {
  bool ok = co_await handleStartListener();
  result->success(ok);
}

awaitable<void> StopListenerAction(Action, ActionResultPtr result) {
  bool ok = co_await handleStopListener();
  result->success(ok);
}

}  // namespace

std::string handleValidateConfig(const std::string& path) {
  // A file that cannot be read or decrypted is an error of its own, not an
  // empty (and therefore valid) profile.
  auto content = readFile(path);
  if (!content.ok()) return content.error().Message();
  // Checks the raw form only. Building a Config from it, as DefaultConfig does with
  // ParseRawConfig, is not attempted here.
  auto raw = config::UnmarshalRawConfig(*content);
  return raw.ok() ? std::string() : raw.error().Message();
}

awaitable<std::string> handleSetupConfig(std::string text) {
  if (!isInit.load()) co_return "not initialized";
  SetupParams params;
  if (auto decoded = ReadSetupParams(text, params); !decoded.ok()) {
    log::Errorln("unmarshalRawConfig error {}", decoded.error().Message());
    // Parameters that do not decode do not stop the set-up: config.yaml is applied with
    // default-constructed ones, and the reply is the decoding error whatever the apply returned.
    SetupParams defaults;
    (void)co_await applyConfig(std::move(defaults));
    co_return decoded.error().Message();
  }
  auto applied = co_await applyConfig(std::move(params));
  co_return ErrorText(applied);
}

// Ends in one of three ways: the file's configuration in force, the previous one kept, or the
// defaults in force when there was none. The last two still return the file's error. The core lock
// is held throughout, including the wait for the parse, so no other locked action sees a
// half-applied state.
awaitable<::krav::Status> applyConfig(SetupParams params) {
  handleForceGC();
  auto guard = co_await coreLock().Lock();
  std::string previousTestURL = adapter::group::DefaultTestURL();
  adapter::group::SetDefaultTestURL(params.TestURL);

  Error failure;
  std::shared_ptr<config::Config> next;
  auto content = readFile(ConfigYamlPath());
  if (!content.ok()) {
    failure = content.error();
  } else {
    // The closure owns the text, so the parse does not depend on locals of this coroutine while it
    // is suspended.
    std::function<Result<config::Config>()> parse = [text = std::move(*content)] { return config::Parse(text); };
    auto parsed = co_await executor::ParseOffRuntime(std::move(parse));
    if (parsed.ok())
      next = std::make_shared<config::Config>(std::move(*parsed));
    else
      failure = parsed.error();
  }

  if (!next) {
    if (CurrentConfig()) {
      // A broken or unreadable file must not take the working configuration
      // (its proxies, groups and rules) away: keep it and say why.
      adapter::group::SetDefaultTestURL(previousTestURL);
      log::Errorln("Error: {}", failure.Message());
      co_return failure;
    }
    auto fallback = DefaultConfig();
    if (!fallback.ok()) {
      log::Errorln("Error: {}", fallback.error().Message());
      // Returns the file's error, not that of the defaults, which is only logged; nothing is put
      // in force.
      co_return failure;
    }
    next = std::make_shared<config::Config>(std::move(*fallback));
  }

  // The order matters: updateListeners reads CurrentConfig(), so the new one is published first,
  // and patchSelectGroup walks the tunnel's tables, so it follows the hub's apply.
  SetCurrentConfig(next);
  co_await hub::ApplyConfig(next);
  patchSelectGroup(params.SelectedMap);
  updateListeners();
  if (failure) co_return failure;
  co_return ::krav::Status{};
}

void patchSelectGroup(const std::map<std::string, std::string>& selected) {
  if (selected.empty()) return;
  // The map goes from group name to chosen member: {"G":"a"} calls ForceSet("a") on G. Null
  // proxies, unlisted names and adapters that are not SelectAble are passed over.
  auto force = [&selected](const ProxyPtr& proxy) {
    if (!proxy) return;
    auto it = selected.find(proxy->Name());
    if (it == selected.end()) return;
    auto adapter = proxy->Adapter();
    if (auto* group = dynamic_cast<adapter::group::SelectAble*>(adapter.get())) group->ForceSet(it->second);
  };
  auto proxies = tunnel::Proxies();
  for (const auto& [name, proxy] : *proxies) force(proxy);
  auto providers = tunnel::Providers();
  for (const auto& [name, provider] : *providers) {
    if (!provider) continue;
    for (const auto& proxy : provider->Proxies()) force(proxy);
  }
}

awaitable<std::string> handleUpdateConfig(std::string text) {
  auto params = ReadUpdateParams(text);
  if (!params.ok()) co_return params.error().Message();
  co_return co_await updateConfig(std::move(*params));
}

// A member that was not sent leaves its setting alone. Most settings are written twice: to
// General, which later readers such as updateListeners use, and to the live module. MixedPort and
// AllowLan are only stored, because updateListeners passes them on.
awaitable<std::string> updateConfig(UpdateParams params) {
  auto guard = co_await coreLock().Lock();
  auto cfg = CurrentConfig();
  if (!isInit.load() || !cfg) co_return "not initialized";
  auto& general = cfg->General;
  if (params.MixedPort) general.MixedPort = static_cast<int>(*params.MixedPort);
  if (params.Sniffing) {
    general.Sniffing = *params.Sniffing;
    tunnel::SetSniffing(*params.Sniffing);
  }
  if (params.FindProcessMode) {
    general.FindProcessMode = *params.FindProcessMode;
    tunnel::SetFindProcessMode(*params.FindProcessMode);
  }
  if (params.TCPConcurrent) {
    general.TCPConcurrent = *params.TCPConcurrent;
    component::dialer::SetTcpConcurrent(*params.TCPConcurrent);
  }
  if (params.Interface) {
    general.Interface = *params.Interface;
    component::dialer::defaultInterfaceName.Store(*params.Interface);
  }
  if (params.UnifiedDelay) {
    general.UnifiedDelay = *params.UnifiedDelay;
    adapter::SetUnifiedDelay(*params.UnifiedDelay);
  }
  if (params.Mode) {
    general.Mode = *params.Mode;
    tunnel::SetMode(*params.Mode);
  }
  if (params.LogLevel) {
    general.LogLevel = *params.LogLevel;
    log::SetLevel(*params.LogLevel);
  }
  if (params.IPv6) {
    general.IPv6 = *params.IPv6;
    // The sense is inverted: IPv6 true becomes SetDisableIPv6(false).
    component::resolver::SetDisableIPv6(!*params.IPv6);
  }
  if (params.AllowLan) general.AllowLan = *params.AllowLan;
  // Compared first, so that resending the same address does not restart the controller's server.
  if (params.ExternalController && *params.ExternalController != cfg->Controller.ExternalController) {
    cfg->Controller.ExternalController = *params.ExternalController;
    hub::route::ReCreateServer(hub::routeConfig(*cfg));
  }
  // Only the members the app sent; the configuration's other TUN settings
  // stay. The read already checked them against the record.
  if (params.Tun)
    if (auto st = params.Tun->ApplyTo(general.Tun); !st.ok()) log::Warnln("[Config] tun: {}", st.error());
  updateListeners();
  co_return "";
}

void updateListeners() {
  // While stopped, changes just stay in the configuration; handleStartListener calls this again
  // and opens the ports from the values held then.
  if (!isRunning.load()) return;
  auto cfg = CurrentConfig();
  if (!cfg) return;
  const auto& general = cfg->General;
  listener::PatchInboundListeners(cfg->Listeners, tunnel::Tunnel(), true);
  // The access rules and the bind address are set ahead of the ReCreate calls, so listeners opened
  // below start with them.
  listener::SetAllowLan(general.AllowLan);
  adapter::inbound::SetSkipAuthPrefixes(general.SkipAuthPrefixes);
  adapter::inbound::SetAllowedIPs(general.LanAllowedIPs);
  adapter::inbound::SetDisAllowedIPs(general.LanDisAllowedIPs);
  listener::SetBindAddress(general.BindAddress);
  TunnelPtr tunnel = tunnel::Tunnel();
  listener::ReCreateHTTP(general.Port, tunnel);
  listener::ReCreateSocks(general.SocksPort, tunnel);
  listener::ReCreateRedir(general.RedirPort, tunnel);
  listener::ReCreateTProxy(general.TProxyPort, tunnel);
  listener::ReCreateMixed(general.MixedPort, tunnel);
  listener::ReCreateShadowSocks(general.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(general.VmessConfig, tunnel);
  listener::ReCreateTuic(general.TuicServer, tunnel);
  listener::ReCreateTun(general.Tun, tunnel);
}

awaitable<bool> handleStartListener() {
  auto guard = co_await coreLock().Lock();
  // Set before the call below, which returns at once while the flag is false.
  isRunning = true;
  updateListeners();
  component::resolver::ResetConnection();
  co_return true;
}

awaitable<bool> handleStopListener() {
  auto guard = co_await coreLock().Lock();
  // Cleared under the lock, so an updateConfig waiting for it finds the ports unwanted and does
  // not reopen them.
  isRunning = false;
  listener::StopListener();
  component::resolver::ResetConnection();
  co_return true;
}

const std::map<std::string, ActionHandler, std::less<>>& configActionHandlers() {
  static const auto& table = *new std::map<std::string, ActionHandler, std::less<>>{
      {"validateConfig", ValidateConfigAction}, {"getConfig", GetConfigAction},
      {"setupConfig", SetupConfigAction},       {"updateConfig", UpdateConfigAction},
      {"startListener", StartListenerAction},   {"stopListener", StopListenerAction},
  };
  return table;
}

}  // namespace krav::bridge
