#include "hub/route.hpp"

#include "common/log/log.hpp"

#include <mutex>

namespace krav::hub::route {

namespace {

struct State {
  std::mutex mu;
  Config cfg;
  std::string uiPath;
};

State& state() {
  static State& s = *new State();
  return s;
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  {
    std::lock_guard lock(state().mu);
    state().cfg = cfg;
  }
  log::Debugln("RESTful API settings stored (addr: {}, tls: {}, unix: {}); the controller is not part of this build yet",
               cfg.Addr, cfg.TLSAddr, cfg.UnixAddr);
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

}  // namespace krav::hub::route
