// The app's database object: one SQLite connection served by a worker
// thread of its own, so callers never wait for the file. Every operation
// returns a pending result; watched queries run again after each commit that
// wrote one of their tables.
#pragma once

#include "common/result.hpp"
#include "database/schema.hpp"
#include "foundation/profile.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvix::database {

enum class WriteKind { insert, update, remove };

// The connection inside one transaction. Statements bind every value; the
// SQL text is built only from the fixed table and column names.
class Session {
 public:
  explicit Session(SQLite::Database& db) : db_(db) {}

  SQLite::Database& db() { return db_; }

  // INSERT ... ON CONFLICT ("id") DO UPDATE SET every given column except
  // those in `keepOnConflict`; the row id SQLite reports as last inserted.
  krav::Result<std::int64_t> upsert(Table t, const ColumnValues& given,
                                    const std::vector<std::string_view>& keepOnConflict = {});
  template <class Companion>
  krav::Result<std::int64_t> upsert(const Companion& c) {
    return upsert(Companion::table, c.columns());
  }
  // `where` is a fixed SQL condition with ? placeholders for `args`.
  std::int64_t update(Table t, const ColumnValues& set, std::string_view where,
                      const std::vector<SqlValue>& args);
  std::int64_t remove(Table t, std::string_view where, const std::vector<SqlValue>& args);

  void recordWrite(Table t, WriteKind k) { writes_.emplace_back(t, k); }
  const std::vector<std::pair<Table, WriteKind>>& writes() const { return writes_; }

 private:
  SQLite::Database& db_;
  std::vector<std::pair<Table, WriteKind>> writes_;
};

// A select: the tables it reads (for watching) and how it runs.
template <class T>
struct Query {
  std::vector<Table> tables;
  std::function<krav::Result<T>(Session&)> run;
};

// The tables that committed writes reach, widened by the cascades: deleting
// profiles or rules also deletes their links.
std::vector<Table> touchedTables(const std::vector<std::pair<Table, WriteKind>>& writes);

class AppDatabase;

class ProfilesDao {
 public:
  explicit ProfilesDao(AppDatabase& db) : db_(db) {}

  // By order ascending with unordered profiles last, then by id.
  static Query<std::vector<foundation::Profile>> selectAllProfiles();
  std::future<::krav::Status> saveProfilesOrder(std::vector<ProfilesCompanion> profiles);
  // Inserts or replaces the profile's row (its own order).
  std::future<::krav::Status> putProfile(foundation::Profile profile);
  // The rows deleted (its rule links go with it).
  std::future<krav::Result<std::int64_t>> deleteProfile(std::int64_t id);
  // Inside a batch: each profile with its position as order, then every
  // other profile deleted.
  static ::krav::Status upsertProfiles(Session& s, const std::vector<foundation::Profile>& profiles);

 private:
  AppDatabase& db_;
};

class ScriptsDao {
 public:
  explicit ScriptsDao(AppDatabase& db) : db_(db) {}

  static Query<std::vector<foundation::Script>> selectAllScripts();
  std::future<krav::Result<std::int64_t>> putScript(foundation::Script script);
  std::future<krav::Result<std::int64_t>> deleteScript(std::int64_t id);

 private:
  AppDatabase& db_;
};

class RulesDao {
 public:
  explicit RulesDao(AppDatabase& db) : db_(db) {}

  // Without a profile: the global list (scene ignored).
  static Query<std::vector<foundation::Rule>> linkedRules(
      std::optional<std::int64_t> profileId = std::nullopt,
      std::optional<RuleScene> scene = std::nullopt);
  // The global rules not disabled for the profile, then its added rules.
  static Query<std::vector<foundation::Rule>> rulesOfProfile(std::int64_t profileId);

  std::future<krav::Result<std::int64_t>> putRuleLinked(
      foundation::Rule rule, std::optional<std::int64_t> profileId = std::nullopt,
      std::optional<RuleScene> scene = std::nullopt);
  std::future<krav::Result<std::int64_t>> putProfileAddedRule(std::int64_t profileId,
                                                              foundation::Rule rule);
  std::future<::krav::Status> deleteRulesByIds(std::vector<std::int64_t> ids);
  std::future<krav::Result<std::int64_t>> setRuleLinkOrder(
      std::string order, std::int64_t ruleId, std::optional<std::int64_t> profileId = std::nullopt,
      std::optional<RuleScene> scene = std::nullopt);
  std::future<krav::Result<std::int64_t>> setGlobalRuleOrder(std::string order, std::int64_t ruleId);
  std::future<krav::Result<std::int64_t>> setProfileAddedRuleOrder(std::int64_t profileId,
                                                                   std::string order,
                                                                   std::int64_t ruleId);
  // Deletes the link whose id the companion gives; the rows deleted.
  std::future<krav::Result<std::int64_t>> deleteLink(ProfileRuleLinksCompanion link);

  static krav::Result<std::int64_t> putRuleLinked(Session& s, const foundation::Rule& rule,
                                                  std::optional<std::int64_t> profileId,
                                                  std::optional<RuleScene> scene);

 private:
  AppDatabase& db_;
};

struct RestoreRecords {
  std::vector<foundation::Profile> profiles;
  std::vector<foundation::Script> scripts;
  std::vector<foundation::Rule> rules;
  std::vector<foundation::ProfileRuleLink> links;

  bool empty() const {
    return profiles.empty() && scripts.empty() && rules.empty() && links.empty();
  }
};

class AppDatabase {
 public:
  using PathSource = std::function<krav::Result<std::string>()>;
  using WatchId = std::uint64_t;

  // Nothing is opened until the first statement.
  explicit AppDatabase(PathSource path);
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  // The process-wide database.sqlite in the home folder.
  static AppDatabase& instance();

  // Ends the worker after the statements already issued.
  void close();

  // The body's statements commit together or not at all; watchers are told
  // after the commit.
  template <class T>
  std::future<krav::Result<T>> transaction(std::function<krav::Result<T>(Session&)> body) {
    auto done = std::make_shared<std::promise<krav::Result<T>>>();
    auto fut = done->get_future();
    postWrite([this, body = std::move(body), done] {
      std::optional<krav::Result<T>> out;
      auto st = runTransaction([&](Session& s) -> ::krav::Status {
        auto r = body(s);
        if (!r) return r.error();
        out.emplace(std::move(r));
        return {};
      });
      done->set_value(st ? std::move(*out) : krav::Result<T>(st.error()));
    });
    return fut;
  }
  std::future<::krav::Status> batch(std::function<::krav::Status(Session&)> body);

  template <class T>
  std::future<krav::Result<T>> fetch(Query<T> q) {
    auto done = std::make_shared<std::promise<krav::Result<T>>>();
    auto fut = done->get_future();
    post([this, q = std::move(q), done] { done->set_value(runQuery(q)); });
    return fut;
  }

  // Delivers the result now and after every commit that touches the
  // query's tables, on the worker thread.
  template <class T>
  WatchId watch(Query<T> q, std::function<void(const krav::Result<T>&)> deliver) {
    auto tables = q.tables;
    auto rerun = [this, q = std::move(q), deliver = std::move(deliver)] { deliver(runQuery(q)); };
    return addWatcher(std::move(tables), std::move(rerun));
  }
  void unwatch(WatchId id);
  // Runs a watcher's query again after everything issued so far.
  void rerun(WatchId id);

  // The writes issued so far, from any thread. A delivery whose result has
  // seen fewer is already overtaken by a write still queued: the caller
  // may have shown that write's outcome, and the old result would take it
  // back until the next one arrives.
  std::uint64_t writesIssued() const { return writesIssued_.load(std::memory_order_acquire); }
  // On the worker, inside a delivery: the writes its result has seen.
  std::uint64_t writesSeen() const { return writesRun_; }

  ProfilesDao& profilesDao() { return profiles_; }
  ScriptsDao& scriptsDao() { return scripts_; }
  RulesDao& rulesDao() { return rules_; }

  // Inside the caller's batch. `replace`: afterwards the database holds
  // exactly the given records; otherwise they are merged in.
  static ::krav::Status restoreDatabaseRecords(Session& s, const RestoreRecords& records,
                                               bool replace = false);
  // One batch; nothing stays written when it fails.
  std::future<::krav::Status> restoreDatabase(RestoreRecords records, bool replace = false);

 private:
  struct Watcher {
    std::vector<Table> tables;
    std::function<void()> rerun;
  };

  void post(std::function<void()> task);
  // A task that may write: counted in writesIssued().
  void postWrite(std::function<void()> task);
  void workerLoop();
  // How long a statement waits for another connection's lock.
  static constexpr int kBusyTimeoutMs = 5000;
  ::krav::Status ensureOpen();
  ::krav::Status runTransaction(const std::function<::krav::Status(Session&)>& body);
  WatchId addWatcher(std::vector<Table> tables, std::function<void()> rerun);
  void notify(const std::vector<std::pair<Table, WriteKind>>& writes);

  template <class T>
  krav::Result<T> runQuery(const Query<T>& q) {
    std::optional<krav::Result<T>> out;
    auto st = runRead([&](Session& s) -> ::krav::Status {
      out.emplace(q.run(s));
      return {};
    });
    return st ? std::move(*out) : krav::Result<T>(st.error());
  }
  ::krav::Status runRead(const std::function<::krav::Status(Session&)>& body);

  PathSource path_;
  std::unique_ptr<SQLite::Database> db_;
  std::optional<krav::Error> openError_;

  std::mutex mu_;
  std::condition_variable cv_;
  struct Task {
    std::function<void()> run;
    std::uint64_t write = 0;  // its number among the writes, 0 for a read
  };
  std::deque<Task> tasks_;
  std::atomic<std::uint64_t> writesIssued_{0};
  std::uint64_t writesRun_ = 0;  // the worker's own
  bool stopping_ = false;
  std::thread worker_;
  std::thread::id workerId_;

  std::mutex watchMu_;
  WatchId nextWatch_ = 1;
  std::map<WatchId, std::shared_ptr<Watcher>> watchers_;

  ProfilesDao profiles_{*this};
  ScriptsDao scripts_{*this};
  RulesDao rules_{*this};
};

}  // namespace tarvix::database
