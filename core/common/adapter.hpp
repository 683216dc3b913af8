// Outbound adapters and proxies.
//
// ProxyAdapter is one outbound protocol or built-in adapter; Proxy is an
// adapter as the rest of the core uses it, with health state and URL tests
// (groups are Proxy values too). Implementations are called from many tasks
// at once and are safe for that.
//
// The Metadata passed by reference to the coroutines must outlive the call.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/constant.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/result.hpp"
#include "common/utils/ranges.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krav {

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // Server address as "host:port"; "" for adapters without a server.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // Opens a stream to the flow's destination through this adapter.
  virtual awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) = 0;
  // Whether raw IP packets of the flow (ICMP echo from the TUN inbound) may
  // be forwarded; a group answers for its member.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // Opens a packet relay for the flow's UDP traffic (when SupportUDP).
  virtual awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual ::krav::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // Whether UDP can be carried over a TCP stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member that would carry this flow (touch marks the
  // group's providers as in use); null for a plain adapter.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// Every ProxyAdapter operation, plus health state and URL tests.
class Proxy : public ProxyAdapter {
 public:
  // The wrapped adapter.
  virtual std::shared_ptr<ProxyAdapter> Adapter() const = 0;
  // The alive state recorded for the URL, or the overall one when the URL
  // has no state of its own.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // A copy of the proxy's own delay results.
  virtual std::vector<::krav::DelayHistory> DelayHistory() const = 0;
  // A new map with the state of every test URL that has one.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay (ms) for the URL when alive and not 0; else 65535.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Runs one delay test and records the result; gives the delay in ms.
  // expected must outlive the call.
  virtual awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                              const utils::IntRanges<uint16_t>& expected) = 0;
};

}  // namespace krav
