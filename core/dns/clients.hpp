// The name server clients that do not talk to one fixed server: the rcode
// client, the Tailscale client with its registry and the system client.
#pragma once

#include "dns/client.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace krav::dns {

// Answers every query at once with a fixed response code.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode(rcode), addr(std::move(addr)) {}
  std::string Address() const override { return addr; }
  // The reply is a copy of the query with the response flag and the code:
  // the query, which a race shares, stays as it is.
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override {}

  const int rcode;
  const std::string addr;
};

// "success", "format_error", "server_failure", "name_error",
// "not_implemented", "refused"; else "unsupported RCode type: <name>".
Result<ClientPtr> newRCodeClient(const std::string& name);

// Hands queries to the in-tunnel DNS of the named Tailscale proxy.
class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name; }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override {}

  const std::string name;
};

// Registers the DNS client of a Tailscale proxy under its name (replacing
// an earlier one); the action removes this registration only, and only
// while it is still the current one.
std::function<void()> RegisterTailscaleDnsClient(const std::string& proxyName, ClientPtr client);

// The machine's name servers and where they are read from.
class SystemServers {
 public:
  virtual ~SystemServers() = default;
  // The server addresses (no port), in the system's order without repeats.
  virtual Result<std::vector<std::string>> Read() = 0;
};
using SystemServersPtr = std::shared_ptr<SystemServers>;

// The nameserver lines of a resolv.conf file.
class ResolvConf final : public SystemServers {
 public:
  explicit ResolvConf(std::string path) : path_(std::move(path)) {}
  Result<std::vector<std::string>> Read() override;

 private:
  std::string path_;
};
inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// Races the name servers the system lists (those not on the system DNS
// blacklist), refreshed at most every 300 s; defaultNS stands in when none
// is usable.
class systemClient final : public dnsClient {
 public:
  // port: where the listed servers answer (53; tests use their own).
  systemClient(SystemServersPtr servers, ClientList defaultNS = {}, NowFunc now = nullptr, std::string port = "53");
  std::string Address() const override;
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override {}

  // The clients of the last refresh in use (refreshing when due).
  Result<ClientList> getDnsClients() const;

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    ClientPtr client;
  };
  SystemServersPtr servers_;
  mutable std::mutex mu_;
  // Refreshed by every reader (Address too), under mu_.
  mutable std::map<std::string, systemDnsClient> dnsClients_;
  mutable std::optional<WallTime> lastFlush_;
  const ClientList defaultNS_;
  const NowFunc now_;
  const std::string port_;
};

}  // namespace krav::dns
