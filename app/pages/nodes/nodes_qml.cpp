/*
 * Runs the node list page: while active it listens to the container, and each change leads to a
 * refresh that rebuilds the rows from the current state. Taps and mode switches go out through the
 * installed services, and their effects come back through the same listeners. Syncs, delay tests,
 * timers and posted calls can end after the page is gone, so their callbacks check a weak pointer
 * to a shared flag before they touch the controller.
 */
#include "pages/nodes/nodes_qml.hpp"

#include "core/coro.hpp"
#include "core/timing.hpp"
#include "pages/nodes/node_choice.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <chrono>
#include <set>

namespace tarvix::pages::nodes {

namespace f = foundation;
using namespace std::chrono_literals;

namespace {
// How long the chosen card shows before the page closes.
constexpr auto kCloseAfterChoice = 400ms;

// A sync or test whose failure the page already reported ends here.
QCoro::Task<void> swallow(QCoro::Task<void> task) {
  // The task is detached, so nobody awaits its result; an exception has to stop here.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}
}  // namespace

NodeListController::NodeListController(QObject* parent) : QObject(parent) {
  // An inactive page can ignore new services, since setActive fetches the current ones when it
  // turns on.
  servicesLink_ = connect(&NodeListHub::instance(), &NodeListHub::servicesChanged, this, [this] {
    if (active_) rebuild();
  });
  std::weak_ptr<bool> alive = alive_;
  // The flags are shared with running tasks, which call this when a spinner changes. The signal is
  // enough: new delays arrive through the container's listeners.
  flags_->rebuild = [this, alive] {
    if (!alive.expired()) emit changed();
  };
}

NodeListController::~NodeListController() {
  disconnect(servicesLink_);
  *alive_ = false;
  // A running task may still hold the flags, so it must find the page hidden and no callback into
  // it.
  flags_->shown = false;
  flags_->rebuild = nullptr;
  if (held_ && held_->scheduler)
    for (auto id : timers_) held_->scheduler->cancelTimer(id);
}

void NodeListController::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  flags_->shown = on;
  emit activeChanged();
  rebuild();
}

void NodeListController::rebuild() {
  // The old subscriptions go before the services they came from are released. The cards go too, as
  // each is tied to the loader it was made with.
  subs_.clear();
  items_.clear();
  // Sharing ownership keeps these services alive until the next rebuild, even if the hub has
  // dropped them.
  held_ = active_ ? NodeListHub::instance().shared() : nullptr;
  if (held_ && held_->container) {
    auto& c = *held_->container;
    auto again = [this](const auto&, const auto&) { refresh(); };
    subs_.push_back(c.listen(state::groupsProvider, state::Listener<std::vector<f::Group>>(again)));
    subs_.push_back(c.listen(state::delayDataSourceProvider, state::Listener<f::DelayMap>(again)));
    subs_.push_back(c.listen(state::coreStatusProvider, state::Listener<f::CoreStatus>(again)));
    subs_.push_back(c.listen(state::patchVortaConfigProvider, state::Listener<f::VortaConfig>(again)));
    subs_.push_back(
        c.listen(state::selectedMapProvider, state::Listener<f::OrderedMap<std::string, std::string>>(again)));
  }
  refresh();
}

void NodeListController::refresh() {
  if (!held_ || !held_->container) {
    proxies_.clear();
    model_.apply({});
    emit changed();
    return;
  }
  auto& c = *held_->container;
  // A copy, because the main group's pointer below leads into it and must hold to the end of the
  // function.
  const auto groups = c.read(state::groupsProvider);
  const f::Group* main = mainGroupOf(groups);
  proxies_ = main ? main->all : std::vector<f::Proxy>{};
  groupName_ = main ? main->name : std::string();
  testUrl_ = main ? main->testUrl : std::nullopt;
  hasGlobal_ = hasGlobalGroup(groups);
  isGlobal_ = c.read(state::patchVortaConfigProvider).mode == f::Mode::global;

  // Without a main group there is no name to ask for, and no row is selected.
  const auto chosen = groupName_.empty() ? std::nullopt : c.read(state::getSelectedProxyNameProvider(groupName_));
  std::set<std::string> groupNames;
  for (const auto& g : groups) groupNames.insert(g.name);
  const std::string url = c.read(state::realTestUrlProvider(testUrl_));
  const auto& delays = c.read(state::delayDataSourceProvider);
  const auto* byName = delays.find(url);
  auto* loader = NodeListHub::instance().exitCountries();
  std::map<std::string, Item> items;
  std::vector<NodeRow> rows;
  std::weak_ptr<bool> alive = alive_;
  for (const auto& p : proxies_) {
    NodeRow row{.name = p.name, .type = p.type, .selected = chosen && *chosen == p.name};
    if (groupNames.count(p.name)) {
      // A group stands for the member it selected: the provider follows it.
      state::DelayArgument arg;
      arg.proxyName = p.name;
      arg.testUrl = testUrl_;
      row.delay = c.read(state::getDelayProvider(arg));
    } else if (byName) {
      // A plain node's result is under the test URL and its own name; one
      // look-up each instead of a provider per row and result.
      if (const auto* d = byName->find(p.name)) row.delay = *d;
    }
    // Items move from the old map to the new one, so a node that stays keeps its card and last
    // delay. What is left in the old map belongs to nodes no longer listed and is dropped when the
    // new map replaces it.
    auto found = items_.find(p.name);
    Item item;
    bool created = false;
    if (found != items_.end()) {
      item = std::move(found->second);
      items_.erase(found);
    } else if (loader) {
      // A country may come back at once: the rows are made again later,
      // never inside this loop.
      state::Scheduler* scheduler = held_->scheduler;
      item.card = std::make_unique<proxies::ExitCountryCard>(*loader, p.name, p.type, [this, alive, scheduler] {
        if (alive.expired()) return;
        if (!scheduler) return;
        scheduler->post([this, alive] {
          if (!alive.expired()) refresh();
        });
      });
      created = true;
    }
    if (item.card) {
      const bool known = item.card->exitCountry().has_value();
      // Once when made, then when the node first answers a delay test.
      const bool answered = row.delay && *row.delay > 0 && !(item.previousDelay && *item.previousDelay > 0);
      if (!known && (created || answered)) {
        ++exitLookups_;
        item.card->load();
      }
      row.exitCountry = item.card->exitCountry();
    }
    // Stored only after the comparison above, which needs the older value.
    item.previousDelay = row.delay;
    items.emplace(p.name, std::move(item));
    rows.push_back(std::move(row));
  }
  items_ = std::move(items);
  model_.apply(std::move(rows));

  // Tests once in the controller's lifetime, at the first refresh with a connected core and at
  // least one node. The flag is set before posting, so a refresh in between does not queue a
  // second test, and posting lets this refresh finish first.
  if (c.read(state::coreStatusProvider) == f::CoreStatus::connected && !proxies_.empty() && !autoTestScheduled_) {
    autoTestScheduled_ = true;
    if (held_->scheduler) {
      held_->scheduler->post([this, alive] {
        if (!alive.expired()) test();
      });
    }
  }
  emit changed();
}

// Runs the steps in the order given; a step whose service is not set is skipped and the rest still
// run.
void NodeListController::runOps(const std::vector<NodeOp>& ops) {
  if (!held_) return;
  for (const auto& op : ops) {
    if (op.kind == NodeOp::Kind::store) {
      if (held_->updateCurrentSelectedMap) held_->updateCurrentSelectedMap(op.group, op.proxy);
    } else if (held_->scheduleChangeProxy) {
      held_->scheduleChangeProxy(op.group, op.proxy);
    }
  }
}

void NodeListController::select(const QString& qname) {
  if (!held_) return;
  runOps(nodeTapOps(isGlobal_, hasGlobal_, groupName_, qname.toStdString()));
  // Each tap changes the choice, but only the first starts the close timer: taps at 0 and 100 ms
  // close the page at 400 ms, not 500.
  if (selectionHandled_) return;
  selectionHandled_ = true;
  std::weak_ptr<bool> alive = alive_;
  if (held_->scheduler) {
    timers_.push_back(held_->scheduler->startTimer(kCloseAfterChoice, [this, alive] {
      if (!alive.expired()) closeOnce();
    }));
  } else {
    closeOnce();
  }
}

void NodeListController::closeOnce() {
  if (closed_) return;
  // Set before the signal, which also notifies the closed property, so a handler reads true.
  closed_ = true;
  emit closeRequested();
}

void NodeListController::switchMode(bool toGlobal) {
  if (!held_ || !held_->container) return;
  auto& c = *held_->container;
  const auto groups = c.read(state::groupsProvider);
  const f::Group* main = mainGroupOf(groups);
  const std::string name = main ? main->name : std::string();
  std::optional<std::string> mainChoice, globalChoice;
  if (!name.empty()) {
    // Reads the choice of the group being left, since that node is carried over to the other one.
    if (toGlobal) mainChoice = c.read(state::getSelectedProxyNameProvider(name));
    else globalChoice = c.read(state::getSelectedProxyNameProvider(std::string(kGlobalGroup)));
  }
  // The node is stored and sent before the mode changes, so the group that takes over already has
  // its choice requested.
  runOps(modeSwitchOps(toGlobal, name, mainChoice, globalChoice));
  const f::Mode mode = toGlobal ? f::Mode::global : f::Mode::rule;
  // Changing the mode here makes the container's listener refresh the page, which is where
  // isGlobal_ gets its new value.
  c.notifier(state::patchVortaConfigProvider).updateState([mode](f::VortaConfig v) {
    v.mode = mode;
    return std::optional<f::VortaConfig>(std::move(v));
  });
  if (toGlobal && held_->updateCurrentGroupName) held_->updateCurrentGroupName(kGlobalGroup);
  if (held_->incrementCheckIpNum) held_->incrementCheckIpNum();
}

void NodeListController::sync() {
  if (!held_ || flags_->syncing) return;
  // The task gets its own copy of the services, with this page's toast in it, so the installed
  // ones stay unchanged.
  auto s = held_->sync;
  std::weak_ptr<bool> alive = alive_;
  s.toast = [this, alive](const std::string& kind, const std::string& key) {
    if (!alive.expired()) emit toast(QString::fromStdString(kind), QString::fromStdString(key));
  };
  core::detach(swallow(proxies::syncSubscriptionNow(std::move(s), flags_)));
}

void NodeListController::test() {
  // A tap during a test is ignored, and so is one without nodes. The names are copied, so a
  // refresh during the test does not alter the list being tested.
  if (!held_ || flags_->testing || proxies_.empty()) return;
  std::vector<std::string> names;
  for (const auto& p : proxies_) names.push_back(p.name);
  core::detach(swallow(proxies::runDelayTestWithSpinner(held_->delays, flags_, std::move(names), testUrl_)));
}

}  // namespace tarvix::pages::nodes
