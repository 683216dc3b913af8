// A KravCore for the controller benchmarks: started through the caller in a
// home folder, initialised, with a direct configuration (mixed port) and the
// REST controller on a free loopback port behind a secret, applied.
#pragma once

#include "caller/caller.hpp"
#include "../channel_load.hpp"
#include "../core_start.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace krav::bench {

struct ControlledCore {
  std::unique_ptr<krav::caller::Caller> core;
  uint16_t mixed = 0;
  uint16_t api = 0;
};

// Null core (and the reason on stderr) when the core does not start.
inline ControlledCore StartControlledCore(const std::string& corePath, const std::string& home,
                                          const std::string& secret) {
  ControlledCore out;
  out.core = StartInitialisedCore(corePath, home, home + "/core.log");
  if (!out.core) return out;
  out.mixed = WriteDirectConfig(home);
  int probe = Listen();
  out.api = PortOf(probe);
  ::close(probe);
  {
    std::ofstream cfg(home + "/config.yaml", std::ios::app);
    cfg << "external-controller: 127.0.0.1:" << out.api << "\nsecret: " << secret << "\n";
  }
  (void)out.core->Call("setupConfig", boost::json::value("{}"));
  return out;
}

}  // namespace krav::bench
