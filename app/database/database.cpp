/*
 * Runs the app's SQLite work on one worker thread, which opens the file when the first task needs
 * it. The DAOs either queue a write and return a future, or return a Query that names the tables
 * it reads along with the function that reads them. A Session records the tables it writes; after
 * the commit these records decide which watchers run again, still on the worker and before the
 * write's future is ready. Closing lets the queued tasks finish before the connection is dropped.
 */
#include "database/database.hpp"

#include "foundation/paths.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tarvix::database {

namespace {

// Column names such as "order" are SQL keywords and need the quotes. A quote inside the name is
// not doubled, so pass plain identifiers, not text that comes from data.
std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// SQLite numbers parameters from 1, and the values are bound in list order, so args must follow
// the order of the placeholders in the statement.
void bindAll(SQLite::Statement& st, const std::vector<SqlValue>& args, int first = 1) {
  int i = first;
  for (const auto& v : args) {
    // bind with an index alone binds NULL.
    if (std::holds_alternative<std::nullptr_t>(v)) st.bind(i);
    else if (auto* n = std::get_if<std::int64_t>(&v)) st.bind(i, *n);
    else st.bind(i, std::get<std::string>(v));
    ++i;
  }
}

// "?, ?, ?" for n values.
std::string placeholders(std::size_t n) {
  // For n = 0 the result is empty; callers that build an id list handle the empty list themselves.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

std::optional<std::string> optText(const SQLite::Column& c) {
  // Without this test a NULL would read as an empty text, and the difference between unset and
  // empty would be lost.
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
std::optional<std::int64_t> optInt(const SQLite::Column& c) {
  // A NULL would otherwise read as 0, which is a valid value for an id or a position.
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

// Enums are stored by name. A name that matches no value is reported with its column instead of
// being replaced by a default.
template <class E>
krav::Result<E> enumColumn(const SQLite::Column& c, std::string_view column) {
  std::string text = c.getString();
  auto e = foundation::enumFromName<E>(text);
  if (!e) return krav::errorf("{}: unknown value \"{}\"", column, text);
  return *e;
}

// The indexes 0 to 12 follow the column list in selectAllProfiles; change both together. An
// unknown overwrite type or a JSON column that does not decode fails the whole row.
krav::Result<RawProfile> readProfileRow(SQLite::Statement& st) {
  RawProfile p;
  p.id = st.getColumn(0).getInt64();
  p.label = st.getColumn(1).getString();
  p.currentGroupName = optText(st.getColumn(2));
  p.url = st.getColumn(3).getString();
  if (auto s = optInt(st.getColumn(4))) p.lastUpdateDate = fromSeconds(*s);
  auto type = enumColumn<OverwriteType>(st.getColumn(5), "overwrite_type");
  if (!type) return type.error();
  p.overwriteType = *type;
  p.scriptId = optInt(st.getColumn(6));
  p.autoUpdateDurationMillis = st.getColumn(7).getInt64();
  if (auto info = optText(st.getColumn(8))) {
    auto s = subscriptionFromJson(*info);
    if (!s) return s.error();
    p.subscriptionInfo = *s;
  }
  p.autoUpdate = st.getColumn(9).getInt64() != 0;
  auto map = mapFromJson(st.getColumn(10).getString());
  if (!map) return map.error();
  p.selectedMap = std::move(*map);
  auto set = setFromJson(st.getColumn(11).getString());
  if (!set) return set.error();
  p.unfoldSet = std::move(*set);
  p.order = optInt(st.getColumn(12));
  return p;
}

// Expects the three columns of kRuleColumns in that order, with the parameters already bound. The
// order key is the link's, so the same rule can have another place in another profile.
krav::Result<std::vector<foundation::Rule>> readRules(SQLite::Statement& st) {
  std::vector<foundation::Rule> out;
  while (st.executeStep()) {
    foundation::Rule r;
    r.id = st.getColumn(0).getInt64();
    r.value = st.getColumn(1).getString();
    r.order = optText(st.getColumn(2));
    out.push_back(std::move(r));
  }
  return out;
}

SqlValue sceneValue(RuleScene s) { return std::string(foundation::enumName(s)); }

// The profile and scene tests of the link selections, on alias m.
std::string linkFilter(std::optional<std::int64_t> profileId, std::optional<RuleScene> scene,
                       std::vector<SqlValue>& args) {
  // Without a profile the filter selects the global links, ignores the scene and adds no argument.
  // Otherwise the arguments are appended in the order of the placeholders, so the fragment must
  // come after the conditions whose values are already in args.
  if (!profileId) return "m.profile_id IS NULL";
  args.emplace_back(*profileId);
  // A comparison with NULL is not true in SQL, so a link without a scene has to be found with IS
  // NULL.
  if (!scene) return "m.profile_id = ? AND m.scene IS NULL";
  args.push_back(sceneValue(*scene));
  return "m.profile_id = ? AND m.scene IS NOT NULL AND m.scene = ?";
}

std::vector<SqlValue> idValues(const std::vector<std::int64_t>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

// ---- session

krav::Result<std::int64_t> Session::upsert(Table t, const ColumnValues& given,
                                           const std::vector<std::string_view>& keepOnConflict) {
  // The column check comes before any SQL is built, so a refused insert neither runs nor counts as
  // a write.
  if (auto st = checkInsert(t, given); !st) return st.error();
  std::string names, sets;
  std::vector<SqlValue> args;
  for (const auto& [column, value] : given) {
    if (!names.empty()) names += ", ";
    names += quoted(column);
    args.push_back(value);
    // A kept column is still written when the row is new and is left out of the update alone. With
    // "order" kept, an existing row gets the other given values and stays at its place.
    bool keep = std::find(keepOnConflict.begin(), keepOnConflict.end(), column) != keepOnConflict.end();
    if (keep) continue;
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{0} = excluded.{0}", quoted(column));
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoted(tableName(t)), names,
                                placeholders(args.size()));
  // If every given column is kept there is nothing to set, and an empty SET list would not parse,
  // so the conflict is ignored instead.
  sql += sets.empty() ? " ON CONFLICT (\"id\") DO NOTHING"
                      : fmt::format(" ON CONFLICT (\"id\") DO UPDATE SET {}", sets);
  SQLite::Statement st(db_, sql);
  bindAll(st, args);
  st.exec();
  // Recorded as an insert even when an existing row was updated or left alone; the watchers of the
  // table run in each case.
  recordWrite(t, WriteKind::insert);
  return db_.getLastInsertRowid();
}

// Needs at least one column and a condition. The table has the alias m, so the fragments of
// linkFilter fit here.
std::int64_t Session::update(Table t, const ColumnValues& set, std::string_view where,
                             const std::vector<SqlValue>& args) {
  std::string sets;
  std::vector<SqlValue> all;
  for (const auto& [column, value] : set) {
    if (!sets.empty()) sets += ", ";
    sets += quoted(column) + " = ?";
    all.push_back(value);
  }
  // The new values are bound before those of the condition, so the condition must use plain "?"
  // marks: a "?1" in it would mean the first new value.
  all.insert(all.end(), args.begin(), args.end());
  SQLite::Statement st(db_, fmt::format("UPDATE {} AS m SET {} WHERE {}", quoted(tableName(t)), sets, where));
  bindAll(st, all);
  int n = st.exec();
  recordWrite(t, WriteKind::update);
  return n;
}

// An empty condition deletes every row of the table. The result is the number of rows deleted
// here, without the links that go by cascade.
std::int64_t Session::remove(Table t, std::string_view where, const std::vector<SqlValue>& args) {
  std::string sql = fmt::format("DELETE FROM {} AS m", quoted(tableName(t)));
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  SQLite::Statement st(db_, sql);
  bindAll(st, args);
  int n = st.exec();
  recordWrite(t, WriteKind::remove);
  return n;
}

// Adds the tables that change by cascade, which no Session call records: deleting a rule or a
// profile also deletes its links. A single removal from rules thus gives both rules and
// profileRuleMapping, so queries over the links run again too.
std::vector<Table> touchedTables(const std::vector<std::pair<Table, WriteKind>>& writes) {
  std::set<std::pair<Table, WriteKind>> seen(writes.begin(), writes.end());
  std::vector<std::pair<Table, WriteKind>> todo(writes.begin(), writes.end());
  while (!todo.empty()) {
    auto [t, k] = todo.back();
    todo.pop_back();
    if (k == WriteKind::remove && (t == Table::profiles || t == Table::rules)) {
      auto next = std::pair{Table::profileRuleMapping, WriteKind::remove};
      if (seen.insert(next).second) todo.push_back(next);
    }
  }
  std::vector<Table> out;
  // The set holds pairs of table and kind, so a table with both an insert and a removal would
  // otherwise be listed twice.
  for (const auto& [t, k] : seen)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

// ---- profiles

Query<std::vector<foundation::Profile>> ProfilesDao::selectAllProfiles() {
  return {{Table::profiles}, [](Session& s) -> krav::Result<std::vector<foundation::Profile>> {
            // "order" IS NULL gives 0 for a placed profile and 1 for an unplaced one, which puts
            // the unplaced last: the orders 2, NULL, 1 come out as 1, 2, NULL. The id settles
            // ties.
            SQLite::Statement st(s.db(),
                                 "SELECT \"id\", \"label\", \"current_group_name\", \"url\", "
                                 "\"last_update_date\", \"overwrite_type\", \"script_id\", "
                                 "\"auto_update_duration_millis\", \"subscription_info\", "
                                 "\"auto_update\", \"selected_map\", \"unfold_set\", \"order\" "
                                 "FROM \"profiles\" ORDER BY \"order\" IS NULL, \"order\" ASC, "
                                 "\"id\" ASC");
            std::vector<foundation::Profile> out;
            while (st.executeStep()) {
              auto row = readProfileRow(st);
              // One unreadable row fails the query, so the caller gets an error and not a list
              // that is silently shorter.
              if (!row) return row.error();
              out.push_back(row->toProfile());
            }
            return out;
          }};
}

std::future<::krav::Status> ProfilesDao::saveProfilesOrder(std::vector<ProfilesCompanion> profiles) {
  // All rows go in one transaction: if one fails, the positions already written roll back and the
  // old order stays.
  return db_.batch([profiles = std::move(profiles)](Session& s) -> ::krav::Status {
    for (const auto& p : profiles)
      if (auto r = s.upsert(p); !r) return r.error();
    return {};
  });
}

std::future<::krav::Status> ProfilesDao::putProfile(foundation::Profile profile) {
  return db_.batch([profile = std::move(profile)](Session& s) -> ::krav::Status {
    if (auto r = s.upsert(toCompanion(profile, std::nullopt)); !r) return r.error();
    return {};
  });
}

std::future<krav::Result<std::int64_t>> ProfilesDao::deleteProfile(std::int64_t id) {
  return db_.transaction<std::int64_t>([id](Session& s) -> krav::Result<std::int64_t> {
    // Gives the number of profiles deleted, so 0 means that the id was not there.
    return s.remove(Table::profiles, "\"id\" = ?", {SqlValue(id)});
  });
}

::krav::Status ProfilesDao::upsertProfiles(Session& s, const std::vector<foundation::Profile>& profiles) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // The place in the list becomes the position, starting from 0.
    std::optional<std::int64_t> position = static_cast<std::int64_t>(i);
    if (auto r = s.upsert(toCompanion(profiles[i], position)); !r) return r.error();
    ids.push_back(profiles[i].id);
  }
  // Profiles missing from the list are deleted after the upserts. Kept rows are updated in place;
  // deleting and inserting them again would take their links along by cascade. An empty list
  // clears the table.
  if (ids.empty()) s.remove(Table::profiles, "", {});
  else s.remove(Table::profiles, fmt::format("\"id\" NOT IN ({})", placeholders(ids.size())), idValues(ids));
  return {};
}

// ---- scripts

Query<std::vector<foundation::Script>> ScriptsDao::selectAllScripts() {
  return {{Table::scripts}, [](Session& s) -> krav::Result<std::vector<foundation::Script>> {
            // Without an ORDER BY the order of the rows is unspecified, so callers must not rely
            // on it.
            SQLite::Statement st(s.db(), "SELECT \"id\", \"label\", \"last_update_time\" FROM \"scripts\"");
            std::vector<foundation::Script> out;
            while (st.executeStep()) {
              foundation::Script sc;
              sc.id = st.getColumn(0).getInt64();
              sc.label = st.getColumn(1).getString();
              sc.lastUpdateTime = fromSeconds(st.getColumn(2).getInt64());
              out.push_back(std::move(sc));
            }
            return out;
          }};
}

std::future<krav::Result<std::int64_t>> ScriptsDao::putScript(foundation::Script script) {
  return db_.transaction<std::int64_t>(
      [script = std::move(script)](Session& s) { return s.upsert(toCompanion(script)); });
}

std::future<krav::Result<std::int64_t>> ScriptsDao::deleteScript(std::int64_t id) {
  return db_.transaction<std::int64_t>([id](Session& s) -> krav::Result<std::int64_t> {
    return s.remove(Table::scripts, "\"id\" = ?", {SqlValue(id)});
  });
}

// ---- rules

namespace {
// The inner join gives one row for each matching link: a rule without a link does not appear, and
// one with two matching links appears twice. The columns must stay in the order readRules expects.
constexpr std::string_view kRuleColumns =
    "SELECT r.\"id\", r.\"value\", m.\"order\" FROM \"rules\" AS r INNER JOIN "
    "\"profile_rule_mapping\" AS m ON m.\"rule_id\" = r.\"id\"";
}

Query<std::vector<foundation::Rule>> RulesDao::linkedRules(std::optional<std::int64_t> profileId,
                                                          std::optional<RuleScene> scene) {
  // Both tables are named because an edit of a rule's text and a change of its link both alter the
  // result.
  return {{Table::rules, Table::profileRuleMapping},
          [profileId, scene](Session& s) -> krav::Result<std::vector<foundation::Rule>> {
            std::vector<SqlValue> args;
            std::string where = linkFilter(profileId, scene, args);
            // SQLite treats NULL as the smallest value, so in descending order links without an
            // order key come last; among these the higher link id comes first.
            SQLite::Statement st(s.db(), fmt::format("{} WHERE {} ORDER BY m.\"order\" DESC, m.\"id\" DESC",
                                                     kRuleColumns, where));
            bindAll(st, args);
            return readRules(st);
          }};
}

Query<std::vector<foundation::Rule>> RulesDao::rulesOfProfile(std::int64_t profileId) {
  return {{Table::rules, Table::profileRuleMapping},
          [profileId](Session& s) -> krav::Result<std::vector<foundation::Rule>> {
            // Takes the global links and those the profile added, without any rule the profile has
            // disabled. With global rules 1 and 2, rule 3 added and rule 1 disabled, the result is
            // 2, 3. The CASE gives 1 for global links and NULL for the others, so descending order
            // lists the global ones first. Numbered parameters let the profile id be used twice
            // and bound once.
            SQLite::Statement st(
                s.db(),
                fmt::format("{} WHERE (m.\"profile_id\" IS NULL OR (m.\"profile_id\" = ?1 AND "
                            "m.\"scene\" IS NOT NULL AND m.\"scene\" = ?2)) AND m.\"rule_id\" NOT IN "
                            "(SELECT \"rule_id\" FROM \"profile_rule_mapping\" WHERE \"profile_id\" = ?1 "
                            "AND \"scene\" IS NOT NULL AND \"scene\" = ?3) ORDER BY CASE WHEN "
                            "m.\"profile_id\" IS NULL THEN 1 ELSE NULL END DESC, m.\"order\" DESC",
                            kRuleColumns));
            bindAll(st, {SqlValue(profileId), sceneValue(RuleScene::added), sceneValue(RuleScene::disabled)});
            return readRules(st);
          }};
}

// Works inside the caller's transaction, so the rule and its link are stored together or not at
// all. The rule goes first because the link refers to it.
krav::Result<std::int64_t> RulesDao::putRuleLinked(Session& s, const foundation::Rule& rule,
                                                   std::optional<std::int64_t> profileId,
                                                   std::optional<RuleScene> scene) {
  // The reported row id is SQLite's last insert on this connection, 0 on a
  // fresh one even when the rule row exists: it says nothing about the
  // write, so the link is written in every case.
  if (auto r = s.upsert(toCompanion(rule)); !r) return r.error();
  ProfileRuleLinksCompanion link;
  // The id is derived from profile, rule and scene, so linking the same three again meets the
  // existing row and updates it instead of adding a second link.
  link.id = linkId(profileId, rule.id, scene);
  link.profileId = profileId;
  link.ruleId = rule.id;
  link.scene = scene;
  link.order = std::optional<std::string>();
  // A new link starts without an order key; an existing one keeps its key,
  // so an edited rule stays where the user put it.
  return s.upsert(Table::profileRuleMapping, link.columns(), {"order"});
}

std::future<krav::Result<std::int64_t>> RulesDao::putRuleLinked(foundation::Rule rule,
                                                                std::optional<std::int64_t> profileId,
                                                                std::optional<RuleScene> scene) {
  return db_.transaction<std::int64_t>([rule = std::move(rule), profileId, scene](Session& s) {
    return putRuleLinked(s, rule, profileId, scene);
  });
}

std::future<krav::Result<std::int64_t>> RulesDao::putProfileAddedRule(std::int64_t profileId,
                                                                      foundation::Rule rule) {
  return putRuleLinked(std::move(rule), profileId, RuleScene::added);
}

std::future<::krav::Status> RulesDao::deleteRulesByIds(std::vector<std::int64_t> ids) {
  return db_.batch([ids = std::move(ids)](Session& s) -> ::krav::Status {
    // With no ids nothing is recorded as written, so no watcher runs.
    if (ids.empty()) return {};
    s.remove(Table::rules, fmt::format("\"id\" IN ({})", placeholders(ids.size())), idValues(ids));
    return {};
  });
}

std::future<krav::Result<std::int64_t>> RulesDao::setRuleLinkOrder(std::string order, std::int64_t ruleId,
                                                                   std::optional<std::int64_t> profileId,
                                                                   std::optional<RuleScene> scene) {
  return db_.transaction<std::int64_t>(
      [order = std::move(order), ruleId, profileId, scene](Session& s) -> krav::Result<std::int64_t> {
        // The rule id comes first because its "?" does; linkFilter appends the rest. The statement
        // finally binds the order key, the rule, the profile and the scene, in that order.
        std::vector<SqlValue> args{SqlValue(ruleId)};
        std::string where = "m.\"rule_id\" = ? AND " + linkFilter(profileId, scene, args);
        // Moves an existing link and creates none: the result is 0 when no link matches.
        return s.update(Table::profileRuleMapping, {{"order", SqlValue(order)}}, where, args);
      });
}

std::future<krav::Result<std::int64_t>> RulesDao::setGlobalRuleOrder(std::string order, std::int64_t ruleId) {
  return setRuleLinkOrder(std::move(order), ruleId);
}

std::future<krav::Result<std::int64_t>> RulesDao::setProfileAddedRuleOrder(std::int64_t profileId,
                                                                           std::string order,
                                                                           std::int64_t ruleId) {
  return setRuleLinkOrder(std::move(order), ruleId, profileId, RuleScene::added);
}

std::future<krav::Result<std::int64_t>> RulesDao::deleteLink(ProfileRuleLinksCompanion link) {
  return db_.transaction<std::int64_t>([link = std::move(link)](Session& s) -> krav::Result<std::int64_t> {
    // The id alone selects the row; the link's other fields are not looked at. Without an id the
    // call fails and deletes nothing.
    if (!link.id) return krav::errorf("delete of a link needs its id");
    return s.remove(Table::profileRuleMapping, "\"id\" = ?", {SqlValue(*link.id)});
  });
}

// ---- database

AppDatabase::AppDatabase(PathSource path) : path_(std::move(path)) {
  // The thread starts at once, but the path is asked for by the first task that needs the
  // database, so a bad path shows up there and not here.
  worker_ = std::thread([this] { workerLoop(); });
  // Written after the thread has started, which works because the worker reads it only inside a
  // task and tasks can be posted only once the object exists.
  workerId_ = worker_.get_id();
}

AppDatabase::~AppDatabase() { close(); }

AppDatabase& AppDatabase::instance() {
  // Allocated and not deleted, so no destructor joins the worker while the program's static
  // objects are being torn down. An orderly end needs a call of close().
  static AppDatabase& db = *new AppDatabase([] { return foundation::AppPaths::instance().databasePath(); });
  return db;
}

void AppDatabase::close() {
  {
    std::lock_guard lock(mu_);
    // A later call finds the worker already joined and has nothing left to do.
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // The worker empties its queue before it returns, so writes posted before the close still reach
  // the file, and the connection must outlive them. A thread cannot join itself, hence the test of
  // the id.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  db_.reset();
}

void AppDatabase::post(std::function<void()> task) {
  {
    // The lock ends before the task runs on the caller's thread below, because a task may post
    // again and would take mu_ a second time.
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // The number 0 marks a task that is no write, so the worker leaves writesRun_ as it is.
      tasks_.push_back({std::move(task), 0});
      cv_.notify_one();
      return;
    }
  }
  // Closed: off the worker the task fails at once (ensureOpen) instead of
  // leaving its caller waiting forever.
  task();
}

void AppDatabase::postWrite(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // Numbered under the queue's lock: the numbers follow the queue's order.
      const std::uint64_t n = writesIssued_.load(std::memory_order_relaxed) + 1;
      // A separate load and store are enough, as the lock admits one writer at a time; the atomic
      // serves readers that do not hold it.
      writesIssued_.store(n, std::memory_order_release);
      tasks_.push_back({std::move(task), n});
      cv_.notify_one();
      return;
    }
  }
  task();
}

void AppDatabase::workerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything issued has run
      // The task is moved out and the lock released before it runs, so other threads can go on
      // posting during a long one.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Set before the task runs, so the write and the watchers it triggers already see its number.
    // While write 1 of 2 runs, 2 are issued and 1 is run, which shows that another is waiting.
    if (task.write) writesRun_ = task.write;
    task.run();
  }
}

::krav::Status AppDatabase::ensureOpen() {
  // The connection belongs to the worker. Another thread gets here when a task runs on its caller
  // after the close, and receives an error instead of opening the file again.
  if (std::this_thread::get_id() != workerId_) {
    static const krav::Error& closed = *new krav::Error(krav::errorf("the database is closed"));
    return closed;
  }
  if (db_) return {};
  // A failed open is remembered and not tried again: later tasks get the same error at once.
  if (openError_) return *openError_;
  auto path = path_();
  if (!path) {
    openError_ = path.error();
    return *openError_;
  }
  try {
    // Held in a local until the schema check has passed, so db_ is either empty or ready for use,
    // and a failure closes the connection on the way out.
    auto db = std::make_unique<SQLite::Database>(*path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another connection to the file (a backup's, a second instance, a
    // user's sqlite3) may hold a lock for a moment: a write waits for it
    // instead of failing at once with "database is locked" and losing
    // what it carried.
    db->setBusyTimeout(kBusyTimeoutMs);
    // The links' cascades need enforcement, which SQLite leaves off.
    db->exec("PRAGMA foreign_keys = ON");
    if (auto st = createOrCheckSchema(*db); !st) {
      openError_ = st.error();
      return *openError_;
    }
    db_ = std::move(db);
    return {};
  } catch (const std::exception& e) {
    openError_ = krav::errorf("open database {}: {}", *path, e.what());
    return *openError_;
  }
}

::krav::Status AppDatabase::runTransaction(const std::function<::krav::Status(Session&)>& body) {
  if (auto st = ensureOpen(); !st) return st;
  // A new session for each transaction, so the writes passed to notify are those of this body
  // alone.
  Session s(*db_);
  try {
    // The destructor rolls back unless commit was reached, which covers both an error returned by
    // the body and an exception.
    SQLite::Transaction tx(*db_);
    if (auto st = body(s); !st) return st;  // the transaction rolls back
    tx.commit();
  } catch (const std::exception& e) {
    return krav::errorf("{}", e.what());
  }
  // Comes after the commit, so watchers read stored data, and a transaction that failed does not
  // wake them.
  notify(s.writes());
  return {};
}

::krav::Status AppDatabase::runRead(const std::function<::krav::Status(Session&)>& body) {
  if (auto st = ensureOpen(); !st) return st;
  // No transaction is opened and no writes are reported here, so the body must only read: watchers
  // would not learn of a change.
  Session s(*db_);
  try {
    return body(s);
  } catch (const std::exception& e) {
    return krav::errorf("{}", e.what());
  }
}

std::future<::krav::Status> AppDatabase::batch(std::function<::krav::Status(Session&)> body) {
  auto done = std::make_shared<std::promise<::krav::Status>>();
  auto fut = done->get_future();
  // The promise is shared because std::function needs a copyable closure. Do not wait for the
  // future inside a worker task: the thread that waits is the one that has to run this write.
  postWrite([this, body = std::move(body), done] { done->set_value(runTransaction(body)); });
  return fut;
}

AppDatabase::WatchId AppDatabase::addWatcher(std::vector<Table> tables, std::function<void()> rerun) {
  auto w = std::make_shared<Watcher>(Watcher{std::move(tables), std::move(rerun)});
  WatchId id;
  {
    std::lock_guard lock(watchMu_);
    id = nextWatch_++;
    watchers_.emplace(id, w);
  }
  // Called after the lock is released, since on a closed database the task runs right here and
  // takes watchMu_ itself.
  this->rerun(id);  // the first result
  return id;
}

void AppDatabase::rerun(WatchId id) {
  post([this, id] {
    // The watcher is looked up when the task runs, so one removed in the meantime is skipped. The
    // shared copy keeps it alive if it is removed during its run, and calling it without the lock
    // lets it add or remove watchers.
    std::shared_ptr<Watcher> w;
    {
      std::lock_guard lock(watchMu_);
      auto it = watchers_.find(id);
      if (it == watchers_.end()) return;
      w = it->second;
    }
    w->rerun();
  });
}

// Does not wait: a rerun that already holds its copy may still finish after this returns.
void AppDatabase::unwatch(WatchId id) {
  std::lock_guard lock(watchMu_);
  watchers_.erase(id);
}

void AppDatabase::notify(const std::vector<std::pair<Table, WriteKind>>& writes) {
  if (writes.empty()) return;
  auto touched = touchedTables(writes);
  // Collected under the lock and run after it, so a callback may change the watchers. A watcher
  // with several touched tables is collected once.
  std::vector<std::shared_ptr<Watcher>> due;
  {
    std::lock_guard lock(watchMu_);
    for (const auto& [id, w] : watchers_)
      if (std::any_of(w->tables.begin(), w->tables.end(), [&](Table t) {
            return std::find(touched.begin(), touched.end(), t) != touched.end();
          }))
        due.push_back(w);
  }
  // Run directly rather than posted, so the watchers have seen the new state before the next
  // queued task starts.
  for (const auto& w : due) w->rerun();
}

::krav::Status AppDatabase::restoreDatabaseRecords(Session& s, const RestoreRecords& r, bool replace) {
  if (replace) {
    // Replacing also deletes the profiles that are not in the records and numbers the others by
    // their place in the list; merging below leaves the other profiles alone.
    if (auto st = ProfilesDao::upsertProfiles(s, r.profiles); !st) return st;
  } else {
    for (const auto& p : r.profiles)
      if (auto x = s.upsert(toCompanion(p)); !x) return x.error();
  }
  std::vector<std::int64_t> scriptIds, ruleIds;
  for (const auto& sc : r.scripts) {
    if (auto x = s.upsert(toCompanion(sc)); !x) return x.error();
    scriptIds.push_back(sc.id);
  }
  // Rules, like the profiles above, are written before the links that refer to them, because
  // foreign keys are enforced.
  for (const auto& rule : r.rules) {
    if (auto x = s.upsert(toCompanion(rule)); !x) return x.error();
    ruleIds.push_back(rule.id);
  }
  std::vector<SqlValue> linkIds;
  for (const auto& link : r.links) {
    if (auto x = s.upsert(toCompanion(link)); !x) return x.error();
    linkIds.emplace_back(linkId(link));
  }
  // A merge ends here and keeps the scripts, rules and links that the records do not mention.
  if (!replace) return {};
  // With rules 1 and 2 in the records, a stored rule 3 is deleted along with its links. An empty
  // list clears the table, just as for the profiles.
  auto keepOnly = [&s](Table t, const std::vector<SqlValue>& ids) {
    if (ids.empty()) s.remove(t, "", {});
    else s.remove(t, fmt::format("\"id\" NOT IN ({})", placeholders(ids.size())), ids);
  };
  keepOnly(Table::scripts, idValues(scriptIds));
  keepOnly(Table::rules, idValues(ruleIds));
  // Still needed after the cascades: a link between a kept profile and a kept rule goes too if the
  // records do not contain it.
  keepOnly(Table::profileRuleMapping, linkIds);
  return {};
}

std::future<::krav::Status> AppDatabase::restoreDatabase(RestoreRecords records, bool replace) {
  // Empty records succeed without touching the database, even with replace set, so an empty backup
  // does not wipe the tables.
  if (records.empty()) {
    std::promise<::krav::Status> done;
    done.set_value({});
    return done.get_future();
  }
  // The restore is one transaction: an error in any record leaves the database as it was, and the
  // watchers run once at the end.
  return batch([records = std::move(records), replace](Session& s) {
    return restoreDatabaseRecords(s, records, replace);
  });
}

}  // namespace tarvix::database
