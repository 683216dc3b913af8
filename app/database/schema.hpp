// The layout of database.sqlite: four tables, one index, the row records
// and the companions (partial rows) that writes are built from.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/profile.hpp"
#include "foundation/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace SQLite {
class Database;
}

namespace tarvix::database {

namespace json {
// Points in time as integer milliseconds since the epoch.
struct MillisTime;
struct OptionalMillisTime;
}  // namespace json

using foundation::DateTime;
using foundation::OrderedMap;
using foundation::OrderedSet;
using foundation::OverwriteType;
using foundation::RuleScene;
using foundation::SubscriptionInfo;

// Written to new files and required of existing ones.
inline constexpr int kSchemaVersion = 1;

enum class Table { profiles, scripts, rules, profileRuleMapping };
std::string_view tableName(Table t);

struct Column {
  std::string_view name;
  bool nullable = false;
  bool requiredOnInsert = false;
};
const std::vector<Column>& tableColumns(Table t);

// One bound value of a statement.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using ColumnValues = std::vector<std::pair<std::string_view, SqlValue>>;

// A companion's entry: empty when absent; a nullable column holds an
// optional, so "given none" is an engaged empty optional.
template <class T>
using Given = std::optional<T>;

struct RawProfile final : foundation::Record<RawProfile> {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<std::int64_t> scriptId;
  std::int64_t autoUpdateDurationMillis = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = false;
  OrderedMap<std::string, std::string> selectedMap;
  OrderedSet<std::string> unfoldSet;
  std::optional<std::int64_t> order;

  foundation::Profile toProfile() const;

  static constexpr auto describe() {
    using P = RawProfile;
    using foundation::field;
    return foundation::record(
        "RawProfile", field("id", &P::id), field("label", &P::label),
        field("currentGroupName", &P::currentGroupName), field("url", &P::url),
        field("lastUpdateDate", &P::lastUpdateDate).via<json::OptionalMillisTime>(),
        field("overwriteType", &P::overwriteType),
        field("scriptId", &P::scriptId),
        field("autoUpdateDurationMillis", &P::autoUpdateDurationMillis),
        field("subscriptionInfo", &P::subscriptionInfo), field("autoUpdate", &P::autoUpdate),
        field("selectedMap", &P::selectedMap), field("unfoldSet", &P::unfoldSet),
        field("order", &P::order));
  }
};

struct RawScript final : foundation::Record<RawScript> {
  std::int64_t id = 0;
  std::string label;
  DateTime lastUpdateTime;

  static constexpr auto describe() {
    using foundation::field;
    return foundation::record("RawScript", field("id", &RawScript::id),
                              field("label", &RawScript::label),
                              field("lastUpdateTime", &RawScript::lastUpdateTime).via<json::MillisTime>());
  }
};

struct RawRule final : foundation::Record<RawRule> {
  std::int64_t id = 0;
  std::string value;

  static constexpr auto describe() {
    using foundation::field;
    return foundation::record("RawRule", field("id", &RawRule::id),
                              field("value", &RawRule::value));
  }
};

struct RawProfileRuleLink final : foundation::Record<RawProfileRuleLink> {
  std::string id;
  std::optional<std::int64_t> profileId;
  std::int64_t ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;

  static constexpr auto describe() {
    using L = RawProfileRuleLink;
    using foundation::field;
    return foundation::record("RawProfileRuleLink", field("id", &L::id),
                              field("profileId", &L::profileId), field("ruleId", &L::ruleId),
                              field("scene", &L::scene), field("order", &L::order));
  }
};

struct ProfilesCompanion {
  Given<std::int64_t> id;
  Given<std::string> label;
  Given<std::optional<std::string>> currentGroupName;
  Given<std::string> url;
  Given<std::optional<DateTime>> lastUpdateDate;
  Given<OverwriteType> overwriteType;
  Given<std::optional<std::int64_t>> scriptId;
  Given<std::int64_t> autoUpdateDurationMillis;
  Given<std::optional<SubscriptionInfo>> subscriptionInfo;
  Given<bool> autoUpdate;
  Given<OrderedMap<std::string, std::string>> selectedMap;
  Given<OrderedSet<std::string>> unfoldSet;
  Given<std::optional<std::int64_t>> order;

  static constexpr Table table = Table::profiles;
  ColumnValues columns() const;
};

struct ScriptsCompanion {
  Given<std::int64_t> id;
  Given<std::string> label;
  Given<DateTime> lastUpdateTime;

  static constexpr Table table = Table::scripts;
  ColumnValues columns() const;
};

struct RulesCompanion {
  Given<std::int64_t> id;
  Given<std::string> value;

  static constexpr Table table = Table::rules;
  ColumnValues columns() const;
};

struct ProfileRuleLinksCompanion {
  Given<std::string> id;
  Given<std::optional<std::int64_t>> profileId;
  Given<std::int64_t> ruleId;
  Given<std::optional<RuleScene>> scene;
  Given<std::optional<std::string>> order;
  Given<std::int64_t> rowid;  // never set by the app

  static constexpr Table table = Table::profileRuleMapping;
  ColumnValues columns() const;
};

// "7_42_added", "42": the present parts joined with "_".
std::string linkId(std::optional<std::int64_t> profileId, std::int64_t ruleId,
                   std::optional<RuleScene> scene);
// A global link (no profile) carries no scene.
std::string linkId(const foundation::ProfileRuleLink& link);
std::optional<RuleScene> linkScene(const foundation::ProfileRuleLink& link);

// The position, when given, replaces the profile's own order.
ProfilesCompanion toCompanion(const foundation::Profile& p,
                              std::optional<std::optional<std::int64_t>> position = std::nullopt);
ScriptsCompanion toCompanion(const foundation::Script& s);
RulesCompanion toCompanion(const foundation::Rule& r);
ProfileRuleLinksCompanion toCompanion(const foundation::ProfileRuleLink& l);

// Missing required columns of an insert, "label: a required value is
// missing" lines joined, or ok.
krav::Status checkInsert(Table t, const ColumnValues& given);

// Creates a new file's tables and index, or checks the stored version of an
// existing one; a file of another version is refused and left unchanged.
krav::Status createOrCheckSchema(SQLite::Database& db);

// The CREATE statements in creation order (for tests and diagnostics).
const std::vector<std::string>& schemaStatements();

// Column converters.
std::int64_t toSeconds(const DateTime& t);
DateTime fromSeconds(std::int64_t s);
std::string mapToJson(const OrderedMap<std::string, std::string>& m);
std::string setToJson(const OrderedSet<std::string>& s);
krav::Result<OrderedMap<std::string, std::string>> mapFromJson(std::string_view text);
krav::Result<OrderedSet<std::string>> setFromJson(std::string_view text);
std::string subscriptionToJson(const SubscriptionInfo& s);
krav::Result<SubscriptionInfo> subscriptionFromJson(std::string_view text);

}  // namespace tarvix::database

namespace tarvix::foundation {
extern template struct RecordImpl<database::RawProfile>;
extern template struct RecordImpl<database::RawScript>;
extern template struct RecordImpl<database::RawRule>;
extern template struct RecordImpl<database::RawProfileRuleLink>;
}  // namespace tarvix::foundation
