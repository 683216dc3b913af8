/*
 * Builds rule providers from configuration settings and answers matches from the strategy each one
 * currently holds. ParseRuleProvider checks the settings, then makes either an InlineProvider,
 * filled once in its constructor, or a RuleSetProvider around a fetcher. The fetcher's parser
 * fills a new strategy from loaded content, and its update hook hands that strategy to
 * baseProvider. The mutex there covers only the pointer exchange, so matches run unlocked on their
 * own shared pointer.
 */
#include "rules/provider/provider.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "rules/provider/wrapper.hpp"
#include "tunnel/tunnel.hpp"

namespace krav::rules::provider {

namespace resource = component::resource;

// ---------------------------------------------------------------------------
// baseProvider

int64_t baseProvider::Count() const {
  auto s = Strategy();
  return s ? s->Count() : 0;
}

// The local pointer keeps the strategy alive for the whole match, even if SetStrategy replaces it
// meanwhile. Without a strategy nothing matches.
bool baseProvider::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  auto s = Strategy();
  return s && s->Match(metadata, helper);
}

ruleStrategyPtr baseProvider::Strategy() const {
  std::lock_guard l(mu_);
  return strategy_;
}

void baseProvider::SetStrategy(ruleStrategyPtr strategy) {
  std::lock_guard l(mu_);
  // Swapping leaves the old strategy in the parameter, which outlives the lock guard, so a large
  // rule set is not freed under the mutex.
  strategy_.swap(strategy);
}

namespace {

boost::json::object JsonView(const RuleProvider& p, std::string_view format,
                             std::chrono::system_clock::time_point updatedAt) {
  boost::json::object o;
  o["behavior"] = String(p.Behavior());
  o["format"] = format;
  o["name"] = p.Name();
  o["ruleCount"] = p.Count();
  o["type"] = String(p.Type());
  o["vehicleType"] = resource::String(p.VehicleType());
  o["updatedAt"] = FormatRFC3339Nano(updatedAt);
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// RuleSetProvider

RuleSetProvider::~RuleSetProvider() { (void)Close(); }

::krav::Status RuleSetProvider::Close() {
  // fetcher_ stays null until NewRuleSetProvider sets it, and the destructor comes through here
  // too. The other methods use the fetcher unchecked, so a provider has to be made by that
  // function.
  if (fetcher_) (void)fetcher_->Close();
  return {};
}

// The fetcher's update hook installs whatever loads.
awaitable<::krav::Status> RuleSetProvider::Initial() { co_return co_await fetcher_->InitialStatus(); }

awaitable<::krav::Status> RuleSetProvider::Update() { co_return co_await fetcher_->UpdateStatus(); }

awaitable<::krav::Status> RuleSetProvider::SideUpdate(std::string content) {
  co_return co_await fetcher_->SideUpdateStatus(std::move(content));
}

std::string RuleSetProvider::MarshalJSON() const {
  return json::Write(JsonView(*this, String(format_), fetcher_->UpdatedAt()));
}

RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, resource::VehiclePtr vehicle,
                                   resource::BundleOpener bundle, common::ParseRuleFunc parse,
                                   const std::vector<std::string>& payload) {
  auto p = std::make_shared<RuleSetProvider>(behavior, format);
  // The payload is a list of plain entries, so it is parsed without regard to format. Bad entries
  // are logged and skipped and cannot fail the construction.
  if (!payload.empty()) {
    auto initial = NewStrategy(behavior, parse);
    rulesParseInline(payload, *initial);
    p->base_.SetStrategy(std::move(initial));
  }
  RuleSetProvider::StrategyFetcher::Parser parser = [behavior, format,
                                                     parse](std::string_view content) -> Result<ruleStrategyPtr> {
    // Each load fills a strategy of its own, so content that fails to parse leaves the one in use
    // untouched.
    auto s = NewStrategy(behavior, parse);
    if (Status st = rulesParse(content, *s, format); !st) return st.error();
    return s;
  };
  // The provider owns the fetcher and the fetcher owns this hook. A strong pointer here would
  // close a cycle and neither would ever be freed.
  std::weak_ptr<RuleSetProvider> weak = p;
  RuleSetProvider::StrategyFetcher::OnUpdate onUpdate = [weak](const ruleStrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    // Installed before the announcement, so a listener that asks the provider sees the new rules.
    self->base_.SetStrategy(s);
    tunnel::RuleUpdateCallback().Emit(self);
  };
  p->fetcher_ = resource::NewFetcher<ruleStrategyPtr>(std::move(name), interval, std::move(vehicle),
                                                      std::move(bundle), std::move(parser), std::move(onUpdate));
  return p;
}

// ---------------------------------------------------------------------------
// InlineProvider

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const common::ParseRuleFunc& parse)
    : base_(behavior), name_(std::move(name)), updateAt_(std::chrono::system_clock::now()),
      payload_(std::move(payload)) {
  // Reads payload_, as the parameter has already been moved from. payload_ does not change after
  // this, so it is read without mu_, which guards updateAt_ alone.
  auto s = NewStrategy(behavior, parse);
  rulesParseInline(payload_, *s);
  base_.SetStrategy(std::move(s));
}

awaitable<::krav::Status> InlineProvider::Initial() { co_return ::krav::Status(); }

awaitable<::krav::Status> InlineProvider::Update() {
  {
    std::lock_guard l(mu_);
    updateAt_ = std::chrono::system_clock::now();
  }
  co_return ::krav::Status();
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  std::lock_guard l(mu_);
  return updateAt_;
}

std::string InlineProvider::MarshalJSON() const {
  auto o = JsonView(*this, "", UpdatedAt());
  if (!payload_.empty()) {
    boost::json::array a;
    for (const auto& e : payload_) a.emplace_back(e);
    o["payload"] = std::move(a);
  }
  return json::Write(o);
}

RuleProviderPtr NewInlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                  const common::ParseRuleFunc& parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), parse);
}

// ---------------------------------------------------------------------------
// Settings

void ruleProviderSchema::describe(structure::Fields& v) {
  v("type", Type);
  v("behavior", Behavior);
  v("path,omitempty", Path);
  v("url,omitempty", URL);
  v("proxy,omitempty", Proxy);
  v("format,omitempty", Format);
  v("interval,omitempty", Interval);
  v("size-limit,omitempty", SizeLimit);
  v("payload,omitempty", Payload);
  v("header,omitempty", Header);
  v("path-in-bundle,omitempty", PathInBundle);
}

namespace {

// The request time-out of HTTP rule providers.
constexpr std::chrono::nanoseconds kHTTPTimeout{20000000000};

Result<std::string> SafePath(std::string_view p) {
  std::string resolved = homePaths().Resolve(p);
  // The check is made on the resolved path, which is also the one returned, so the path tested is
  // the path used.
  if (!IsSafePath(resolved)) return ErrNotSafePath(resolved);
  return resolved;
}

}  // namespace

Result<RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Map& settings,
                                          common::ParseRuleFunc parse, const BundleOpenerMaker& makeBundle) {
  ruleProviderSchema schema;
  if (Error e = structure::ProviderDecoder().Decode(settings, &schema)) return e;
  auto behavior = ParseBehavior(schema.Behavior);
  if (!behavior) return behavior.error();
  // The format is checked for every type, so an unknown one fails an inline provider too, although
  // it makes no use of it.
  auto format = ParseRuleFormat(schema.Format);
  if (!format) return format.error();

  resource::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return path.error();
    vehicle = resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    std::string path;
    if (!schema.Path.empty()) {
      auto p = SafePath(schema.Path);
      if (!p) return p.error();
      path = std::move(*p);
    } else {
      // Without a path the local file is derived from the URL; the provider's name plays no part
      // in it.
      path = homePaths().GetPathByHash("rules", schema.URL);
    }
    component::http::Header header(schema.Header.begin(), schema.Header.end());
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, std::move(header), kHTTPTimeout,
                                       schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns early: interval, bundle and the vehicle settings do not apply to inline rules.
    return NewInlineProvider(std::move(name), *behavior, std::move(schema.Payload), parse);
  } else {
    return errorf("unsupported vehicle type: {}", schema.Type);
  }

  resource::BundleOpener bundle;
  // Without both a path and a maker the opener stays empty.
  if (!schema.PathInBundle.empty() && makeBundle) bundle = makeBundle(schema.PathInBundle);
  // Seconds to nanoseconds, widened first: 3600 becomes 3600000000000, while a 32-bit product
  // would overflow from 3 seconds on.
  auto interval = std::chrono::nanoseconds(static_cast<int64_t>(schema.Interval) * 1000000000);
  return NewRuleSetProvider(std::move(name), *behavior, *format, interval, std::move(vehicle), std::move(bundle),
                            std::move(parse), schema.Payload);
}

// ---------------------------------------------------------------------------
// The tunnel's table as a RULE-SET lookup

namespace {

class tunnelLookup final : public common::RuleProviderLookup {
 public:
  common::RuleProviderMatcherPtr Find(std::string_view name) const override {
    // The table is fetched anew on every lookup rather than kept, which is what lets a swapped
    // table take effect.
    auto table = tunnel::RuleProviders();
    auto it = table->find(std::string(name));
    if (it == table->end()) return nullptr;
    // A provider that does not implement RuleProviderMatcher gives null, just like an unknown
    // name.
    return std::dynamic_pointer_cast<common::RuleProviderMatcher>(it->second);
  }
};

}  // namespace

common::RuleProviderLookupPtr TunnelRuleProviders() { return std::make_shared<tunnelLookup>(); }

}  // namespace krav::rules::provider
