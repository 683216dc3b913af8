// The providers page: list the proxy and rule providers of the configuration
// in force, refresh one from its source, or load text the user supplies.
#include "bridge/action.hpp"
#include "bridge/action_support.hpp"
#include "bridge/records.hpp"
#include "bridge/state.hpp"

#include "adapter/provider/provider.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace krav::bridge {

namespace {

using ProxyProviderPtr = std::shared_ptr<adapter::provider::ProxyProvider>;
using RuleProviderPtr = std::shared_ptr<rules::provider::RuleProvider>;
using AnyProvider = std::variant<ProxyProviderPtr, RuleProviderPtr>;
using ProviderTable = std::map<std::string, AnyProvider>;

// The providers of the last listing. Replaced whole under the core lock; the
// update task reads it without that lock, hence its own.
std::mutex& tableMu() {
  // The static is a reference to a heap object that is never deleted, so no destructor runs at
  // exit and a task still alive then can go on locking it. The table below is kept the same way.
  static auto& mu = *new std::mutex;
  return mu;
}
ProviderTable& externalProviders() {
  static auto& table = *new ProviderTable;
  return table;
}

// Returns a copy of the entry, so the caller shares ownership of the provider and can use it after
// the mutex is released, even if a new listing replaces the table meanwhile. Before the first
// listing the table is empty and each name gives nullopt.
std::optional<AnyProvider> LookUp(const std::string& name) {
  std::lock_guard l(tableMu());
  auto it = externalProviders().find(name);
  if (it == externalProviders().end()) return std::nullopt;
  return it->second;
}

std::string VehicleName(component::resource::VehicleType type) {
  switch (type) {
    case component::resource::VehicleType::File: return "File";
    case component::resource::VehicleType::HTTP: return "HTTP";
    case component::resource::VehicleType::Compatible: return "Compatible";
    case component::resource::VehicleType::Inline: return "Inline";
  }
  // Reached when the value matches none of the cases above, since the switch has no default.
  return "Unknown";
}

// Never loaded reads as the zero time of the app's clock.
std::string UpdateAt(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return tunnel::statistic::FormatRFC3339NanoLocal(t);
}

// Builds a fresh table from the tunnel's two provider maps without touching the stored one.
// Entries of another class and those with the Compatible vehicle are left out, so a later lookup
// by name does not find them.
ProviderTable getExternalProvidersRaw() {
  ProviderTable table;
  for (const auto& [name, p] : *tunnel::Providers()) {
    auto provider = std::dynamic_pointer_cast<adapter::provider::ProxyProvider>(p);
    if (!provider || provider->VehicleType() == component::resource::VehicleType::Compatible) continue;
    table.insert_or_assign(name, provider);
  }
  for (const auto& [name, p] : *tunnel::RuleProviders()) {
    auto provider = std::dynamic_pointer_cast<rules::provider::RuleProvider>(p);
    if (!provider || provider->VehicleType() == component::resource::VehicleType::Compatible) continue;
    // Both kinds share one key space and the rule providers come second, so a rule provider
    // replaces a proxy provider of the same name.
    table.insert_or_assign(name, provider);
  }
  return table;
}

// Fills the fields common to the kind first, then tries the concrete classes, because the update
// time and path are read from those and not from the base. A provider that is neither a set nor an
// inline one ends in the error, and the half-filled record is dropped.
Result<ExternalProvider> toExternalProvider(const AnyProvider& any) {
  ExternalProvider out;
  if (auto* proxy = std::get_if<ProxyProviderPtr>(&any)) {
    const auto& p = *proxy;
    out.Name = p->Name();
    out.Type = "Proxy";
    out.VehicleType = VehicleName(p->VehicleType());
    out.Count = static_cast<int64_t>(p->Count());
    if (auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(p)) {
      out.Path = set->Vehicle() ? set->Vehicle()->Path() : std::string();
      out.UpdateAt = UpdateAt(set->UpdatedAt());
      // The subscription record is set when the provider has such information; otherwise the
      // optional stays empty.
      if (auto info = set->GetSubscriptionInfo()) {
        SubscriptionInfo s;
        s.Upload = info->Upload;
        s.Download = info->Download;
        s.Total = info->Total;
        s.Expire = info->Expire;
        out.SubscriptionInfo = s;
      }
      return out;
    }
    if (auto inl = std::dynamic_pointer_cast<adapter::provider::InlineProvider>(p)) {
      out.UpdateAt = UpdateAt(inl->UpdatedAt());
      return out;
    }
    return errorf("not external provider");
  }
  const auto& p = std::get<RuleProviderPtr>(any);
  out.Name = p->Name();
  out.Type = "Rule";
  out.VehicleType = VehicleName(p->VehicleType());
  out.Count = p->Count();
  if (auto set = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
    out.Path = set->Vehicle() ? set->Vehicle()->Path() : std::string();
    out.UpdateAt = UpdateAt(set->UpdatedAt());
    return out;
  }
  if (auto inl = std::dynamic_pointer_cast<rules::provider::InlineProvider>(p)) {
    out.UpdateAt = UpdateAt(inl->UpdatedAt());
    return out;
  }
  return errorf("not external provider");
}

awaitable<void> handleGetExternalProviders(Action action, ActionResultPtr result) {
  auto held = co_await coreLock().Lock();
  auto table = getExternalProvidersRaw();
  {
    // The mutex covers just the assignment. The conversion below works on the local copy, so no
    // provider method runs while the update task may be waiting for the table.
    std::lock_guard l(tableMu());
    externalProviders() = table;
  }
  std::vector<ExternalProvider> list;
  for (const auto& [name, provider] : table) {
    auto converted = toExternalProvider(provider);
    // A provider that cannot be converted is missing from the reply but stays in the stored table,
    // so it can still be looked up by name.
    if (converted.ok()) list.push_back(std::move(*converted));
  }
  std::sort(list.begin(), list.end(),
            [](const ExternalProvider& a, const ExternalProvider& b) { return a.Name < b.Name; });
  ReplyText(result, ToJSON(list));
}

// Answers from the last listing, not from the tunnel's present maps, so a provider added since
// then is not found until the next getExternalProviders. An unknown name and a failed conversion
// both give an empty text.
awaitable<void> handleGetExternalProvider(Action action, ActionResultPtr result) {
  std::string name = DataText(action);
  auto held = co_await coreLock().Lock();
  auto provider = LookUp(name);
  if (!provider) {
    ReplyText(result, "");
    co_return;
  }
  auto converted = toExternalProvider(*provider);
  ReplyText(result, converted.ok() ? ToJSON(*converted) : std::string());
}

// Takes the variant by value so that the coroutine frame owns the provider while the update is
// suspended.
awaitable<::krav::Status> UpdateProvider(AnyProvider provider) {
  if (auto* proxy = std::get_if<ProxyProviderPtr>(&provider)) co_return co_await (*proxy)->Update();
  co_return co_await std::get<RuleProviderPtr>(provider)->Update();
}

// Does not take the core lock, so a slow refresh does not hold up the actions that need it. The
// reply is empty on success and the error's message on failure.
awaitable<void> updateTask(std::string name, ActionResultPtr result) {
  auto provider = LookUp(name);
  if (!provider) {
    ReplyText(result, "external provider is not exist");
    co_return;
  }
  ::krav::Status updated = co_await UpdateProvider(*provider);
  ReplyText(result, updated.ok() ? std::string() : updated.error().Message());
}

awaitable<void> handleUpdateExternalProvider(Action action, ActionResultPtr result) {
  std::string name = DataText(action);
  // The name was copied out of the action first, so the task does not depend on the action. The
  // handler itself ends without waiting for the refresh.
  safeGo("updateExternalProvider", updateTask(std::move(name), result), ReplyFailureText(result));
  co_return;
}

// Text can be loaded into set providers of either kind. An inline provider fails the cast and
// drops to the error at the end.
awaitable<::krav::Status> sideUpdateExternalProvider(AnyProvider provider, std::string content) {
  if (auto* proxy = std::get_if<ProxyProviderPtr>(&provider)) {
    if (auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*proxy))
      co_return co_await set->SideUpdate(std::move(content));
  } else if (auto set = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(std::get<RuleProviderPtr>(provider))) {
    co_return co_await set->SideUpdate(std::move(content));
  }
  co_return ::krav::Status(errorf("not external provider"));
}

awaitable<void> sideLoadTask(SideLoadParams params, ActionResultPtr result) {
  // Unlike updateTask, this holds the core lock until the load has finished, so the listing cannot
  // be replaced between the lookup and the load.
  auto held = co_await coreLock().Lock();
  auto provider = LookUp(params.ProviderName);
  if (!provider) {
    ReplyText(result, "external provider is not exist");
    co_return;
  }
  ::krav::Status loaded = co_await sideUpdateExternalProvider(*provider, std::move(params.Data));
  ReplyText(result, loaded.ok() ? std::string() : loaded.error().Message());
}

awaitable<void> handleSideLoadExternalProvider(Action action, ActionResultPtr result) {
  auto params = ReadSideLoadParams(DataText(action));
  // Parsed before the task starts, so malformed parameters are answered at once without waiting
  // for the core lock.
  if (!params.ok()) {
    ReplyText(result, params.error().Message());
    co_return;
  }
  safeGo("sideLoadExternalProvider", sideLoadTask(std::move(*params), result), ReplyFailureText(result));
}

}  // namespace

// The handlers are local to this file, so a new one becomes reachable from outside through an
// entry here.
void AddProviderActions(HandlerTable& table) {
  table.emplace("getExternalProviders", handleGetExternalProviders);
  table.emplace("getExternalProvider", handleGetExternalProvider);
  table.emplace("updateExternalProvider", handleUpdateExternalProvider);
  table.emplace("sideLoadExternalProvider", handleSideLoadExternalProvider);
}

}  // namespace krav::bridge
