/*
 * Holds the process-wide statistics manager in an atomic value created on first use, so dials can
 * load it while another thread installs one.
 */
#include "component/proxydialer/statistic.hpp"

#include "common/atomic/atomic.hpp"

namespace krav::component::proxydialer {

namespace {
atomic::TypedValue<StatisticManagerPtr>& installed() {
  static atomic::TypedValue<StatisticManagerPtr> manager;
  return manager;
}
}  // namespace

StatisticManagerPtr statisticManager() { return installed().Load(); }
void SetStatisticManager(StatisticManagerPtr manager) { installed().Store(std::move(manager)); }

}  // namespace krav::component::proxydialer
