/*
 * Lays out the SQLite tables and translates the app's records to and from the values they hold. A
 * new database gets its tables and version mark in one transaction, while one already marked must
 * match the expected version exactly. On the way in, a record becomes a companion, whose columns()
 * lists just the given values in SQL form, and checkInsert compares such a list with the table's
 * columns. On the way out, a raw profile row is turned back into a profile. The CREATE statements
 * and the column lists describe the same columns twice, so they must change together.
 */
#include "database/schema.hpp"

#include "foundation/json.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fmt/format.h>

namespace tarvix::database::json {

namespace bj = boost::json;

// Times in the JSON form of a row are whole milliseconds, unlike the SQL columns, which hold
// seconds (see toSeconds). A JSON 1500 is read as 1,500,000 microseconds.
struct MillisTime {
  static krav::Status read(const bj::value& v, DateTime& out, std::string_view key) {
    auto n = foundation::json::numberAsInt(v);
    if (!n) return foundation::json::typeError(key, "int", v);
    out = DateTime::fromMicros(*n * 1000);
    return {};
  }
  static bj::value write(const DateTime& t, const foundation::JsonWriteOptions&) { return t.millis(); }
};

// The optional form of MillisTime: an empty time is written as JSON null. Reading goes through a
// local, so a value of the wrong type returns the error and leaves `out` as it was.
struct OptionalMillisTime {
  static krav::Status read(const bj::value& v, std::optional<DateTime>& out, std::string_view key) {
    DateTime t;
    if (auto st = MillisTime::read(v, t, key); !st) return st;
    out = t;
    return {};
  }
  static bj::value write(const std::optional<DateTime>& t, const foundation::JsonWriteOptions& o) {
    return t ? MillisTime::write(*t, o) : bj::value(nullptr);
  }
};

}  // namespace tarvix::database::json

namespace tarvix::foundation {
// Explicit instantiation has to stand in a namespace that encloses the template, hence the switch
// to foundation. It compiles the members of RecordImpl for these row types here, so the types they
// use must be complete by this point.
template struct RecordImpl<database::RawProfile>;
template struct RecordImpl<database::RawScript>;
template struct RecordImpl<database::RawRule>;
template struct RecordImpl<database::RawProfileRuleLink>;
}  // namespace tarvix::foundation

namespace tarvix::database {

std::string_view tableName(Table t) {
  switch (t) {
    case Table::profiles: return "profiles";
    case Table::scripts: return "scripts";
    case Table::rules: return "rules";
    case Table::profileRuleMapping: return "profile_rule_mapping";
  }
  // Reached only by a value outside the enumerators. There is no default label, so a compiler can
  // warn when a new table lacks its case.
  return "";
}

const std::vector<Column>& tableColumns(Table t) {
  // After the name come two flags: may be null, and must be given on insert. An integer id is
  // neither: SQLite picks one when it is left out. The lists are built once, on the first call, so
  // the returned reference stays valid.
  static const std::vector<Column> profiles = {
      {"id", false, false},
      {"label", false, true},
      {"current_group_name", true, false},
      {"url", false, true},
      {"last_update_date", true, false},
      {"overwrite_type", false, true},
      {"script_id", true, false},
      {"auto_update_duration_millis", false, true},
      {"subscription_info", true, false},
      {"auto_update", false, true},
      {"selected_map", false, true},
      {"unfold_set", false, true},
      {"order", true, false},
  };
  static const std::vector<Column> scripts = {
      {"id", false, false}, {"label", false, true}, {"last_update_time", false, true}};
  static const std::vector<Column> rules = {{"id", false, false}, {"value", false, true}};
  // This id is TEXT and no alias of the rowid, so SQLite can't generate it and an insert must
  // bring it; linkId builds it.
  static const std::vector<Column> links = {{"id", false, true},
                                            {"profile_id", true, false},
                                            {"rule_id", false, true},
                                            {"scene", true, false},
                                            {"order", true, false}};
  switch (t) {
    case Table::profiles: return profiles;
    case Table::scripts: return scripts;
    case Table::rules: return rules;
    case Table::profileRuleMapping: return links;
  }
  return rules;
}

const std::vector<std::string>& schemaStatements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS \"profiles\" (\"id\" INTEGER NOT NULL, \"label\" TEXT NOT NULL, "
      "\"current_group_name\" TEXT NULL, \"url\" TEXT NOT NULL, \"last_update_date\" INTEGER NULL, "
      "\"overwrite_type\" TEXT NOT NULL, \"script_id\" INTEGER NULL, "
      "\"auto_update_duration_millis\" INTEGER NOT NULL, \"subscription_info\" TEXT NULL, "
      "\"auto_update\" INTEGER NOT NULL CHECK (\"auto_update\" IN (0, 1)), "
      "\"selected_map\" TEXT NOT NULL, \"unfold_set\" TEXT NOT NULL, \"order\" INTEGER NULL, "
      "PRIMARY KEY (\"id\"))",
      "CREATE TABLE IF NOT EXISTS \"scripts\" (\"id\" INTEGER NOT NULL, \"label\" TEXT NOT NULL, "
      "\"last_update_time\" INTEGER NOT NULL, PRIMARY KEY (\"id\"))",
      "CREATE TABLE IF NOT EXISTS \"rules\" (\"id\" INTEGER NOT NULL, \"value\" TEXT NOT NULL, "
      "PRIMARY KEY (\"id\"))",
      "CREATE TABLE IF NOT EXISTS \"profile_rule_mapping\" (\"id\" TEXT NOT NULL, "
      "\"profile_id\" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, "
      "\"rule_id\" INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE, "
      "\"scene\" TEXT NULL, \"order\" TEXT NULL, PRIMARY KEY (\"id\"))",
      "CREATE INDEX IF NOT EXISTS idx_profile_scene_order ON profile_rule_mapping "
      "(profile_id, scene, \"order\")",
  };
  return statements;
}

krav::Status createOrCheckSchema(SQLite::Database& db) {
  int version = db.execAndGet("PRAGMA user_version").getInt();
  // A matching version skips the statements altogether, so an edited CREATE text has no effect on
  // databases that already carry this version.
  if (version == kSchemaVersion) return {};
  // SQLite reports 0 for a database whose user_version was never set, so 0 means new and goes on
  // to creation. Other versions, older or newer, are refused with the tables untouched.
  if (version != 0)
    return krav::errorf(
        "database schema version {} differs from {}: the schema version was raised without a "
        "migration strategy",
        version, kSchemaVersion);
  // A failing exec throws, and the transaction then rolls back in its destructor. The user_version
  // mark belongs to the same transaction, so the next open sees 0 again and starts over, never a
  // marked but half-built schema.
  SQLite::Transaction tx(db);
  for (const auto& s : schemaStatements()) db.exec(s);
  db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  tx.commit();
  return {};
}

// Gathers every problem before failing, so one error names all the bad columns. Only presence and
// null are checked, not value types, and names absent from the table's list, such as "rowid", pass
// unnoticed.
krav::Status checkInsert(Table t, const ColumnValues& given) {
  std::vector<std::string> problems;
  for (const auto& c : tableColumns(t)) {
    const SqlValue* v = nullptr;
    // Without a break, the last of several entries for one column is the one checked.
    for (const auto& [name, value] : given)
      if (name == c.name) v = &value;
    if (!v) {
      if (c.requiredOnInsert) problems.push_back(fmt::format("{}: a required value is missing", c.name));
    } else if (!c.nullable && std::holds_alternative<std::nullptr_t>(*v) && c.name != "id") {
      problems.push_back(fmt::format("{}: must not be null", c.name));
    }
  }
  if (problems.empty()) return {};
  return krav::errorf("invalid insert into {}: {}", tableName(t), fmt::join(problems, "; "));
}

// ---- converters

std::int64_t toSeconds(const DateTime& t) {
  std::int64_t us = t.micros();
  // Division truncates toward zero, so negative times need the correction below: -1,500,000
  // microseconds gives -1 with remainder -500,000, then -2. Fractions are lost, so 1,500,000 is
  // stored as 1 and comes back from fromSeconds as 1,000,000.
  std::int64_t s = us / 1000000;
  if (us % 1000000 < 0) --s;  // floor for times before the epoch
  return s;
}

DateTime fromSeconds(std::int64_t s) { return DateTime::fromMicros(s * 1000000, false); }

std::string mapToJson(const OrderedMap<std::string, std::string>& m) {
  return foundation::toJsonText(m);
}
std::string setToJson(const OrderedSet<std::string>& s) { return foundation::toJsonText(s); }

krav::Result<OrderedMap<std::string, std::string>> mapFromJson(std::string_view text) {
  auto v = foundation::parseJson(text);
  if (!v) return v.error();
  OrderedMap<std::string, std::string> m;
  // The stored text has no name of its own, so the column name is passed as the key. The map is
  // returned only after a full read; a failure yields just the error.
  if (auto st = foundation::json::Codec<OrderedMap<std::string, std::string>>::read(*v, m, "selected_map"); !st)
    return st.error();
  return m;
}

krav::Result<OrderedSet<std::string>> setFromJson(std::string_view text) {
  auto v = foundation::parseJson(text);
  if (!v) return v.error();
  OrderedSet<std::string> s;
  if (auto st = foundation::json::Codec<OrderedSet<std::string>>::read(*v, s, "unfold_set"); !st)
    return st.error();
  return s;
}

std::string subscriptionToJson(const SubscriptionInfo& s) { return foundation::toJsonText(s); }

krav::Result<SubscriptionInfo> subscriptionFromJson(std::string_view text) {
  return foundation::fromJsonText<SubscriptionInfo>(text);
}

// ---- companions

namespace {

// One overload per column type gives the stored form. New ones belong above the templates below:
// for built-in and std types, a template finds only the overloads declared before it.
SqlValue sql(std::int64_t v) { return v; }
// Stored as 0 or 1, the two values that the CHECK on auto_update accepts.
SqlValue sql(bool v) { return std::int64_t{v ? 1 : 0}; }
SqlValue sql(const std::string& v) { return v; }
SqlValue sql(const DateTime& v) { return toSeconds(v); }
SqlValue sql(OverwriteType v) { return std::string(foundation::enumName(v)); }
SqlValue sql(RuleScene v) { return std::string(foundation::enumName(v)); }
SqlValue sql(const SubscriptionInfo& v) { return subscriptionToJson(v); }
SqlValue sql(const OrderedMap<std::string, std::string>& v) { return mapToJson(v); }
SqlValue sql(const OrderedSet<std::string>& v) { return setToJson(v); }
template <class T>
SqlValue sql(const std::optional<T>& v) {
  return v ? sql(*v) : SqlValue(nullptr);
}

// Keeps "not given" apart from "given as null": an absent value adds no column at all, while a
// given but empty optional adds the column with NULL.
template <class T>
void put(ColumnValues& out, std::string_view column, const Given<T>& g) {
  if (g) out.emplace_back(column, sql(*g));
}

}  // namespace

ColumnValues ProfilesCompanion::columns() const {
  ColumnValues c;
  put(c, "id", id);
  put(c, "label", label);
  put(c, "current_group_name", currentGroupName);
  put(c, "url", url);
  put(c, "last_update_date", lastUpdateDate);
  put(c, "overwrite_type", overwriteType);
  put(c, "script_id", scriptId);
  put(c, "auto_update_duration_millis", autoUpdateDurationMillis);
  put(c, "subscription_info", subscriptionInfo);
  put(c, "auto_update", autoUpdate);
  put(c, "selected_map", selectedMap);
  put(c, "unfold_set", unfoldSet);
  put(c, "order", order);
  return c;
}

ColumnValues ScriptsCompanion::columns() const {
  ColumnValues c;
  put(c, "id", id);
  put(c, "label", label);
  put(c, "last_update_time", lastUpdateTime);
  return c;
}

ColumnValues RulesCompanion::columns() const {
  ColumnValues c;
  put(c, "id", id);
  put(c, "value", value);
  return c;
}

ColumnValues ProfileRuleLinksCompanion::columns() const {
  ColumnValues c;
  put(c, "id", id);
  put(c, "profile_id", profileId);
  put(c, "rule_id", ruleId);
  put(c, "scene", scene);
  put(c, "order", order);
  // A table with a TEXT primary key keeps a separate rowid, which can be bound like a column.
  // toCompanion leaves it unset.
  put(c, "rowid", rowid);
  return c;
}

// The id is built from the link's own parts, so the same profile, rule and scene give the same
// primary key and can't be stored twice. Profile 3 with rule 7 gives "3_7", plus "_" and the
// scene's name if there is one; rule 7 without either gives "7".
std::string linkId(std::optional<std::int64_t> profileId, std::int64_t ruleId,
                   std::optional<RuleScene> scene) {
  std::string id;
  if (profileId) id = std::to_string(*profileId) + "_";
  id += std::to_string(ruleId);
  if (scene) {
    id += '_';
    id += foundation::enumName(*scene);
  }
  return id;
}

// A link without a profile is global and its scene is dropped. Both the id and the scene column go
// through here, so they agree and a rule has a single global id.
std::optional<RuleScene> linkScene(const foundation::ProfileRuleLink& link) {
  if (!link.profileId) return std::nullopt;
  return link.scene;
}

std::string linkId(const foundation::ProfileRuleLink& link) {
  return linkId(link.profileId, link.ruleId, linkScene(link));
}

// `position` has three cases: absent keeps the profile's own order, an empty inner value clears
// the order, and a number such as 4 replaces it.
ProfilesCompanion toCompanion(const foundation::Profile& p,
                              std::optional<std::optional<std::int64_t>> position) {
  ProfilesCompanion c;
  c.id = p.id;
  c.label = p.label;
  c.currentGroupName = p.currentGroupName;
  c.url = p.url;
  c.lastUpdateDate = p.lastUpdateDate;
  c.overwriteType = p.overwriteType;
  c.scriptId = p.scriptId;
  // The column counts milliseconds, so 90 seconds becomes 90000; anything finer is cut off.
  c.autoUpdateDurationMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(p.autoUpdateDuration).count();
  c.subscriptionInfo = p.subscriptionInfo;
  c.autoUpdate = p.autoUpdate;
  c.selectedMap = p.selectedMap;
  c.unfoldSet = p.unfoldSet;
  c.order = position ? *position : p.order;
  return c;
}

ScriptsCompanion toCompanion(const foundation::Script& s) {
  return ScriptsCompanion{.id = s.id, .label = s.label, .lastUpdateTime = s.lastUpdateTime};
}

RulesCompanion toCompanion(const foundation::Rule& r) {
  return RulesCompanion{.id = r.id, .value = r.value};
}

ProfileRuleLinksCompanion toCompanion(const foundation::ProfileRuleLink& l) {
  ProfileRuleLinksCompanion c;
  c.id = linkId(l);
  c.profileId = l.profileId;
  c.ruleId = l.ruleId;
  c.scene = linkScene(l);
  c.order = l.order;
  return c;
}

// The reverse of toCompanion for profiles. A field added to one must be added to the other, or it
// is lost between saving and loading.
foundation::Profile RawProfile::toProfile() const {
  foundation::Profile p;
  p.id = id;
  p.label = label;
  p.currentGroupName = currentGroupName;
  p.url = url;
  p.lastUpdateDate = lastUpdateDate;
  p.autoUpdateDuration = std::chrono::milliseconds(autoUpdateDurationMillis);
  p.subscriptionInfo = subscriptionInfo;
  p.autoUpdate = autoUpdate;
  p.selectedMap = selectedMap;
  p.unfoldSet = unfoldSet;
  p.overwriteType = overwriteType;
  p.scriptId = scriptId;
  p.order = order;
  return p;
}

}  // namespace tarvix::database
