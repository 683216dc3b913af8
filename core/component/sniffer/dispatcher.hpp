// The sniffer dispatcher: decides which flows are sniffed, runs the protocol
// sniffers over a TCP connection's first bytes or wraps a new UDP flow's
// sender, and writes a name found into the flow's metadata (always as
// SniffHost; as the destination too when the sniffer may override it).
//
// One dispatcher is built per configuration apply and is read-only after
// construction except for its skip cache, which has its own lock.
#pragma once

#include "common/async.hpp"
#include "common/lru/lru.hpp"
#include "common/metadata.hpp"
#include "common/packet.hpp"
#include "common/rule.hpp"
#include "common/tunnel.hpp"
#include "component/sniffer/config.hpp"
#include "component/sniffer/sniffer.hpp"
#include "net/conn/buffered_conn.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krav::component::sniffer {

// What TCPSniff did with a connection.
enum class SniffOutcome {
  NotFound,  // metadata unchanged (or only the DNS mode)
  Found,     // a name was applied
  Closed,    // the client sent nothing in time; its connection was closed
};

// The wait for a client's first bytes.
inline constexpr auto kSniffPeekTimeout = std::chrono::seconds(1);
inline constexpr size_t kSkipCacheSize = 128;
inline constexpr int64_t kSkipCacheAgeSeconds = 600;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // An empty, disabled dispatcher.
  Dispatcher();

  bool Enable() const noexcept { return enable_; }
  // Peeks (never consumes) the connection's first bytes.
  awaitable<SniffOutcome> TCPSniff(net::BufferedConnPtr conn, Metadata& metadata);
  // The sender a new flow uses: sender itself or a sniffing wrapper.
  PacketSenderPtr UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender);

  // Whether the flow is eligible for sniffing at all.
  bool shouldOverride(const Metadata& metadata) const;
  // A failure counted against the destination (at most 6).
  void cacheSniffFailed(const Metadata& metadata);
  // The skip cache's count for the destination (tests).
  uint8_t FailureCount(const Metadata& metadata);

 private:
  friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(const Config& config);
  struct Entry {
    SnifferPtr sniffer;
    SnifferConfig config;
  };

  awaitable<Result<std::string>> sniffDomain(const net::BufferedConnPtr& conn, const Metadata& metadata,
                                              bool& closed);
  bool domainCanReplace(const std::string& host) const;
  void replaceDomain(Metadata& metadata, const std::string& host, bool overrideDest) const;
  std::string skipKey(const Metadata& metadata) const;

  bool enable_ = false;
  std::vector<Entry> sniffers_;
  std::vector<DomainMatcherPtr> forceDomain_;
  std::vector<IpMatcherPtr> skipSrcAddress_;
  std::vector<IpMatcherPtr> skipDstAddress_;
  std::vector<DomainMatcherPtr> skipDomain_;
  std::unique_ptr<lru::LruCache<std::string, uint8_t>> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// A dispatcher of the settings. A kind that cannot be built is logged
// ("Sniffer name[%s] is error") and gives its error together with an
// empty, disabled dispatcher.
Result<DispatcherPtr> NewDispatcher(const Config& config);

// Whether text is a valid host name (letters, digits, '-', '_').
bool IsDomainName(std::string_view text);

}  // namespace krav::component::sniffer
