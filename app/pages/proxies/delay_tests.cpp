/*
 * Holds the logic behind the proxies page's actions: delay tests, choosing a proxy, syncing the
 * subscription and looking up exit countries. Each part reaches the app through a struct of
 * functions or a callback, so it runs without the page itself. The work is done in coroutines that
 * may end after the page has gone, so flags and state they touch later sit behind shared pointers
 * and are checked after each wait. Flags are set before the first wait, which turns away a second
 * press.
 */
#include "pages/proxies/delay_tests.hpp"

#include "core/app_controller/app_controller.hpp"
#include "core/controller.hpp"
#include "core/coro.hpp"
#include "foundation/helpers.hpp"
#include "pages/proxies/group_list.hpp"
#include "state/group_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace tarvix::pages::proxies {

namespace f = foundation;

DelayTestServices delayTestServicesOf(state::Container& c, core::CoreController& core, core::AppController& app) {
  // The functions capture the container and both controllers by reference, so these must outlive
  // every test started with the struct.
  DelayTestServices s;
  s.readGroups = [&app] { return app.readGroups(); };
  s.readCurrentProfile = [&app] { return app.readCurrentProfile(); };
  s.readRealTestUrl = [&app](const std::optional<std::string>& url) { return app.readRealTestUrl(url); };
  s.setDelayData = [&c](const f::Delay& d) { c.notifier(state::delayDataSourceProvider).setDelay(d); };
  s.testDelay = [&core](std::string proxy, std::string url) { return core.testDelay(std::move(proxy), std::move(url)); };
  s.incrementSortNum = [&app] { app.incrementSortNum(); };
  return s;
}

QCoro::Task<void> testProxyDelay(DelayTestServices s, std::string proxyName, std::optional<std::string> testUrl) {
  const auto groups = s.readGroups();
  const auto profile = s.readCurrentProfile();
  const f::OrderedMap<std::string, std::string> selected = profile ? profile->selectedMap
                                                                   : f::OrderedMap<std::string, std::string>{};
  const auto real = state::followSelection(groups, selected, proxyName);
  if (real.proxyName.empty()) co_return;
  // The URL found along the selection is offered first, then the one from readRealTestUrl, which
  // is called in either case.
  const std::string url = f::firstNonBlank(real.testUrl, {s.readRealTestUrl(testUrl)});
  // The 0 goes in before the request and is replaced under the same name and URL, so both writes
  // must use the same pair.
  s.setDelayData(f::Delay{.name = real.proxyName, .url = url, .value = 0});
  auto asking = s.testDelay(real.proxyName, url);
  auto answer = co_await std::move(asking);
  // Starts as a failure: -1 stays unless an answer with a value comes back.
  f::Delay d{.name = real.proxyName, .url = url, .value = -1};
  if (answer && answer->value) d.value = answer->value;
  s.setDelayData(d);
}

QCoro::Task<void> testProxiesDelay(DelayTestServices s, std::vector<std::string> proxyNames,
                                   std::optional<std::string> testUrl) {
  std::vector<std::string> distinct;
  for (auto& n : proxyNames)
    if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(std::move(n));
  // Every request goes out before the first is awaited (tasks start at once).
  std::vector<QCoro::Task<void>> running;
  running.reserve(distinct.size());
  for (const auto& n : distinct) running.push_back(testProxyDelay(s, n, testUrl));
  std::vector<std::size_t> order(running.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The batches only group the waiting, as all tasks are already running. An exception from one of
  // them leaves here before the sort number is raised.
  for (const auto& batch : f::toBatches(order))
    for (std::size_t i : batch) co_await std::move(running[i]);
  s.incrementSortNum();
}

bool DelayTestGate::press(std::function<QCoro::Task<void>()> test, std::function<void()> done) {
  if (*busy_) return false;
  *busy_ = true;
  // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
  // keeps; captures would die with the temporary lambda. The shared flag also lets the test
  // outlast the gate.
  core::detach([](std::shared_ptr<bool> busy, std::function<QCoro::Task<void>()> test,
                  std::function<void()> done) -> QCoro::Task<void> {
    // A test that throws still gives the button back.
    try {
      co_await test();
    } catch (const std::exception&) {
    }
    *busy = false;
    // The flag is already down here, so done may press again.
    if (done) done();
  }(busy_, std::move(test), std::move(done)));
  return true;
}

// ---- Selection ----

SelectServices selectServicesOf(state::Container& c, core::AppController& app,
                                std::function<void(const std::string&)> notify, std::string notSelectedTip) {
  SelectServices s;
  s.readStoredChoice = [&c](const std::string& group) { return c.read(state::getProxyNameProvider(group)); };
  s.updateCurrentSelectedMap = [&app](const std::string& g, const std::string& p) { app.updateCurrentSelectedMap(g, p); };
  s.scheduleChangeProxy = [&app](const std::string& g, const std::string& p) { app.scheduleChangeProxy(g, p); };
  s.notifyMessage = std::move(notify);
  s.notSelectedTip = std::move(notSelectedTip);
  return s;
}

void selectProxy(const SelectServices& s, f::GroupType type, const std::string& group, const std::string& proxy) {
  if (type != f::GroupType::Selector && !f::isComputedSelectedGroup(type)) {
    if (s.notifyMessage) s.notifyMessage(s.notSelectedTip);
    return;
  }
  std::string name = proxy;
  // In a computed group, choosing the stored proxy again clears the choice: with hk stored, hk
  // sends an empty name and jp sends jp. A Selector group sends the name as it is.
  if (f::isComputedSelectedGroup(type)) {
    const auto stored = s.readStoredChoice ? s.readStoredChoice(group) : std::nullopt;
    if (stored && *stored == name) name.clear();
  }
  s.updateCurrentSelectedMap(group, name);
  s.scheduleChangeProxy(group, name);
}

// ---- Subscription sync ----

QCoro::Task<void> syncSubscriptionNow(SyncServices s, std::shared_ptr<NodeListFlags> page) {
  if (page->syncing) co_return;
  page->syncing = true;
  if (page->rebuild) page->rebuild();
  // Runs on success and on an exception alike, and leaves the flags alone once the page isn't
  // shown.
  auto finish = [page] {
    if (!page->shown) return;
    page->syncing = false;
    if (page->rebuild) page->rebuild();
  };
  try {
    auto syncing = s.panelSyncNow(true);
    const bool ok = co_await std::move(syncing);
    if (ok) {
      // The toast needs the page, but the restart below goes ahead without it, and syncing stays
      // set until the restart ends.
      if (page->shown && s.toast)
        s.toast("success", s.isStart && s.isStart() ? "panelReloadingConfig" : "panelSyncSuccess");
      if (s.restartCore) {
        auto restarting = s.restartCore(false);
        co_await std::move(restarting);
      }
    } else if (page->shown && s.toast) {
      s.toast("error", "panelRefreshFailed");
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

QCoro::Task<void> runDelayTestWithSpinner(DelayTestServices s, std::shared_ptr<NodeListFlags> page,
                                          std::vector<std::string> proxyNames, std::optional<std::string> testUrl) {
  if (page->testing) co_return;
  page->testing = true;
  if (page->rebuild) page->rebuild();
  try {
    co_await testProxiesDelay(std::move(s), std::move(proxyNames), std::move(testUrl));
  } catch (const std::exception&) {
  }
  if (!page->shown) co_return;
  page->testing = false;
  if (page->rebuild) page->rebuild();
}

// ---- Exit countries ----

void ExitCountryLoader::request(const std::string& proxyName, Callback callback) {
  // A cached name is answered inside this call, so the caller must have its own state ready before
  // asking.
  if (auto it = cache_.find(proxyName); it != cache_.end()) {
    callback(it->second);
    return;
  }
  waiters_[proxyName].push_back(std::move(callback));
  if (std::find(queue_.begin(), queue_.end(), proxyName) != queue_.end()) return;
  queue_.push_back(proxyName);
  pump();
}

void ExitCountryLoader::pump() {
  while (running_ < kMaxRunning && !queue_.empty()) {
    std::string name = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the start, because the lookup runs at once up to its first wait.
    ++running_;
    core::detach(runLookup(std::move(name)));
  }
}

QCoro::Task<void> ExitCountryLoader::runLookup(std::string proxyName) {
  // Taken before the wait, since the loader may be gone after it and no member may then be read.
  std::weak_ptr<bool> alive = alive_;
  std::string country;
  try {
    auto asking = lookup_(proxyName);
    auto answer = co_await std::move(asking);
    if (answer) country = readExitCountryAnswer(*answer);
  } catch (const std::exception&) {
  }
  if (alive.expired()) co_return;
  // Only a found country is cached, so a failed or empty lookup is tried again at the next
  // request.
  if (!country.empty()) cache_[proxyName] = country;
  std::vector<Callback> waiting;
  if (auto it = waiters_.find(proxyName); it != waiters_.end()) {
    // The callbacks are moved out before they are called, because one of them may request the same
    // name again and add to waiters_.
    waiting = std::move(it->second);
    waiters_.erase(it);
  }
  for (auto& w : waiting) w(country);
  // A callback may have destroyed the loader, so this is checked again before the slot is given
  // back.
  if (alive.expired()) co_return;
  --running_;
  pump();
}

ExitCountryCard::ExitCountryCard(ExitCountryLoader& loader, std::string proxyName, std::string proxyType,
                                 std::function<void()> rebuild)
    : loader_(loader), name_(std::move(proxyName)), type_(std::move(proxyType)), rebuild_(std::move(rebuild)) {}

void ExitCountryCard::load() { loadWith(loader_, state_, alive_, name_, type_, rebuild_); }

// Works on copies of the card's fields rather than on the card, so the callback can still run
// after the card has gone; alive then stops it before rebuild.
void ExitCountryCard::loadWith(ExitCountryLoader& loader, std::shared_ptr<State> st, std::shared_ptr<bool> alive,
                               std::string name, std::string type, std::function<void()> rebuild) {
  if (isUrlTestOrFallback(type) || st->exitCountry) return;
  if (st->loading) {
    st->pending = true;
    return;
  }
  st->loading = true;
  st->pending = false;
  loader.request(name, [&loader, st, alive, name, type, rebuild](const std::string& answer) {
    st->loading = false;
    if (!*alive) return;
    if (!answer.empty()) {
      st->exitCountry = answer;
      if (rebuild) rebuild();
    } else if (st->pending) {
      // A load asked for during the lookup gets one retry when the answer is empty. Clearing the
      // mark first keeps an endless failure from looping.
      st->pending = false;
      loadWith(loader, st, alive, name, type, rebuild);
    }
  });
}

}  // namespace tarvix::pages::proxies
