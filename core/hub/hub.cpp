/*
 * Hands a loaded configuration to the REST controller and then to the executor; the values the
 * controller needs are copied one by one into its own settings, so its servers keep no tie to the
 * configuration object.
 */
#include "hub/hub.hpp"

#include "common/path.hpp"
#include "config/config.hpp"
#include "config/executor.hpp"

namespace krav::hub {

route::Config routeConfig(const config::Config& cfg) {
  route::Config r;
  r.Addr = cfg.Controller.ExternalController;
  r.TLSAddr = cfg.Controller.ExternalControllerTLS;
  r.UnixAddr = cfg.Controller.ExternalControllerUnix;
  r.PipeAddr = cfg.Controller.ExternalControllerPipe;
  r.Secret = cfg.Controller.Secret;
  r.Certificate = cfg.TLS.Certificate;
  r.PrivateKey = cfg.TLS.PrivateKey;
  r.ClientAuthType = cfg.TLS.ClientAuthType;
  r.ClientAuthCert = cfg.TLS.ClientAuthCert;
  r.EchKey = cfg.TLS.EchKey;
  r.DohServer = cfg.Controller.ExternalDohServer;
  r.IsDebug = cfg.General.LogLevel == log::LogLevel::DEBUG;
  r.Cors.AllowOrigins = cfg.Controller.Cors.AllowOrigins;
  r.Cors.AllowPrivateNetwork = cfg.Controller.Cors.AllowPrivateNetwork;
  return r;
}

void applyRoute(const config::Config& cfg) {
  // Set before the re-creation, because a server takes the dashboard path from the shared state
  // when it starts.
  if (!cfg.Controller.ExternalUI.empty()) route::SetUIPath(homePaths().Resolve(cfg.Controller.ExternalUI));
  route::ReCreateServer(routeConfig(cfg));
}

awaitable<void> ApplyConfig(std::shared_ptr<config::Config> cfg) {
  if (cfg) applyRoute(*cfg);
  co_await executor::ApplyConfig(std::move(cfg));
}

}  // namespace krav::hub
