// The proxies, dashboard and connections pages: list the proxies and groups,
// select a group's proxy, test delays, read the traffic counters and memory,
// list and close connections.
#include "bridge/action.hpp"
#include "bridge/action_support.hpp"
#include "bridge/records.hpp"
#include "bridge/records_json.hpp"
#include "bridge/state.hpp"

#include "adapter/group/groupbase.hpp"
#include "common/batch/batch.hpp"
#include "common/context.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "component/cachefile/cachefile.hpp"
#include "config/proxies.hpp"
#include "dns/facade.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace krav::bridge {

namespace {

constexpr int kDelayTestLimit = 50;

bool IsGroup(AdapterType t) { return t >= AdapterType::Relay && t <= AdapterType::LoadBalance; }

// The select-capable face of a proxy's adapter, or null.
adapter::group::SelectAble* Selectable(const ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  auto inner = proxy->Adapter();
  return dynamic_cast<adapter::group::SelectAble*>(inner ? inner.get() : proxy.get());
}

// The delay tests share one batch that runs at most 50 at a time.
std::shared_ptr<batch::Batch<bool>>& delayTestBatch() {
  static auto& b = *new std::shared_ptr<batch::Batch<bool>>(
      batch::Batch<bool>::Make(Context::Background(), batch::WithConcurrencyNum(kDelayTestLimit)));
  return b;
}

}  // namespace

std::string ProxiesText() {
  // Written as text straight from each proxy's own JSON: the value tree of
  // 10,000 proxies, its copy and its second encoding cost more than the
  // proxies' own encoding. A large table is encoded in slices on a few
  // threads (the proxies are safe for that); the answer waits for it anyway.
  auto table = tunnel::AllProxies();
  std::vector<std::pair<const std::string*, const ProxyPtr*>> order;
  order.reserve(table->size());
  for (const auto& [name, proxy] : *table) order.emplace_back(&name, &proxy);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<std::optional<std::string>> texts(order.size());
  // Taken in small runs by whichever thread is free: the groups (whose JSON
  // lists every member) all sort to the front.
  constexpr size_t kRun = 4;
  std::atomic<size_t> next{0};
  auto encode = [&] {
    for (size_t from = next.fetch_add(kRun); from < order.size(); from = next.fetch_add(kRun))
      for (size_t i = from; i < std::min(order.size(), from + kRun); ++i)
        if (auto text = (*order[i].second)->MarshalJSON(); text.ok()) texts[i] = std::move(*text);
  };
  constexpr size_t kPerThread = 2048;
  const size_t workers = std::min<size_t>({4, std::max<size_t>(1, std::thread::hardware_concurrency()),
                                           (order.size() + kPerThread - 1) / kPerThread});
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < workers) helpers.emplace_back(encode);
  } catch (const std::system_error&) {
    // No thread to be had: the ones there are (this one at least) do it all.
  }
  encode();
  for (auto& t : helpers) t.join();
  size_t bytes = 0;
  for (size_t i = 0; i < order.size(); ++i)
    if (texts[i]) bytes += order[i].first->size() + texts[i]->size() + 4;
  std::vector<std::string> all;
  auto names = config::GetProxyNameList();
  bool listsGlobal = false;
  if (names) {
    for (const auto& name : *names) {
      if (name == "GLOBAL") listsGlobal = true;
      auto it = table->find(name);
      if (it != table->end() && IsGroup(it->second->Type())) all.push_back(name);
    }
  }
  if (!listsGlobal && table->count("GLOBAL")) all.insert(all.begin(), "GLOBAL");
  std::string out;
  out.reserve(bytes + 32);
  out += "{\"proxies\":{";
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    if (!texts[i]) continue;
    if (!first) out += ',';
    first = false;
    json::WriteString(out, *order[i].first);
    out += ':';
    out += *texts[i];
  }
  out += "},\"all\":[";
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) out += ',';
    json::WriteString(out, all[i]);
  }
  out += "]}";
  return out;
}

namespace {

awaitable<void> handleGetProxies(Action action, ActionResultPtr result) {
  auto held = co_await coreLock().Lock();
  result->successText(ProxiesText());
}

// Holds the core lock (guard) until it ends, whatever the outcome.
awaitable<void> changeProxyTask(std::string text, ActionResultPtr result, AsyncMutex::Guard guard) {
  auto params = ReadChangeProxyParams(text);
  if (!params.ok()) {
    ReplyText(result, params.error().Message());
    co_return;
  }
  auto table = tunnel::AllProxies();
  auto it = table->find(params->GroupName);
  if (it == table->end()) {
    ReplyText(result, "Not found group");
    co_return;
  }
  auto* group = Selectable(it->second);
  if (group == nullptr) {
    ReplyText(result, "Group is not selectable");
    co_return;
  }
  if (params->ProxyName.empty()) {
    group->ForceSet("");
    ReplyText(result, "");
    co_return;
  }
  ::krav::Status set = co_await group->Set(params->ProxyName);
  // With store-selected on, the choice survives a restart: the next apply
  // restores it from the cache file. Written at once: the exit commits the
  // open batch, but a core that is killed outright has no exit.
  if (set.ok())
    if (auto cache = component::cachefile::sharedCacheFile()) {
      cache->SetSelected(params->GroupName, params->ProxyName);
      cache->FlushBatch();
    }
  ReplyText(result, set.ok() ? std::string() : set.error().Message());
}

awaitable<void> handleChangeProxy(Action action, ActionResultPtr result) {
  std::string text = DataText(action);
  auto guard = co_await coreLock().Lock();
  safeGo("changeProxy", changeProxyTask(std::move(text), result, std::move(guard)), ReplyFailureText(result));
}

awaitable<void> delayTest(std::string text, ActionResultPtr result, std::shared_ptr<std::string> name) {
  auto params = ReadTestDelayParams(text);
  if (!params.ok()) {
    ReplyText(result, "");
    co_return;
  }
  *name = params->ProxyName;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(params->Timeout));
  Delay delay;
  delay.Name = params->ProxyName;
  delay.Value = -1;
  auto table = tunnel::AllProxies();
  auto it = table->find(params->ProxyName);
  if (it != table->end()) {
    delay.Url = params->TestURL.empty() ? adapter::group::DefaultTestURL() : params->TestURL;
    const utils::IntRanges<uint16_t> anyStatus;
    auto tested = co_await it->second->URLTest(ctx, delay.Url, anyStatus);
    if (tested.ok() && *tested != 0) delay.Value = *tested;
  }
  cancel(Error());
  ReplyText(result, ToJSON(delay));
}

awaitable<Result<bool>> delayTestGuarded(std::string text, ActionResultPtr result) {
  auto name = std::make_shared<std::string>();
  OnFailure reply = [result, name](const std::string&) {
    Delay failed;
    failed.Name = *name;
    failed.Value = -1;
    ReplyText(result, ToJSON(failed));
  };
  co_await recoverTo("asyncTestDelay", delayTest(std::move(text), result, name), std::move(reply));
  co_return true;
}

awaitable<void> handleAsyncTestDelay(Action action, ActionResultPtr result) {
  std::string text = DataText(action);
  std::string key = text;
  batch::Batch<bool>::Task task = [text = std::move(text), result]() { return delayTestGuarded(text, result); };
  delayTestBatch()->Go(std::move(key), std::move(task));
  co_return;
}

void replyTraffic(const ActionResultPtr& result, std::pair<int64_t, int64_t> upDown) {
  Traffic traffic;
  traffic.Up = upDown.first;
  traffic.Down = upDown.second;
  ReplyText(result, ToJSON(traffic));
}

awaitable<void> handleGetTraffic(Action action, ActionResultPtr result) {
  bool onlyProxy = DataBool(action);
  replyTraffic(result, tunnel::statistic::DefaultManager()->NowTraffic(onlyProxy));
  co_return;
}

awaitable<void> handleGetTotalTraffic(Action action, ActionResultPtr result) {
  bool onlyProxy = DataBool(action);
  replyTraffic(result, tunnel::statistic::DefaultManager()->TotalTraffic(onlyProxy));
  co_return;
}

awaitable<void> handleResetTraffic(Action action, ActionResultPtr result) {
  tunnel::statistic::DefaultManager()->ResetStatistic();
  result->success(true);
  co_return;
}

awaitable<void> handleGetConnections(Action action, ActionResultPtr result) {
  auto held = co_await coreLock().Lock();
  std::string text;
  try {
    text = tunnel::statistic::DefaultManager()->Snapshot().MarshalJSON();
  } catch (const std::exception& e) {
    log::Errorln("Error: {}", e.what());
    text.clear();
  }
  ReplyText(result, text);
}

std::vector<tunnel::statistic::TrackerPtr> LiveConnections() {
  std::vector<tunnel::statistic::TrackerPtr> live;
  tunnel::statistic::DefaultManager()->Range([&live](const tunnel::statistic::TrackerPtr& t) {
    live.push_back(t);
    return true;
  });
  return live;
}

awaitable<void> handleCloseConnections(Action action, ActionResultPtr result) {
  auto held = co_await coreLock().Lock();
  // Closed outside the walk: a close leaves the table being walked.
  for (const auto& tracker : LiveConnections()) tracker->Cut();
  result->success(true);
}

awaitable<void> handleCloseConnection(Action action, ActionResultPtr result) {
  std::string id = DataText(action);
  auto held = co_await coreLock().Lock();
  auto tracker = tunnel::statistic::DefaultManager()->Get(id);
  if (tracker) tracker->Cut();
  result->success(tracker != nullptr);
}

awaitable<void> handleResetConnections(Action action, ActionResultPtr result) {
  // Only the name server clients' pooled connections (TLS, HTTPS, QUIC)
  // are reset; proxied connections are not touched.
  auto held = co_await coreLock().Lock();
  dns::ResetConnection();
  result->success(true);
}

awaitable<void> memoryTask(ActionResultPtr result) {
  ReplyText(result, std::to_string(tunnel::statistic::DefaultManager()->Memory()));
  co_return;
}

awaitable<void> handleGetMemory(Action action, ActionResultPtr result) {
  safeGo("getMemory", memoryTask(result), ReplyEmptyText(result));
  co_return;
}

}  // namespace


void AddProxyActions(HandlerTable& table) {
  table.emplace("getProxies", handleGetProxies);
  table.emplace("changeProxy", handleChangeProxy);
  table.emplace("asyncTestDelay", handleAsyncTestDelay);
  table.emplace("getTraffic", handleGetTraffic);
  table.emplace("getTotalTraffic", handleGetTotalTraffic);
  table.emplace("resetTraffic", handleResetTraffic);
  table.emplace("getConnections", handleGetConnections);
  table.emplace("closeConnections", handleCloseConnections);
  table.emplace("closeConnection", handleCloseConnection);
  table.emplace("resetConnections", handleResetConnections);
  table.emplace("getMemory", handleGetMemory);
}

}  // namespace krav::bridge
