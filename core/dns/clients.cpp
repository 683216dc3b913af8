/*
 * Answers queries without a fixed upstream of its own: with a constant response code, through a
 * client looked up by proxy name, or by racing the name servers the machine lists. Registering a
 * proxy's client puts it in a process-wide registry, and a query looks it up by name when it runs.
 * The system client refreshes its table of servers on demand in getDnsClients, which both Address
 * and ExchangeContext call, so that table is shared state under one mutex. Exchanges start only
 * after the locks here are released.
 */
#include "dns/clients.hpp"

#include "common/log/log.hpp"
#include "dns/facade.hpp"
#include "dns/race.hpp"
#include "dns/transform.hpp"

#include <fstream>
#include <shared_mutex>
#include <sstream>

namespace krav::dns {

namespace {

struct tailscaleResolverEntry {
  uint64_t id = 0;
  ClientPtr client;
};

struct TailscaleRegistry {
  std::shared_mutex mu;
  std::map<std::string, tailscaleResolverEntry> entries;
  std::atomic<uint64_t> counter{0};
};

// The registry is allocated once and never destroyed, so a removal action that runs during static
// destruction still finds a live mutex and map.
TailscaleRegistry& registry() {
  static TailscaleRegistry& r = *new TailscaleRegistry();
  return r;
}

}  // namespace

awaitable<Result<Msg>> rcodeClient::ExchangeContext(ContextPtr, const Msg& query) {
  Msg reply(query);
  reply.SetResponse(true);
  reply.SetRcode(rcode);
  co_return reply;
}

Result<ClientPtr> newRCodeClient(const std::string& name) {
  static const std::map<std::string, int> codes = {
      {"success", RcodeSuccess},          {"format_error", RcodeFormatError},
      {"server_failure", RcodeServerFailure}, {"name_error", RcodeNameError},
      {"not_implemented", RcodeNotImplemented}, {"refused", RcodeRefused},
  };
  auto it = codes.find(name);
  if (it == codes.end()) return errorf("unsupported RCode type: {}", name);
  ClientPtr c = std::make_shared<rcodeClient>(it->second, "rcode://" + name);
  return c;
}

awaitable<Result<Msg>> tailscaleDNSClient::ExchangeContext(ContextPtr ctx, const Msg& query) {
  ClientPtr target;
  {
    // The pointer is copied out under the shared lock and awaited after its release. Holding the
    // lock across the suspension would block registrations, and the coroutine might resume on
    // another thread.
    auto& r = registry();
    std::shared_lock l(r.mu);
    if (auto it = r.entries.find(name); it != r.entries.end()) target = it->second.client;
  }
  if (!target) co_return errorf("proxy \"{}\" does not provide Tailscale DNS", name);
  co_return co_await target->ExchangeContext(ctx, query);
}

std::function<void()> RegisterTailscaleDnsClient(const std::string& proxyName, ClientPtr client) {
  auto& r = registry();
  uint64_t id = r.counter.fetch_add(1) + 1;
  {
    std::unique_lock l(r.mu);
    r.entries[proxyName] = {id, std::move(client)};
  }
  // The id guards against a late removal. If one client registers as id 1 and another replaces it
  // as id 2, the first action finds id 2 and leaves the entry alone.
  return [proxyName, id] {
    auto& r = registry();
    std::unique_lock l(r.mu);
    if (auto it = r.entries.find(proxyName); it != r.entries.end() && it->second.id == id) r.entries.erase(it);
  };
}

Result<std::vector<std::string>> ResolvConf::Read() {
  std::ifstream in(path_);
  if (!in) return errorf("read {}: no such file", path_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Words are split at white space, and whatever follows the address is ignored. Lines with
    // another key or an unparsable address are skipped and do not fail the read.
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    auto ip = IpAddr::Parse(value);
    if (!ip.ok()) continue;
    // Deprecated site-local defaults.
    if (ip->Is6() && ip->As16()[0] == 0xfe && ip->As16()[1] == 0xc0) continue;
    std::string text = ip->String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

systemClient::systemClient(SystemServersPtr servers, ClientList defaultNS, NowFunc now, std::string port)
    : servers_(std::move(servers)), defaultNS_(std::move(defaultNS)), now_(std::move(now)), port_(std::move(port)) {}

// Merges a fresh listing into the table when one is due, then returns the clients with a count of
// 0. A read error comes back only when no such client is left; otherwise the known servers keep
// serving.
Result<ClientList> systemClient::getDnsClients() const {
  std::lock_guard l(mu_);
  WallTime now = now_ ? now_() : WallClock::now();
  Error readErr;
  if (!lastFlush_ || now - *lastFlush_ > std::chrono::seconds(300)) {
    auto listed = servers_ ? servers_->Read() : Result<std::vector<std::string>>(Error::New("no system servers"));
    if (!listed.ok()) {
      readErr = listed.error();
    } else {
      std::string shown;
      for (const auto& s : *listed) shown += (shown.empty() ? "" : " ") + s;
      log::Debugln("[DNS] system dns update to [{}]", shown);
      for (const auto& addr : *listed) {
        // A server already in the table keeps its client, even if it was out of use for a while.
        if (IsSystemDnsBlacklisted({addr}) || dnsClients_.count(addr)) continue;
        NameServer ns{"udp", JoinHostPort(addr, port_), nullptr, "", {}, false};
        auto made = transform({ns}, nullptr);
        if (!made.empty() && made.front()) dnsClients_[addr] = {0, made.front()};
      }
      bool present = false;
      // An unlisted server is out of use from its first miss but stays in the table for a while.
      // Each miss adds one, and the refresh that finds 13 erases it, so the 14th miss in a row
      // ends it. Being listed again before that sets the count to 0.
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(listed->begin(), listed->end(), it->first) != listed->end()) {
          it->second.disableTimes = 0;
          present = true;
        } else if (it->second.disableTimes > 12) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          ++it->second.disableTimes;
        }
        ++it;
      }
      // The time moves only when a listed server has an entry. After a failed read or an empty
      // listing, the next call reads again without waiting.
      if (present) lastFlush_ = now;
    }
  }
  ClientList out;
  for (const auto& [addr, entry] : dnsClients_)
    if (entry.disableTimes == 0) out.push_back(entry.client);
  if (out.empty()) {
    if (readErr) return readErr;
    return ClientList{};
  }
  return out;
}

std::string systemClient::Address() const {
  auto list = getDnsClients();
  std::string tag;
  ClientList shown = list.ok() ? *list : ClientList{};
  if (shown.empty() && !defaultNS_.empty()) {
    shown = defaultNS_;
    tag = "[defaultNS]";
  }
  std::string addrs;
  for (const auto& c : shown) addrs += (addrs.empty() ? "" : ",") + c->Address();
  return "system" + tag + "(" + addrs + ")";
}

awaitable<Result<Msg>> systemClient::ExchangeContext(ContextPtr ctx, const Msg& query) {
  auto list = getDnsClients();
  ClientList clients;
  if (list.ok()) clients = *list;
  // The defaults cover both an empty listing and a failed read, so the read error reaches the
  // caller only when there are no defaults.
  if (clients.empty() && !defaultNS_.empty()) {
    clients = defaultNS_;
  } else if (!list.ok()) {
    co_return list.error();
  }
  auto r = co_await batchExchange(ctx, clients, query);
  if (!r.ok()) co_return r.error();
  co_return std::move(r->reply);
}

}  // namespace krav::dns
