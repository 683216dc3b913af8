// The REST controller's settings as the configuration apply gives them.
// The controller itself is not part of this build yet: ReCreateServer
// stores the settings so the controller finds them when it starts.
#pragma once

#include <string>
#include <vector>

namespace krav::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;

  friend bool operator==(const Cors&, const Cors&) = default;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;

  friend bool operator==(const Config&, const Config&) = default;
};

// Restarts the controller with these settings.
void ReCreateServer(const Config& cfg);
// The settings of the last ReCreateServer.
Config CurrentConfig();

// The folder of dashboard files the controller serves; empty for none.
void SetUIPath(std::string path);
std::string UIPath();

}  // namespace krav::hub::route
