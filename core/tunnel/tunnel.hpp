// The tunnel: the router between the inbounds and the outbound adapters.
//
// Every inbound hands its streams (HandleTCPConn) and packets
// (HandleUDPPacket) to the one tunnel value. The status gates everything,
// the mode or the first matching rule picks the proxy, the dial runs under a
// 5 s limit with a bounded retry, and the outbound connection is tracked by
// the statistics while the relay runs.
//
// The state is process-wide. The configuration records are swapped whole
// (copy, change, install); a route decision works on the records it found at
// its start, so a connection already decided or relaying keeps its proxy.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/constant.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/rule.hpp"
#include "common/tunnel.hpp"
#include "common/utils/callback.hpp"
#include "component/dialer/resolver.hpp"
#include "component/proxydialer/proxydialer.hpp"
#include "component/slowdown/slowdown.hpp"
#include "tunnel/services.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::tunnel {

enum class TunnelStatus : int32_t {
  Suspend = 0,  // nothing passes
  Inner,        // only the core's own connections pass
  Running,      // everything passes
};
// "suspend", "inner", "running"; "unknown" outside the table.
std::string_view String(TunnelStatus s) noexcept;

using ProxyTable = component::proxydialer::ProxyTable;
using ProviderTable = std::unordered_map<std::string, ProxyProviderPtr>;
using RuleList = std::vector<RulePtr>;
using SubRuleTable = std::unordered_map<std::string, RuleList>;
using RuleProviderTable = std::unordered_map<std::string, RuleProviderPtr>;

// Status, mode and find-process mode.
void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();
void SetMode(TunnelMode mode);
TunnelMode Mode();
void SetFindProcessMode(::krav::FindProcessMode mode);
::krav::FindProcessMode FindProcessMode();

// The configuration swap; each replaces its records whole.
void UpdateProxies(ProxyTable proxies, ProviderTable providers);
void UpdateRules(RuleList rules, SubRuleTable subRules, RuleProviderTable ruleProviders);
void UpdateSniffer(SnifferDispatcherPtr dispatcher);
void SetSniffing(bool on);
bool IsSniffing();
// The dispatcher of the last UpdateSniffer; null when none.
SnifferDispatcherPtr CurrentSniffer();

// Every proxy by name: the configured ones, then those of every provider
// (a provider's proxy hides a configured one of the same name). Built once
// and rebuilt only after UpdateProxies or a provider's version change; the
// map is never changed after it is handed out.
using AllProxyTable = std::map<std::string, ProxyPtr>;
std::shared_ptr<const AllProxyTable> AllProxies();
std::shared_ptr<const AllProxyTable> ProxiesWithProviders();
// Drops the all-proxies cache.
void invalidateAllProxies();

// One address of host (hosts table, literal, resolver, else the system
// resolver): a random IPv4 address when there is one, else a random IPv6
// one; "couldn't find ip: <host>" when there is none.
awaitable<Result<IpAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host,
                                                component::dialer::ResolverPtr resolver);

// The current records (never null).
std::shared_ptr<const ProxyTable> Proxies();
std::shared_ptr<const ProviderTable> Providers();
std::shared_ptr<const RuleList> Rules();
std::shared_ptr<const RuleProviderTable> RuleProviders();
utils::Callback<RuleProviderPtr>& RuleUpdateCallback();

// The one tunnel value handed to the listeners and the providers.
class tunnel final : public component::proxydialer::Tunnel {
 public:
  // Takes the stream over; completes when the connection is finished.
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override;
  // The route, dial and tracking of HandleTCPConn without its relay; with
  // sniffing on, ErrDialNeedsStream().
  awaitable<Result<StreamConnPtr>> DialTCPConn(Metadata metadata, StreamConnPtr inbound) override;
  // Queues the packet for its flow, or drops it; never waits.
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override;
  // The same; the record is copied only for a packet that changes it.
  void HandleSharedUDPPacket(UDPPacketPtr packet, std::shared_ptr<const Metadata> metadata) override;
  ::krav::NatTable& NatTable() override;
  std::shared_ptr<const ProxyTable> Proxies() override { return ::krav::tunnel::Proxies(); }
  std::shared_ptr<const RuleProviderTable> RuleProviders() { return ::krav::tunnel::RuleProviders(); }
  utils::Callback<RuleProviderPtr>& RuleUpdateCallback() { return ::krav::tunnel::RuleUpdateCallback(); }
};
std::shared_ptr<tunnel> Tunnel();

// The route decision, shared by the TCP and UDP paths and the DNS dialer.
struct Route {
  ProxyPtr proxy;
  RulePtr rule;  // null when no rule decided
};

// Whether a flow of that inbound type may pass the status.
bool isHandle(Type t);
// Unmaps the destination and moves an address literal from the host into it.
void fixMetadata(Metadata& metadata);
// Whether fixMetadata would change anything.
bool needsFix(const Metadata& metadata);
// Completes a destination from the hosts table and the fake-IP records.
Error preHandleMetadata(Metadata& metadata);
// The error preHandleMetadata would give, without completing anything: a
// datagram's check, which needs no copy of its metadata.
Error preHandleRefusal(const Metadata& metadata);
// The proxy for the flow by special proxy, mode or rules; may fill the
// destination address and the process fields of metadata.
awaitable<Result<Route>> resolveMetadata(Metadata& metadata);
// The first matching rule's proxy, or DIRECT.
awaitable<Route> match(Metadata& metadata, const RuleMatchHelper& helper);
void logMetadata(const Metadata& metadata, const RulePtr& rule, const Connection& conn);
void logMetadataErr(const Metadata& metadata, const RulePtr& rule, const ProxyPtr& proxy, const Error& err);
// The metadata as a record with field names, for warnings.
std::string MetadataFieldsText(const Metadata& metadata);

inline constexpr auto kDialTimeout = std::chrono::seconds(5);
inline constexpr int kMaxDialAttempts = 10;

// Whether a dial error is final (resolver and loopback refusals).
bool shouldStopRetry(const Error& err);

// The waits between dial attempts (tests); null restores real sleeping.
void SetRetrySleeper(component::slowdown::Sleeper sleeper);
component::slowdown::Sleeper RetrySleeper();

// Calls step until it succeeds, at most 10 times, waiting the back-off
// between attempts; onFail sees every failure. The last result is returned.
template <class T>
awaitable<Result<T>> retry(ContextPtr ctx, std::function<awaitable<Result<T>>(ContextPtr)> step,
                           std::function<void(const Error&)> onFail) {
  auto slow = component::slowdown::New(RetrySleeper());
  Result<T> last = Error::New("no dial attempt");
  for (int i = 0; i < kMaxDialAttempts; ++i) {
    last = co_await step(ctx);
    if (last.ok()) co_return last;
    if (onFail) onFail(last.error());
    if (shouldStopRetry(last.error())) break;
    if (i + 1 == kMaxDialAttempts) break;
    if (Error e = co_await slow->Wait(ctx)) break;
  }
  co_return last;
}

}  // namespace krav::tunnel
