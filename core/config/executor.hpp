// The executor: makes a runtime Config the running state of the core, in one
// fixed order under one lock, and gives the live general settings back.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "config/general.hpp"

#include <chrono>
#include <functional>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

namespace krav::config {
struct Config;
struct Tunnel;
}

namespace krav::executor {

// readConfig(path), then config::Parse of its bytes.
Result<config::Config> ParseWithPath(const std::string& path);

// Runs a configuration parse on the blocking pool, one parse at a time:
// building a rule may wait for its geo file to download, which must hold
// no runtime thread, nor more than one thread of the pool.
awaitable<Result<config::Config>> ParseOffRuntime(std::function<Result<config::Config>()> parse);

// The file's bytes. A missing file gives the not-exist error as it is; an
// empty one "configuration file %s is empty".
Result<std::string> readConfig(const std::string& path);

// Applies the configuration under the executor lock. Nothing here fails the
// apply: failures are logged and the next step runs.
awaitable<void> ApplyConfig(std::shared_ptr<config::Config> cfg);

// A new record of the live general settings.
config::General GetGeneral();

// Applies the general settings process-wide; announce logs the switches
// that are on (the apply passes true, the parser's temporary update false).
void updateGeneral(const config::General& general, bool announce);

// Forces the selections saved in the cache file into the selectable groups.
void patchSelectGroup(const std::unordered_map<std::string, ProxyPtr>& proxies);

// Closes the TUN listener, saves the fake-IP pools, logs the shutdown.
void Shutdown();

// Called with a provider's name when its first load of an apply succeeded.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);

// How long an apply waits for the first loads of each provider kind.
inline constexpr std::chrono::seconds kProviderInitialWait{5};

// "host:port", with an IPv6 literal in brackets.
std::string NTPAddress(const std::string& server, int port);

// The process environment values through which the QUIC layer learns the
// experimental switches ("true" when set).
inline constexpr const char* kQUICDisableGSOEnv = "KRAV_QUIC_DISABLE_GSO";
inline constexpr const char* kQUICDisableECNEnv = "KRAV_QUIC_DISABLE_ECN";

// The port forwards of `tunnels`: by default the listener manager's
// PatchTunnel brings them in line on every apply; a patcher installed here
// replaces it (tests).
using PortForwardPatcher = std::function<void(const std::vector<config::Tunnel>&, TunnelPtr)>;
void SetPortForwardPatcher(PortForwardPatcher patcher);

}  // namespace krav::executor
