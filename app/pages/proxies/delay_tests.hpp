// The proxies' delay tests, selection and exit-country lookups: plain tasks
// over the services they need, so the page, the group headers and the
// panel's node list share one of each, and tests hand in their own core.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "foundation/profile.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {
class Container;
}
namespace tarvix::core {
class CoreController;
class AppController;
}  // namespace tarvix::core

namespace tarvix::pages::proxies {

struct DelayTestServices {
  std::function<std::vector<foundation::Group>()> readGroups;
  std::function<std::optional<foundation::Profile>()> readCurrentProfile;
  // The group's test URL when not blank, else the app's.
  std::function<std::string(const std::optional<std::string>&)> readRealTestUrl;
  std::function<void(const foundation::Delay&)> setDelayData;
  // The core's test of one proxy; no value or a failure count as -1.
  std::function<QCoro::Task<krav::Result<foundation::Delay>>(std::string proxy, std::string url)> testDelay;
  std::function<void()> incrementSortNum;
};

// Over the app's state and core.
DelayTestServices delayTestServicesOf(state::Container& c, core::CoreController& core, core::AppController& app);

// One proxy, followed through nested groups to the member it stands for:
// 0 while the test runs, then the result.
QCoro::Task<void> testProxyDelay(DelayTestServices s, std::string proxyName, std::optional<std::string> testUrl);
// Every distinct name at once, awaited in batches of 100; then the lists
// sort again once.
QCoro::Task<void> testProxiesDelay(DelayTestServices s, std::vector<std::string> proxyNames,
                                   std::optional<std::string> testUrl);

// A busy flag for a button or header: a press while one runs is ignored,
// and the flag clears however the test ends.
class DelayTestGate {
 public:
  bool busy() const { return *busy_; }
  // False when one is running already.
  bool press(std::function<QCoro::Task<void>()> test, std::function<void()> done = {});

 private:
  std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

// ---- Selection ----

struct SelectServices {
  // The choice stored for a group in the current profile.
  std::function<std::optional<std::string>(const std::string& group)> readStoredChoice;
  std::function<void(const std::string& group, const std::string& proxy)> updateCurrentSelectedMap;
  std::function<void(const std::string& group, const std::string& proxy)> scheduleChangeProxy;
  std::function<void(const std::string& message)> notifyMessage;
  // The text of `notSelectedTip`.
  std::string notSelectedTip;
};
SelectServices selectServicesOf(state::Container& c, core::AppController& app,
                                std::function<void(const std::string&)> notify, std::string notSelectedTip);

// Selector, URLTest and Fallback store and apply the pick; a URLTest or
// Fallback group's fixed proxy picked again is unfixed. Other groups
// only say they cannot be selected.
void selectProxy(const SelectServices& s, foundation::GroupType type, const std::string& group,
                 const std::string& proxy);

// ---- Subscription sync ----

struct SyncServices {
  // The forced panel sync; true on success. Until the panel provides it,
  // there is nothing to sync.
  std::function<QCoro::Task<bool>(bool force)> panelSyncNow = [](bool) -> QCoro::Task<bool> { co_return false; };
  std::function<bool()> isStart;
  std::function<QCoro::Task<krav::Status>(bool restoreStart)> restartCore;
  // A toast: kind "success" or "error", the message key.
  std::function<void(const std::string& kind, const std::string& key)> toast;
};
// The node list's flags; `shown` goes false when the list closes.
struct NodeListFlags {
  bool testing = false;
  bool syncing = false;
  bool shown = true;
  std::function<void()> rebuild;
};
QCoro::Task<void> syncSubscriptionNow(SyncServices s, std::shared_ptr<NodeListFlags> page);
QCoro::Task<void> runDelayTestWithSpinner(DelayTestServices s, std::shared_ptr<NodeListFlags> page,
                                          std::vector<std::string> proxyNames, std::optional<std::string> testUrl);

// ---- Exit countries ----

// One app-wide queue of lookups through the core: cached answers at once,
// equal names merged, at most 8 running, the rest first in first out.
class ExitCountryLoader {
 public:
  static constexpr int kMaxRunning = 8;
  using Lookup = std::function<QCoro::Task<krav::Result<std::string>>(std::string proxyName)>;
  using Callback = std::function<void(const std::string& country)>;

  explicit ExitCountryLoader(Lookup lookup) : lookup_(std::move(lookup)) {}
  void request(const std::string& proxyName, Callback callback);
  int running() const { return running_; }
  std::size_t queued() const { return queue_.size(); }
  const std::map<std::string, std::string>& cache() const { return cache_; }

 private:
  void pump();
  QCoro::Task<void> runLookup(std::string proxyName);

  Lookup lookup_;
  std::map<std::string, std::string> cache_;
  std::map<std::string, std::vector<Callback>> waiters_;
  std::deque<std::string> queue_;
  int running_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A node card's side of the lookups: asks when it makes sense, tries once
// more when asked again while a lookup came back empty.
class ExitCountryCard {
 public:
  ExitCountryCard(ExitCountryLoader& loader, std::string proxyName, std::string proxyType,
                  std::function<void()> rebuild);
  ~ExitCountryCard() { *alive_ = false; }
  void load();
  const std::optional<std::string>& exitCountry() const { return state_->exitCountry; }
  bool loading() const { return state_->loading; }

 private:
  struct State {
    std::optional<std::string> exitCountry;
    bool loading = false;
    bool pending = false;
  };
  static void loadWith(ExitCountryLoader& loader, std::shared_ptr<State> st, std::shared_ptr<bool> alive,
                       std::string name, std::string type, std::function<void()> rebuild);
  ExitCountryLoader& loader_;
  std::string name_, type_;
  std::function<void()> rebuild_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::proxies
