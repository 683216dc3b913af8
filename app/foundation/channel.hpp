// The app's records of the channel to the core: requests and replies, the
// pushed events, the parameters the app sends and the answers it reads.
// Records read from the core keep the core's keys.
#pragma once

#include "common/result.hpp"
#include "foundation/core_patch.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/json_value.hpp"
#include "foundation/record.hpp"
#include "foundation/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::foundation {

namespace json {
struct ResultCode;
struct WholeNumber;
}  // namespace json

// The outcome that callers of the channel receive.
template <class T>
struct Result final : Record<Result<T>> {
  std::optional<T> data;
  ResultType type = ResultType::success;
  std::string message;

  static Result success(T value) {
    Result r;
    r.data = std::move(value);
    return r;
  }
  static Result error(std::string message) {
    Result r;
    r.type = ResultType::error;
    r.message = std::move(message);
    return r;
  }
  bool isSuccess() const { return type == ResultType::success; }

  static std::string typeName() { return "Result<" + typeNameOf<T>() + ">"; }
  static constexpr auto describe() {
    return record("Result", field("data", &Result::data), field("type", &Result::type),
                  field("message", &Result::message));
  }

  // Results over different data types are never equal.
  template <class U>
    requires(!std::is_same_v<T, U>)
  friend bool operator==(const Result&, const Result<U>&) {
    return false;
  }
};

// One request.
struct Action final : Record<Action> {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::string id;

  // A request with a fresh id: the method's text, "#" and a uniqueId.
  static Action make(ActionMethod method, Json data = {});

  static constexpr auto describe() {
    return record("Action", field("method", &Action::method), field("data", &Action::data),
                  field("id", &Action::id));
  }
};

// One reply or pushed event.
struct ActionResult final : Record<ActionResult> {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::optional<std::string> id;
  ResultType code = ResultType::success;

  // Success gives the data; an error gives the data's text as the message
  // ("null" when there is none).
  Result<Json> toResult() const;

  static constexpr auto describe() {
    return record("ActionResult", field("method", &ActionResult::method).required(),
                  field("data", &ActionResult::data), field("id", &ActionResult::id),
                  field("code", &ActionResult::code).via<json::ResultCode>());
  }
};

// The data of a pushed "message" reply (and the app's own crash event).
struct CoreEvent final : Record<CoreEvent> {
  CoreEventType type = CoreEventType::log;
  Json data;

  static constexpr auto describe() {
    return record("CoreEvent", field("type", &CoreEvent::type).required(),
                  field("data", &CoreEvent::data));
  }
};

// ---- Parameters the app sends ----

struct InitParams final : Record<InitParams> {
  std::string homeDir;
  std::int64_t version = 0;
  Secret key;  // the device key, 64 hexadecimal digits

  static constexpr auto describe() {
    return record("InitParams", field("homeDir", &InitParams::homeDir).key("home-dir"),
                  field("version", &InitParams::version), field("key", &InitParams::key));
  }
};

struct SetupParams final : Record<SetupParams> {
  OrderedMap<std::string, std::string> selectedMap;
  std::string testUrl;

  static constexpr auto describe() {
    return record("SetupParams", field("selectedMap", &SetupParams::selectedMap).key("selected-map"),
                  field("testUrl", &SetupParams::testUrl).key("test-url"));
  }
};

// The settings of the core patch that a running core takes without a new
// set-up.
struct UpdateParams final : Record<UpdateParams> {
  Tun tun;
  std::int64_t mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  bool tcpConcurrent = false;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  bool unifiedDelay = false;

  static UpdateParams of(const VortaConfig& c);

  static constexpr auto describe() {
    using U = UpdateParams;
    return record("UpdateParams", field("tun", &U::tun),
                  field("mixedPort", &U::mixedPort).key("mixed-port"),
                  field("allowLan", &U::allowLan).key("allow-lan"),
                  field("findProcessMode", &U::findProcessMode).key("find-process-mode"),
                  field("mode", &U::mode), field("logLevel", &U::logLevel).key("log-level"),
                  field("ipv6", &U::ipv6), field("tcpConcurrent", &U::tcpConcurrent).key("tcp-concurrent"),
                  field("externalController", &U::externalController).key("external-controller"),
                  field("unifiedDelay", &U::unifiedDelay).key("unified-delay"));
  }
};

struct ChangeProxyParams final : Record<ChangeProxyParams> {
  std::string groupName;
  std::string proxyName;

  static constexpr auto describe() {
    return record("ChangeProxyParams",
                  field("groupName", &ChangeProxyParams::groupName).key("group-name"),
                  field("proxyName", &ChangeProxyParams::proxyName).key("proxy-name"));
  }
};

struct UpdateGeoDataParams final : Record<UpdateGeoDataParams> {
  std::string geoType;
  std::string geoName;

  static constexpr auto describe() {
    return record("UpdateGeoDataParams",
                  field("geoType", &UpdateGeoDataParams::geoType).key("geo-type"),
                  field("geoName", &UpdateGeoDataParams::geoName).key("geo-name"));
  }
};

// asyncTestDelay and getProxyExitCountry (which leaves the URL empty).
struct TestDelayParams final : Record<TestDelayParams> {
  std::string proxyName;
  std::int64_t timeout = 0;  // milliseconds
  std::string testUrl;

  static constexpr auto describe() {
    using T = TestDelayParams;
    return record("TestDelayParams", field("proxyName", &T::proxyName).key("proxy-name"),
                  field("timeout", &T::timeout), field("testUrl", &T::testUrl).key("test-url"));
  }
};

// sideLoadExternalProvider: a table of texts.
struct SideLoadParams final : Record<SideLoadParams> {
  std::string providerName;
  std::string data;

  static constexpr auto describe() {
    return record("SideLoadParams", field("providerName", &SideLoadParams::providerName),
                  field("data", &SideLoadParams::data));
  }
};

// ---- Answers the app reads ----

struct Delay final : Record<Delay> {
  std::string name;
  std::string url;
  std::optional<std::int64_t> value;  // milliseconds, -1 for a failed test

  static constexpr auto describe() {
    return record("Delay", field("name", &Delay::name).required(),
                  field("url", &Delay::url).required(), field("value", &Delay::value));
  }
};

// The quota of a subscription. Read from the app's keys or the core's
// capitalised ones; written with the app's.
struct SubscriptionInfo final : Record<SubscriptionInfo> {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;

  static constexpr auto describe() {
    using S = SubscriptionInfo;
    return record("SubscriptionInfo", field("upload", &S::upload).alsoKey("Upload"),
                  field("download", &S::download).alsoKey("Download"),
                  field("total", &S::total).alsoKey("Total"),
                  field("expire", &S::expire).alsoKey("Expire"));
  }
};

struct ExternalProvider final : Record<ExternalProvider> {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  std::int64_t count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  std::string vehicleType;
  DateTime updateAt;

  // The key of the providers page's "being updated" flag.
  std::string providerUpdatingKey() const { return "provider_" + name; }

  static constexpr auto describe() {
    using E = ExternalProvider;
    return record("ExternalProvider", field("name", &E::name).required(),
                  field("type", &E::type).required(), field("path", &E::path),
                  field("count", &E::count).required(),
                  field("subscriptionInfo", &E::subscriptionInfo).key("subscription-info"),
                  field("vehicleType", &E::vehicleType).key("vehicle-type").required(),
                  field("updateAt", &E::updateAt).key("update-at").required());
  }
};

struct Metadata final : Record<Metadata> {
  std::int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  std::vector<std::string> sourceGeoIP;
  std::vector<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;

  static constexpr auto describe() {
    using M = Metadata;
    return record("Metadata", field("uid", &M::uid), field("network", &M::network),
                  field("sourceIP", &M::sourceIP), field("sourcePort", &M::sourcePort),
                  field("destinationIP", &M::destinationIP),
                  field("destinationPort", &M::destinationPort), field("host", &M::host),
                  field("dnsMode", &M::dnsMode), field("process", &M::process),
                  field("processPath", &M::processPath),
                  field("remoteDestination", &M::remoteDestination),
                  field("sourceGeoIP", &M::sourceGeoIP),
                  field("destinationGeoIP", &M::destinationGeoIP),
                  field("destinationIPASN", &M::destinationIPASN),
                  field("sourceIPASN", &M::sourceIPASN), field("specialRules", &M::specialRules),
                  field("specialProxy", &M::specialProxy));
  }
};

// One live connection.
struct TrackerInfo final : Record<TrackerInfo> {
  std::string id;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  DateTime start;
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::optional<std::int64_t> downloadSpeed;  // the app's own; the core sends none
  std::optional<std::int64_t> uploadSpeed;

  static constexpr auto describe() {
    using T = TrackerInfo;
    return record("TrackerInfo", field("id", &T::id).required(), field("upload", &T::upload),
                  field("download", &T::download), field("start", &T::start).required(),
                  field("metadata", &T::metadata).required(), field("chains", &T::chains).required(),
                  field("rule", &T::rule).required(), field("rulePayload", &T::rulePayload).required(),
                  field("downloadSpeed", &T::downloadSpeed), field("uploadSpeed", &T::uploadSpeed));
  }
};

// Traffic counters in bytes; whole numbers are written as integers.
struct Traffic final : Record<Traffic> {
  double up = 0;
  double down = 0;

  static constexpr auto describe() {
    return record("Traffic", field("up", &Traffic::up).via<json::WholeNumber>(),
                  field("down", &Traffic::down).via<json::WholeNumber>());
  }
};

// The answer of "getProxies": every proxy and group by name as the core
// reports it, and the group names in the core's order.
struct ProxiesData final : Record<ProxiesData> {
  OrderedMap<std::string, Json> proxies;
  std::vector<std::string> all;

  static constexpr auto describe() {
    return record("ProxiesData", field("proxies", &ProxiesData::proxies).required(),
                  field("all", &ProxiesData::all).required());
  }
};

// One member of a group.
struct Proxy final : Record<Proxy> {
  std::string name;
  std::string type;
  std::optional<std::string> now;

  static constexpr auto describe() {
    return record("Proxy", field("name", &Proxy::name).required(),
                  field("type", &Proxy::type).required(), field("now", &Proxy::now));
  }
};

// A proxy group as the app shows it.
struct Group final : Record<Group> {
  GroupType type = GroupType::Selector;
  std::vector<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  static constexpr auto describe() {
    return record("Group", field("type", &Group::type).required(), field("all", &Group::all),
                  field("now", &Group::now), field("hidden", &Group::hidden),
                  field("testUrl", &Group::testUrl), field("icon", &Group::icon),
                  field("name", &Group::name).required());
  }
};

// The groups of a getProxies answer in the core's order, each with its
// members looked up by name.
krav::Result<std::vector<Group>> groupsFromProxiesData(const ProxiesData& data);

// Their code is compiled once, in channel.cpp.
extern template struct RecordImpl<Action>;
extern template struct RecordImpl<ActionResult>;
extern template struct RecordImpl<CoreEvent>;
extern template struct RecordImpl<InitParams>;
extern template struct RecordImpl<SetupParams>;
extern template struct RecordImpl<UpdateParams>;
extern template struct RecordImpl<ChangeProxyParams>;
extern template struct RecordImpl<UpdateGeoDataParams>;
extern template struct RecordImpl<TestDelayParams>;
extern template struct RecordImpl<SideLoadParams>;
extern template struct RecordImpl<Delay>;
extern template struct RecordImpl<SubscriptionInfo>;
extern template struct RecordImpl<ExternalProvider>;
extern template struct RecordImpl<Metadata>;
extern template struct RecordImpl<TrackerInfo>;
extern template struct RecordImpl<Traffic>;
extern template struct RecordImpl<ProxiesData>;
extern template struct RecordImpl<Proxy>;
extern template struct RecordImpl<Group>;

}  // namespace tarvix::foundation
