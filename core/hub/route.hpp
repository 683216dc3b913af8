// The REST controller: its settings as the configuration apply gives them
// and the re-creation of its four servers (TCP, TLS, Unix socket, pipe).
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

// Replaces the four servers by those of cfg and returns at once; each kind
// is re-created on a task of its own, and the last call of a kind wins.
void ReCreateServer(const Config& cfg);
// The settings of the last ReCreateServer.
Config CurrentConfig();

// The folder of dashboard files the controller serves; empty for none.
void SetUIPath(std::string path);
std::string UIPath();

// The servers running now (kind: 0 TCP, 1 TLS, 2 Unix socket, 3 pipe), for
// tests and diagnostics.
struct ServerInfo {
  int kind = 0;
  std::string addr;
};
std::vector<ServerInfo> RunningServers();

}  // namespace krav::hub::route
