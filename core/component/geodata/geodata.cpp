#include "component/geodata/geodata.hpp"

#include "common/log/log.hpp"
#include "common/path.hpp"
#include "common/strings.hpp"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

namespace krav::component::geodata {

namespace {

std::atomic<bool> g_geodataMode{false};


// One opened MMDB file; lookups on an opened database are thread-safe.
class Database {
 public:
  static Result<std::shared_ptr<const Database>> Open(const std::string& file, std::string_view what) {
    if (file.empty()) return errorf("can't read the home directory {}", homePaths().HomeDir());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return errorf("{} database {} not found", what, file);
    auto db = std::shared_ptr<Database>(new Database());
    const int status = MMDB_open(file.c_str(), MMDB_MODE_MMAP, &db->db_);
    if (status != MMDB_SUCCESS)
      return errorf("can't open {} database {}: {}", what, file, MMDB_strerror(status));
    db->open_ = true;
    return std::shared_ptr<const Database>(std::move(db));
  }
  // A database that knows no address.
  static std::shared_ptr<const Database> Closed() { return std::shared_ptr<const Database>(new Database()); }

  ~Database() {
    if (open_) MMDB_close(&db_);
  }

  bool IsOpen() const noexcept { return open_; }
  std::string_view Type() const {
    return open_ && db_.metadata.database_type ? db_.metadata.database_type : "";
  }

  std::optional<MMDB_entry_s> Find(std::span<const uint8_t> ip) const {
    if (!open_) return std::nullopt;
    sockaddr_storage ss{};
    if (ip.size() == 4) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      std::memcpy(&sa->sin_addr, ip.data(), 4);
    } else if (ip.size() == 16) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      std::memcpy(&sa->sin6_addr, ip.data(), 16);
    } else {
      return std::nullopt;
    }
    int err = 0;
    MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<sockaddr*>(&ss), &err);
    if (err != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
    return res.entry;
  }

  const MMDB_s* Raw() const noexcept { return &db_; }

 private:
  Database() = default;
  MMDB_s db_{};
  bool open_ = false;
};
using DatabasePtr = std::shared_ptr<const Database>;

std::string Text(const MMDB_entry_data_s& d) {
  return std::string(d.utf8_string, d.data_size);
}

// Country codes of one record: a plain text, a list of texts, or the
// GeoLite2 form {"country": {"iso_code": ...}}.
std::vector<std::string> CodesOf(MMDB_entry_s entry) {
  std::vector<std::string> out;
  MMDB_entry_data_s d{};
  const char* root[] = {nullptr};
  if (MMDB_aget_value(&entry, &d, root) != MMDB_SUCCESS || !d.has_data) return out;
  if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
    out.push_back(ToLower(Text(d)));
  } else if (d.type == MMDB_DATA_TYPE_ARRAY) {
    const uint32_t n = d.data_size;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string idx = std::to_string(i);
      const char* path[] = {idx.c_str(), nullptr};
      MMDB_entry_data_s item{};
      if (MMDB_aget_value(&entry, &item, path) == MMDB_SUCCESS && item.has_data &&
          item.type == MMDB_DATA_TYPE_UTF8_STRING)
        out.push_back(ToLower(Text(item)));
    }
  } else if (d.type == MMDB_DATA_TYPE_MAP) {
    MMDB_entry_data_s code{};
    if (MMDB_get_value(&entry, &code, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
        code.has_data && code.type == MMDB_DATA_TYPE_UTF8_STRING)
      out.push_back(ToLower(Text(code)));
  }
  return out;
}

class CountryReader final : public IPReader {
 public:
  explicit CountryReader(DatabasePtr db) : db_(std::move(db)) {}
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const override {
    auto entry = db_->Find(ip);
    if (!entry) return {};
    return CodesOf(*entry);
  }
  const DatabasePtr& Db() const noexcept { return db_; }

 private:
  DatabasePtr db_;
};

bool KnownASNType(std::string_view type) {
  return type.starts_with("GeoLite2-ASN") || type.starts_with("DBIP-ASN-Lite");
}

class ASNDatabaseReader final : public ASNReader {
 public:
  explicit ASNDatabaseReader(DatabasePtr db) : db_(std::move(db)) {}
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const override {
    if (!db_->IsOpen()) return {};
    if (!KnownASNType(db_->Type())) {
      // Once per opened file: the kind does not change between lookups.
      if (!warned_.exchange(true, std::memory_order_relaxed))
        log::Warnln("Unsupported ASN type: {}", db_->Type());
      return {};
    }
    auto entry = db_->Find(ip);
    if (!entry) return {};
    std::pair<std::string, std::string> out;
    MMDB_entry_data_s d{};
    if (MMDB_get_value(&*entry, &d, "autonomous_system_number", nullptr) == MMDB_SUCCESS && d.has_data) {
      if (d.type == MMDB_DATA_TYPE_UINT32) out.first = std::to_string(d.uint32);
      else if (d.type == MMDB_DATA_TYPE_UINT16) out.first = std::to_string(d.uint16);
      else if (d.type == MMDB_DATA_TYPE_UINT64) out.first = std::to_string(d.uint64);
    }
    if (MMDB_get_value(&*entry, &d, "autonomous_system_organization", nullptr) == MMDB_SUCCESS &&
        d.has_data && d.type == MMDB_DATA_TYPE_UTF8_STRING)
      out.second = Text(d);
    return out;
  }
  const DatabasePtr& Db() const noexcept { return db_; }

 private:
  DatabasePtr db_;
  mutable std::atomic<bool> warned_{false};
};

// A shared reader slot: opened on first use, dropped by Reload.
template <class Reader>
class Slot {
 public:
  Slot(std::string (path::*file)(), std::string_view what) : file_(file), what_(what) {}

  std::shared_ptr<const Reader> Get() {
    if (auto r = cur_.load(std::memory_order_acquire)) return r;
    std::lock_guard l(mu_);
    if (auto r = cur_.load(std::memory_order_relaxed)) return r;
    auto db = Database::Open((homePaths().*file_)(), what_);
    auto r = std::make_shared<const Reader>(db ? *db : Database::Closed());
    cur_.store(r, std::memory_order_release);
    return r;
  }

  // Opens the file unless an opened reader is already there.
  Error Init() {
    std::lock_guard l(mu_);
    if (auto r = cur_.load(std::memory_order_relaxed); r && r->Db()->IsOpen()) return {};
    auto db = Database::Open((homePaths().*file_)(), what_);
    if (!db) return db.error();
    cur_.store(std::make_shared<const Reader>(*db), std::memory_order_release);
    return {};
  }

  void Reset() {
    std::lock_guard l(mu_);
    cur_.store(nullptr, std::memory_order_release);
  }

 private:
  std::string (path::*file_)();
  std::string_view what_;
  std::mutex mu_;
  std::atomic<std::shared_ptr<const Reader>> cur_;
};

Slot<CountryReader>& CountrySlot() {
  static Slot<CountryReader> slot(&path::MMDB, "GeoIP");
  return slot;
}

Slot<ASNDatabaseReader>& ASNSlot() {
  static Slot<ASNDatabaseReader> slot(&path::ASN, "ASN");
  return slot;
}

IpAddr NoZone(const IpAddr& ip) { return ip.Zone().empty() ? ip : ip.WithZone({}); }

// The networks of one country in the country database.
class CountryMatcher final : public IPMatcher {
 public:
  CountryMatcher(std::shared_ptr<const CountryReader> reader, std::string code)
      : reader_(std::move(reader)), code_(std::move(code)), count_(CountNetworks()) {}

  bool Match(const IpAddr& ip) const override {
    if (!ip.IsValid()) return false;
    const IpAddr a = NoZone(ip);
    for (const auto& c : reader_->LookupCode({a.data(), a.size()}))
      if (c == code_) return true;
    return false;
  }
  int Count() const override { return count_; }

 private:
  // Walks the search tree once; nodes reached twice (the IPv4 aliases of an
  // IPv6 tree) are counted once.
  int CountNetworks() const {
    const MMDB_s* db = reader_->Db()->Raw();
    if (!reader_->Db()->IsOpen()) return 0;
    const uint32_t nodes = db->metadata.node_count;
    std::vector<bool> seen(nodes, false);
    std::unordered_map<uint64_t, bool> holds;  // data offset -> has the code
    std::vector<uint32_t> stack{0};
    int count = 0;
    auto visit = [&](uint8_t type, uint64_t record, const MMDB_entry_s& entry) {
      if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
        if (record < nodes && !seen[record]) stack.push_back(static_cast<uint32_t>(record));
      } else if (type == MMDB_RECORD_TYPE_DATA) {
        auto [it, fresh] = holds.try_emplace(record, false);
        if (fresh) {
          for (const auto& c : CodesOf(entry))
            if (c == code_) it->second = true;
        }
        if (it->second) ++count;
      }
    };
    while (!stack.empty()) {
      const uint32_t n = stack.back();
      stack.pop_back();
      if (n >= nodes || seen[n]) continue;
      seen[n] = true;
      MMDB_search_node_s node{};
      if (MMDB_read_node(db, n, &node) != MMDB_SUCCESS) continue;
      visit(node.left_record_type, node.left_record, node.left_record_entry);
      visit(node.right_record_type, node.right_record, node.right_record_entry);
    }
    return count;
  }

  std::shared_ptr<const CountryReader> reader_;
  std::string code_;
  int count_;
};

struct MatcherCache {
  std::mutex mu;
  std::map<std::string, IPMatcherPtr, std::less<>> byCode;
};

MatcherCache& Matchers() {
  static MatcherCache cache;
  return cache;
}

}  // namespace

bool GeodataMode() { return g_geodataMode.load(std::memory_order_relaxed); }
void SetGeodataMode(bool on) { g_geodataMode.store(on, std::memory_order_relaxed); }

namespace {
struct Settings {
  std::mutex mu;
  std::string loader = "memconservative";
  std::string matcher = "succinct";
  GeoURLs urls;
};
Settings& SettingsSlot() {
  static Settings& s = *new Settings();
  return s;
}
}  // namespace

std::string LoaderName() {
  std::lock_guard lock(SettingsSlot().mu);
  return SettingsSlot().loader;
}
void SetLoader(std::string name) {
  std::lock_guard lock(SettingsSlot().mu);
  SettingsSlot().loader = std::move(name);
}
std::string SiteMatcherName() {
  std::lock_guard lock(SettingsSlot().mu);
  return SettingsSlot().matcher;
}
void SetSiteMatcher(std::string name) {
  std::lock_guard lock(SettingsSlot().mu);
  SettingsSlot().matcher = std::move(name);
}
GeoURLs URLs() {
  std::lock_guard lock(SettingsSlot().mu);
  return SettingsSlot().urls;
}
void SetURLs(GeoURLs urls) {
  std::lock_guard lock(SettingsSlot().mu);
  SettingsSlot().urls = std::move(urls);
}

Error InitGeoIP() { return CountrySlot().Init(); }
Error InitASN() { return ASNSlot().Init(); }
Error InitGeoSite() { return errorf("GeoSite data is not supported in this build"); }

std::shared_ptr<const IPReader> IPInstance() { return CountrySlot().Get(); }
std::shared_ptr<const ASNReader> ASNInstance() { return ASNSlot().Get(); }

void ReloadIP() {
  CountrySlot().Reset();
  auto& cache = Matchers();
  std::lock_guard l(cache.mu);
  cache.byCode.clear();
}

void ReloadASN() { ASNSlot().Reset(); }

Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return errorf("country code could not be empty");
  if (auto err = InitGeoIP()) return err;
  auto& cache = Matchers();
  std::lock_guard l(cache.mu);
  if (auto it = cache.byCode.find(code); it != cache.byCode.end()) return it->second;
  auto reader = CountrySlot().Get();
  IPMatcherPtr m = std::make_shared<CountryMatcher>(std::static_pointer_cast<const CountryReader>(reader),
                                                    ToLower(code));
  cache.byCode.emplace(std::string(code), m);
  return m;
}

Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view name) { return InitGeoSite(); }

}  // namespace krav::component::geodata
