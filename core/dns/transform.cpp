/*
 * Turns name server records into clients and adjusts the queries and replies that pass through
 * them. transform builds a client by Net, wraps it for the client subnet and then for disabled
 * types. The type filter is therefore outermost: a query it answers itself reaches neither the
 * subnet step nor the server.
 */
#include "dns/transform.hpp"

#include "common/log/log.hpp"
#include "dns/clients.hpp"
#include "dns/dhcp_client.hpp"
#include "dns/https_client.hpp"
#include "dns/quic_client.hpp"
#include "dns/tls_client.hpp"
#include "dns/udp_client.hpp"

#include <charconv>

namespace krav::dns {

namespace {

ClientPtr Build(const NameServer& s, const component::dialer::ResolverPtr& resolver) {
  if (s.Net == "tls") return newDoTClient(s.Addr, resolver, s.Params, s.ProxyAdapter, s.ProxyName);
  if (s.Net == "https") return newDoHClient(s.Addr, resolver, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
  if (s.Net == "quic") return newDoQ(s.Addr, resolver, s.Params, s.ProxyAdapter, s.ProxyName);
  if (s.Net == "dhcp") return newDHCPClient(s.Addr);
  if (s.Net == "rcode") {
    auto c = newRCodeClient(s.Addr);
    if (!c.ok()) {
      // The configuration reader rejects such names before this point.
      log::Warnln("DNS [{}] {}", s.Addr, c.error());
      return nullptr;
    }
    return *c;
  }
  if (s.Net == "system") return std::make_shared<systemClient>(std::make_shared<ResolvConf>(kResolvConf));
  if (s.Net == "tailscale") return std::make_shared<tailscaleDNSClient>(s.Addr);
  // Any other Net ends here; newClient picks TCP when the name begins with "tcp" and UDP
  // otherwise.
  return newClient(s.Addr, resolver, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
}

}  // namespace

bool paramOn(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  // The match is exact: a missing key, "1" or "TRUE" all count as off.
  return it != params.end() && it->second == "true";
}

ClientList transform(const std::vector<NameServer>& servers, component::dialer::ResolverPtr resolver) {
  ClientList out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c = Build(s, resolver);
    // A record without a client is skipped, so the list can be shorter than servers.
    if (!c) continue;
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

ClientPtr warpClientWithEdns0Subnet(ClientPtr client, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return client;
  IpPrefix prefix;
  if (auto p = IpPrefix::Parse(it->second); p.ok()) {
    prefix = *p;
  } else if (auto ip = IpAddr::Parse(it->second); ip.ok()) {
    IpAddr bare = ip->WithZone("");
    prefix = IpPrefix(bare, int(bare.BitLen()));
  } else {
    log::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), it->second);
    return client;
  }
  log::Debugln("DNS [{}] config with ecs: {}", client->Address(), prefix.String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(client), prefix, paramOn(params, "ecs-override"));
}

ClientPtr warpClientWithDisableTypes(ClientPtr client, const std::map<std::string, std::string>& params) {
  // A set, so "disable-ipv4" and "disable-qtype-1" together still leave one entry for type 1.
  std::set<uint16_t> types;
  if (paramOn(params, "disable-ipv4")) types.insert(TypeA);
  if (paramOn(params, "disable-ipv6")) types.insert(TypeAAAA);
  const std::string prefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (key.rfind(prefix, 0) != 0 || value != "true") continue;
    std::string_view rest(key);
    rest.remove_prefix(prefix.size());
    uint16_t t = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), t);
    // The whole rest of the key must be a number that fits 16 bits: "28" passes, while "28x" stops
    // early, "70000" is out of range and an empty rest has no digits. Such keys are ignored.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) continue;
    if (KnownType(t)) types.insert(t);
  }
  if (types.empty()) return client;
  return std::make_shared<clientWithDisableTypes>(std::move(client), std::move(types));
}

awaitable<Result<Msg>> clientWithEdns0Subnet::ExchangeContext(ContextPtr ctx, const Msg& query) {
  // The caller's query is const and stays as it was; the copy lives in this coroutine's frame
  // until the inner exchange, which takes it by reference, is done.
  Msg copy(query);
  setEdns0Subnet(copy, ecsPrefix, ecsOverride);
  co_return co_await client->ExchangeContext(ctx, copy);
}

awaitable<Result<Msg>> clientWithDisableTypes::ExchangeContext(ContextPtr ctx, const Msg& query) {
  // One question of a disabled type is enough for the empty answer to the whole query, without
  // asking the server.
  for (const auto& q : query.Questions())
    if (disableTypes.count(q.Qtype)) co_return handleMsgWithEmptyAnswer(query);
  auto reply = co_await client->ExchangeContext(ctx, query);
  if (!reply.ok()) co_return reply;
  std::vector<uint16_t> types(disableTypes.begin(), disableTypes.end());
  // Replies are stripped too, since records of a disabled type can come along with an answer to a
  // question of another type.
  for (auto s : {Section::Answer, Section::Authority, Section::Additional}) reply->RemoveTypes(s, types);
  co_return reply;
}

}  // namespace krav::dns
