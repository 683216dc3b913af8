// Name server records into clients: the client by Net, then the
// client-subnet and disabled-types wrappers that the parameters ask for.
#pragma once

#include "component/dialer/resolver.hpp"
#include "dns/client.hpp"

#include <set>

namespace krav::dns {

// One client per record, in order. resolver resolves the servers' host
// names (null for lists of addresses).
ClientList transform(const std::vector<NameServer>& servers, component::dialer::ResolverPtr resolver);

// Adds the client-subnet option of the "ecs" parameter to every query (on
// a copy); the client itself when there is none or it does not parse.
ClientPtr warpClientWithEdns0Subnet(ClientPtr client, const std::map<std::string, std::string>& params);
// Answers queries of the disabled types with an empty reply and strips
// such records from replies; the client itself when no type is disabled.
ClientPtr warpClientWithDisableTypes(ClientPtr client, const std::map<std::string, std::string>& params);

class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(ClientPtr c, IpPrefix prefix, bool override)
      : client(std::move(c)), ecsPrefix(std::move(prefix)), ecsOverride(override) {}
  std::string Address() const override { return client->Address(); }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override { client->ResetConnection(); }

  const ClientPtr client;
  const IpPrefix ecsPrefix;
  const bool ecsOverride;
};

class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(ClientPtr c, std::set<uint16_t> types) : client(std::move(c)), disableTypes(std::move(types)) {}
  std::string Address() const override { return client->Address(); }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override { client->ResetConnection(); }

  const ClientPtr client;
  const std::set<uint16_t> disableTypes;
};

}  // namespace krav::dns
