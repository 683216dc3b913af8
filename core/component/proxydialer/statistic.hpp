// The connection statistics as dialer-proxy chaining needs them. The tunnel's
// statistics install their manager at start; without one, connections pass
// untracked.
#pragma once

#include "common/conn.hpp"
#include "common/metadata.hpp"
#include "common/rule.hpp"

#include <cstdint>
#include <memory>

namespace krav::component::proxydialer {

// The process-wide manager of live connections and traffic totals.
class StatisticManager {
 public:
  virtual ~StatisticManager() = default;
  // A tracked stream: listed among the live connections until it is closed,
  // every byte through it counted. The totals are added to the manager's
  // counters only with pushToManager. Never fails.
  virtual ConnPtr NewTCPTracker(ConnPtr conn, Metadata metadata, RulePtr rule, int64_t uploadTotal,
                                int64_t downloadTotal, bool pushToManager) = 0;
  // The same for a packet connection.
  virtual PacketConnPtr NewUDPTracker(PacketConnPtr conn, Metadata metadata, RulePtr rule,
                                      int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) = 0;
};
using StatisticManagerPtr = std::shared_ptr<StatisticManager>;

// The installed manager; null before the tunnel starts.
StatisticManagerPtr statisticManager();
void SetStatisticManager(StatisticManagerPtr manager);

}  // namespace krav::component::proxydialer
