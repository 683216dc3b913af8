// mieru: the client and the server side of this project's mieru engine. A
// stream or UDP flow travels in one underlay connection whose segments are
// sealed with XChaCha20-Poly1305 under a key made from the user name and
// password. The wire format is written down in README.md beside this file.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/result.hpp"
#include "transport/mieru/segment.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::mieru {

struct PortBinding {
  int Port = 0;               // or
  std::string PortRange;      // "begin-end"
  bool TCP = true;            // else UDP
};

struct ClientConfig {
  std::string ProfileName;
  std::string User;
  std::string Password;
  std::optional<IpAddr> ServerIP;  // an address, or
  std::string ServerDomain;        // a name
  PortBinding Binding;
  std::optional<int> Multiplexing;
  std::optional<int> Handshake;
  std::optional<std::vector<uint8_t>> TrafficPattern;
  bool BypassDialerDNS = false;
  // Set before Start: opens the underlay to an address and port.
  std::function<awaitable<Result<StreamConnPtr>>(ContextPtr, IpAddr, uint16_t)> Dial;
  // Set before Start for the UDP underlay: a socket that sends there.
  std::function<awaitable<Result<DatagramConnPtr>>(ContextPtr, IpAddr, uint16_t)> ListenPacket;
  // Set before Start: one address of a server name.
  std::function<awaitable<Result<IpAddr>>(ContextPtr, std::string)> Resolve;
};

// What a stream asks the server for: network "tcp" or "udp", a host name or
// an address, and a port.
struct NetAddrSpec {
  std::string Network;
  std::string Host;
  std::optional<IpAddr> IP;
  uint16_t Port = 0;
};

class Client {
 public:
  // Checks and keeps the configuration.
  Error Store(const ClientConfig& config);
  Result<ClientConfig> Load() const;
  Error Start();
  Error Stop();
  bool IsRunning() const;
  // A stream to the target through a new underlay connection.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, NetAddrSpec target);
  // A UDP association: datagrams with their addresses.
  awaitable<Result<DatagramConnPtr>> DialPacket(ContextPtr ctx, NetAddrSpec target);

 private:
  awaitable<Result<StreamConnPtr>> open(ContextPtr ctx, NetAddrSpec target);
  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  bool running_ = false;
};

// The server side: the users it knows and what it does with each flow.
// The callbacks' metadata names the target, the user (InUser), the
// client's end of the underlay (RawSrcAddr) and the server's (InIP,
// InPort).
struct ServerConfig {
  std::map<std::string, std::string> Users;  // name -> password
  std::function<awaitable<Result<StreamConnPtr>>(Metadata)> DialTCP;
  // Instead of DialTCP: the client gets its success reply first, then the
  // handler takes the stream (and closes it when done).
  std::function<awaitable<void>(StreamConnPtr, Metadata)> HandleTCP;
  std::function<awaitable<Result<DatagramConnPtr>>(Metadata)> ListenUDP;
};

// Serves one underlay connection. A connection whose first header opens
// under no user's key is closed without reading further.
awaitable<Status> ServeConn(StreamConnPtr underlay, std::shared_ptr<const ServerConfig> config);

}  // namespace krav::transport::mieru
