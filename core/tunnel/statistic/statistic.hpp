// Connection statistics: every live outbound connection of the core and the
// bytes it moves.
//
// Each stream or packet connection that the tunnel or a dialer-proxy chain
// opens is wrapped in a tracker, a counting layer that is listed with the
// manager from its creation to its Close. The manager keeps per-second and
// total counters for all traffic and, apart, for traffic whose chain does not
// begin with "DIRECT"; the tick task turns the per-second counters over once
// a second.
//
// The byte path takes no lock: a few atomic additions per read or write.
#pragma once

#include "common/async.hpp"
#include "common/atomic/atomic.hpp"
#include "common/conn.hpp"
#include "common/constant.hpp"
#include "common/json_fwd.hpp"
#include "common/metadata.hpp"
#include "common/rule.hpp"
#include "common/utils/uuid.hpp"
#include "common/xsync/map.hpp"
#include "component/proxydialer/statistic.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::tunnel::statistic {

// RFC 3339 in local time with the zone offset ("Z" for a zero offset) and up
// to nine fraction digits, trailing zeros dropped:
// "2024-05-01T12:20:30.5+02:00".
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);

// What the connection list shows of one connection.
struct TrackerInfo {
  utils::UUID UUID;
  // Shared with the tunnel that made the connection.
  std::shared_ptr<::krav::Metadata> Metadata;
  atomic::Int64 UploadTotal;    // bytes written to the outbound side
  atomic::Int64 DownloadTotal;  // bytes read from it
  std::chrono::system_clock::time_point Start;
  // Guarded by mu: a group may still append while a snapshot reads.
  ::krav::Chain Chain;
  ::krav::Chain ProviderChain;
  std::string Rule;         // the matched rule's type; "" without a rule
  std::string RulePayload;  // its payload

  ::krav::Chain Chains() const;
  ::krav::Chain ProviderChains() const;
  void AppendToChains(std::string name, std::string providerName);

  // {"id","metadata","upload","download","start","chains","providerChains",
  //  "rule","rulePayload"}; absent lists are null.
  boost::json::object ToJSON() const;
  std::string MarshalJSON() const;

  mutable std::mutex mu;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// One live connection as the manager holds it.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual ::krav::Chain Chains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual Error Close() = 0;
  // Close from outside the connection's own flow (the connections list, a
  // provider replaced): a cut, so a TCP connection's inbound side is reset
  // at once as well, rather than handed what still waits for it.
  virtual Error Cut() = 0;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual ::krav::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

class Manager;
using ManagerPtr = std::shared_ptr<Manager>;

// All live connections with the totals, as the app and the REST controller
// read them.
struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;

  // {"downloadTotal","uploadTotal","connections" (null when empty),"memory"}
  boost::json::object ToJSON() const;
  std::string MarshalJSON() const;
};

// The counters of one manager and its live connections. Safe from any
// thread.
class Manager final : public component::proxydialer::StatisticManager,
                      public std::enable_shared_from_this<Manager> {
 public:
  Manager();

  // Calls connectionJoinHook (when set) on the caller's task, then lists the
  // tracker under its ID.
  void Join(TrackerPtr tracker);
  void Leave(const Tracker& tracker);
  // Null when no live connection has that id.
  TrackerPtr Get(std::string_view id) const;
  // f per tracker until it returns false; no fixed order.
  void Range(const std::function<bool(const TrackerPtr&)>& f) const;

  // Adds to the all-traffic counters, and to the proxy counters too when
  // proxy is set.
  void PushUploaded(int64_t n, bool proxy);
  void PushDownloaded(int64_t n, bool proxy);

  // (upload, download) of the last whole second.
  std::pair<int64_t, int64_t> Now() const;
  std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
  // (upload total, download total).
  std::pair<int64_t, int64_t> Total() const;
  std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;

  // The live connections with the totals and the stored memory figure (not
  // refreshed).
  ::krav::tunnel::statistic::Snapshot Snapshot() const;
  // All twelve counters to 0.
  void ResetStatistic();
  // Refreshes the memory figure (the resident bytes of the process) and
  // gives it; the last good figure when the query fails.
  uint64_t Memory();

  // One turn of the tick task: each per-second counter takes what
  // accumulated since the last turn. The tick task calls it once a second.
  void Tick();

  // The hook interface of the dialer-proxy chains.
  ConnPtr NewTCPTracker(ConnPtr conn, ::krav::Metadata metadata, RulePtr rule, int64_t uploadTotal,
                        int64_t downloadTotal, bool pushToManager) override;
  PacketConnPtr NewUDPTracker(PacketConnPtr conn, ::krav::Metadata metadata, RulePtr rule,
                              int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) override;

  const uint32_t pid;

 private:
  // What the connections add to, in one shard per lane (and one for the
  // other threads), each on a cache line of its own: the lanes' byte
  // counting never shares a line. Summed when read.
  struct alignas(64) Shard {
    atomic::Int64 uploadTemp;
    atomic::Int64 downloadTemp;
    atomic::Int64 uploadTotal;
    atomic::Int64 downloadTotal;
    atomic::Int64 proxyUploadTemp;
    atomic::Int64 proxyDownloadTemp;
    atomic::Int64 proxyUploadTotal;
    atomic::Int64 proxyDownloadTotal;
  };
  static constexpr size_t kShards = 17;  // up to 16 lanes, and the rest
  Shard& LocalShard();
  template <class F>
  int64_t Sum(F&& field) const;

  mutable xsync::Map<std::string, TrackerPtr> connections;
  Shard shards_[kShards];
  atomic::Int64 uploadBlip;
  atomic::Int64 downloadBlip;
  atomic::Int64 proxyUploadBlip;
  atomic::Int64 proxyDownloadBlip;
  std::atomic<uint64_t> memory{0};
};

// The process-wide manager. The first call makes it, installs it as the
// dialer-proxy chains' statistics and starts its tick task on the runtime.
ManagerPtr DefaultManager();
// The same manager (the name the rest of the core knows it by).
inline ManagerPtr statisticManager() { return DefaultManager(); }

// Called with every tracker as it joins a manager; the bridge sets it to
// announce new connections to the app.
using ConnectionJoinHook = std::function<void(const TrackerPtr& tracker)>;
extern atomic::TypedValue<ConnectionJoinHook> connectionJoinHook;

// A counting stream layer.
class tcpTracker final : public Conn, public Tracker, public std::enable_shared_from_this<tcpTracker> {
 public:
  tcpTracker(ConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<::krav::Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<::krav::Status> WriteBuffer(buf::Buffer&& b) override;

  Error Close() override;
  Error Cut() override;
  // Run once, by the first Cut after the wrapped stream closed: the tunnel
  // resets the inbound side with it. Null drops it (the relay has ended).
  void SetOnCut(std::function<void()> f);

  // The wrapped stream, never bypassed without counting: the copier uses
  // UnwrapReader and UnwrapWriter, whose functions count as Read and Write do.
  StreamConnPtr Upstream() const override { return conn_; }
  StreamConnPtr UnwrapReader(std::vector<CountFunc>& counters) override;
  StreamConnPtr UnwrapWriter(std::vector<CountFunc>& counters) override;
  bool ReadCached(buf::Buffer& out) override;
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn_->RearHeadroom(); }

  void AppendToChains(const ProxyAdapter& adapter) override;
  ::krav::Chain Chains() const override;
  ::krav::Chain ProviderChains() const override;
  std::string RemoteDestination() const override;
  std::string ID() const override;
  TrackerInfoPtr Info() const override { return info_; }

  const ConnPtr& Wrapped() const { return conn_; }

 private:
  friend class udpTracker;
  void countUpload(int64_t n);
  void countDownload(int64_t n);

  ConnPtr conn_;
  ManagerPtr manager_;
  TrackerInfoPtr info_;
  const bool pushToManager_;
  std::mutex onCutMu_;
  std::function<void()> onCut_;  // under onCutMu_
  // Whether the chain counts as proxy traffic (empty, or not begun by
  // "DIRECT"); kept current by AppendToChains.
  std::atomic<bool> proxy_;
};

// A counting packet layer.
class udpTracker final : public PacketConn, public Tracker, public std::enable_shared_from_this<udpTracker> {
 public:
  udpTracker(PacketConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager);

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  awaitable<::krav::Status> ResolveUDP(ContextPtr ctx, ::krav::Metadata& metadata) override;

  Error Close() override;
  Error Cut() override { return Close(); }

  DatagramConnPtr Upstream() const override { return conn_; }

  void AppendToChains(const ProxyAdapter& adapter) override;
  ::krav::Chain Chains() const override;
  ::krav::Chain ProviderChains() const override;
  std::string RemoteDestination() const override;
  std::string ID() const override;
  TrackerInfoPtr Info() const override { return info_; }

  const PacketConnPtr& Wrapped() const { return conn_; }

 private:
  void countUpload(int64_t n);
  void countDownload(int64_t n);

  PacketConnPtr conn_;
  ManagerPtr manager_;
  TrackerInfoPtr info_;
  const bool pushToManager_;
  std::atomic<bool> proxy_;
};

// Wraps conn in a tracker joined to manager. Sets metadata's RemoteDst to
// the connection's remote destination; the initial counts are the bytes
// already moved (early data) and count into the manager at once when
// pushToManager is set. rule may be null.
std::shared_ptr<tcpTracker> NewTCPTracker(ConnPtr conn, ManagerPtr manager,
                                          std::shared_ptr<::krav::Metadata> metadata, RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(PacketConnPtr conn, ManagerPtr manager,
                                          std::shared_ptr<::krav::Metadata> metadata, RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

}  // namespace krav::tunnel::statistic
