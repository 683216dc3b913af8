/*
 * Answers country, ASN and domain-list questions from geo files, and fetches and checks those
 * files when needed. The Init functions make a file present and verified; MMDB lookups go through
 * two lazily opened reader slots, while site and IP rules are built by the Load functions and kept
 * in keyed caches. Modes, names and URLs come from process-wide settings unless the current thread
 * is inside a ScopedParseSettings, which takes precedence. Opened readers and built matchers are
 * reused, so a replaced file shows only after the matching Reload or Clear call. The Clear
 * functions also raise a generation number for callers to compare.
 */
#include "component/geodata/geodata.hpp"

#include "common/log/log.hpp"
#include "common/path.hpp"
#include "common/singleflight/singleflight.hpp"
#include "component/geodata/loader.hpp"
#include "component/geodata/matchers.hpp"
#include "common/strings.hpp"
#include "component/geodata/download.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>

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
    // open_ turns true only after MMDB_open succeeds, so when the open fails the destructor does
    // not call MMDB_close on a handle that was never set up.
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

  // Takes raw address bytes in network order, 4 for IPv4 or 16 for IPv6; any other length finds
  // nothing, as do a closed database and a failed lookup. The returned entry refers to this
  // database, so the database must outlive its use.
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
  // MMDB strings are not null-terminated, so the length has to come from data_size.
  return std::string(d.utf8_string, d.data_size);
}

// How a country database stores its codes, chosen by its exact type.
enum class CountryKind : uint8_t { MaxMind = 0, Sing = 1, Yuld = 2 };

CountryKind KindOf(std::string_view type) {
  if (type == "sing-geoip") return CountryKind::Sing;
  if (type == "Yuld-geoip0") return CountryKind::Yuld;
  return CountryKind::MaxMind;
}

// The MaxMind kind nests the code under country.iso_code, and it is lower-cased here; the other
// kinds keep text at the root of the entry and it is returned unchanged. A missing value or an
// unexpected type gives an empty list, not an error.
std::vector<std::string> CodesOf(MMDB_entry_s entry, CountryKind kind) {
  std::vector<std::string> out;
  MMDB_entry_data_s d{};
  if (kind == CountryKind::MaxMind) {
    if (MMDB_get_value(&entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS && d.has_data &&
        d.type == MMDB_DATA_TYPE_UTF8_STRING && d.data_size > 0)
      out.push_back(ToLower(Text(d)));
    return out;
  }
  const char* root[] = {nullptr};
  if (MMDB_aget_value(&entry, &d, root) != MMDB_SUCCESS || !d.has_data) return out;
  if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
    // One code, as stored; an empty one counts only for Yuld databases.
    if (kind == CountryKind::Yuld || d.data_size > 0) out.push_back(Text(d));
  } else if (kind == CountryKind::Yuld && d.type == MMDB_DATA_TYPE_ARRAY) {
    const uint32_t n = d.data_size;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string idx = std::to_string(i);
      const char* path[] = {idx.c_str(), nullptr};
      MMDB_entry_data_s item{};
      // Elements that are not text are skipped.
      if (MMDB_aget_value(&entry, &item, path) == MMDB_SUCCESS && item.has_data &&
          item.type == MMDB_DATA_TYPE_UTF8_STRING)
        out.push_back(Text(item));
    }
  }
  return out;
}

class CountryReader final : public IPReader {
 public:
  // kind_ is computed from db_, so db_ must stay declared before it: members are initialised in
  // declaration order.
  explicit CountryReader(DatabasePtr db) : db_(std::move(db)), kind_(KindOf(db_->Type())) {}
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const override {
    auto entry = db_->Find(ip);
    if (!entry) return {};
    return CodesOf(*entry, kind_);
  }
  const DatabasePtr& Db() const noexcept { return db_; }

 private:
  DatabasePtr db_;
  CountryKind kind_;
};

enum class ASNLayout { GeoLite2, IPInfo, Unsupported };

ASNLayout LayoutOf(std::string_view type) {
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") return ASNLayout::GeoLite2;
  if (type == "ipinfo generic_asn_free.mmdb") return ASNLayout::IPInfo;
  return ASNLayout::Unsupported;
}

std::string TextAt(MMDB_entry_s& entry, const char* key) {
  MMDB_entry_data_s d{};
  if (MMDB_get_value(&entry, &d, key, nullptr) == MMDB_SUCCESS && d.has_data &&
      d.type == MMDB_DATA_TYPE_UTF8_STRING)
    return Text(d);
  return {};
}

class ASNDatabaseReader final : public ASNReader {
 public:
  explicit ASNDatabaseReader(DatabasePtr db) : db_(std::move(db)), layout_(LayoutOf(db_->Type())) {}
  // Returns the number as text, then the name. An address without an entry gives "0" in the
  // GeoLite2 layout but an empty number in the IPInfo layout.
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const override {
    // A closed database has an empty type, which LayoutOf maps to Unsupported; leaving here keeps
    // it from logging a misleading warning.
    if (!db_->IsOpen()) return {};
    switch (layout_) {
      case ASNLayout::Unsupported:
        // Once per opened file: the type does not change between lookups.
        if (!warned_.exchange(true, std::memory_order_relaxed))
          log::Warnln("Unsupported ASN type: {}", db_->Type());
        return {};
      case ASNLayout::GeoLite2: {
        auto entry = db_->Find(ip);
        if (!entry) return {"0", ""};
        std::pair<std::string, std::string> out{"0", TextAt(*entry, "autonomous_system_organization")};
        MMDB_entry_data_s d{};
        if (MMDB_get_value(&*entry, &d, "autonomous_system_number", nullptr) == MMDB_SUCCESS && d.has_data &&
            d.type == MMDB_DATA_TYPE_UINT32)
          out.first = std::to_string(d.uint32);
        return out;
      }
      case ASNLayout::IPInfo: {
        auto entry = db_->Find(ip);
        if (!entry) return {};
        // The number is taken by position: "AS64500" becomes "64500", and "AS" alone becomes an
        // empty string.
        std::string asn = TextAt(*entry, "asn");
        // "AS" and the number; anything shorter has no number.
        return {asn.size() >= 2 ? asn.substr(2) : std::string(), TextAt(*entry, "name")};
      }
    }
    return {};
  }
  const DatabasePtr& Db() const noexcept { return db_; }

 private:
  DatabasePtr db_;
  ASNLayout layout_;
  mutable std::atomic<bool> warned_{false};
};

// A shared reader slot: opened on first use, dropped by Reload.
template <class Reader>
class Slot {
 public:
  Slot(std::string (path::*file)(), std::string_view what, std::string_view logWhat)
      : file_(file), what_(what), logWhat_(logWhat) {}

  std::shared_ptr<const Reader> Get() {
    // Fast path without the mutex; the acquire load pairs with the release store below, so the
    // reader is seen fully built. The second check under the lock keeps threads that waited from
    // opening the file again.
    if (auto r = cur_.load(std::memory_order_acquire)) return r;
    std::lock_guard l(mu_);
    if (auto r = cur_.load(std::memory_order_relaxed)) return r;
    const std::string file = (homePaths().*file_)();
    log::Infoln("Load {} file: {}", logWhat_, file);
    auto db = Database::Open(file, what_);
    if (!db) log::Errorln("Can't load {}: {}", logWhat_, db.error());
    // A failed open stores a reader over a closed database, so later lookups find nothing instead
    // of retrying and logging every time. It stays until Init replaces it or Reset drops it.
    auto r = std::make_shared<const Reader>(db ? *db : Database::Closed());
    cur_.store(r, std::memory_order_release);
    return r;
  }

  // Opens the file unless an opened reader is already there.
  Error Init() {
    std::lock_guard l(mu_);
    // The closed reader that Get leaves after a failure does not count as present, so a file
    // downloaded since then is opened here. On error the slot keeps what it had.
    if (auto r = cur_.load(std::memory_order_relaxed); r && r->Db()->IsOpen()) return {};
    const std::string file = (homePaths().*file_)();
    log::Infoln("Load {} file: {}", logWhat_, file);
    auto db = Database::Open(file, what_);
    if (!db) return wrapf(db.error(), "Can't load {}: {}", logWhat_, db.error());
    cur_.store(std::make_shared<const Reader>(*db), std::memory_order_release);
    return {};
  }

  void Reset() {
    std::lock_guard l(mu_);
    // Only the slot's reference goes: a caller still holding the old reader keeps its database
    // open, and the next Get opens the current file.
    cur_.store(nullptr, std::memory_order_release);
  }

 private:
  std::string (path::*file_)();
  std::string_view what_;
  std::string_view logWhat_;
  std::mutex mu_;
  atomic::SharedPtr<const Reader> cur_;
};

Slot<CountryReader>& CountrySlot() {
  static Slot<CountryReader> slot(&path::MMDB, "GeoIP", "MMDB");
  return slot;
}

Slot<ASNDatabaseReader>& ASNSlot() {
  static Slot<ASNDatabaseReader> slot(&path::ASN, "ASN", "ASN");
  return slot;
}

}  // namespace

namespace {
// Points at the settings of the innermost ScopedParseSettings on this thread, null outside of one.
// Work handed to another thread does not see it.
thread_local const ParseSettings* parseSettings = nullptr;
}  // namespace

bool GeodataMode() {
  if (parseSettings) return parseSettings->geodataMode;
  return g_geodataMode.load(std::memory_order_relaxed);
}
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

ScopedParseSettings::ScopedParseSettings(ParseSettings settings)
    : settings_(std::move(settings)), outer_(parseSettings) {
  // Points into this object, so the object must stay at its address while in scope. outer_ has
  // already saved the previous pointer; nested scopes must end in reverse order on the same thread
  // for the destructor to restore the right one.
  parseSettings = &settings_;
}
ScopedParseSettings::~ScopedParseSettings() { parseSettings = outer_; }

std::string LoaderName() {
  if (parseSettings) return parseSettings->loader;
  std::lock_guard lock(SettingsSlot().mu);
  return SettingsSlot().loader;
}
void SetLoader(std::string name) {
  std::lock_guard lock(SettingsSlot().mu);
  SettingsSlot().loader = std::move(name);
}
std::string SiteMatcherName() {
  if (parseSettings) return parseSettings->siteMatcher;
  std::lock_guard lock(SettingsSlot().mu);
  return SettingsSlot().matcher;
}
void SetSiteMatcher(std::string name) {
  std::lock_guard lock(SettingsSlot().mu);
  SettingsSlot().matcher = std::move(name);
}
GeoURLs URLs() {
  if (parseSettings) return parseSettings->urls;
  std::lock_guard lock(SettingsSlot().mu);
  return SettingsSlot().urls;
}
void SetURLs(GeoURLs urls) {
  std::lock_guard lock(SettingsSlot().mu);
  SettingsSlot().urls = std::move(urls);
}

namespace {

// Keyed caches that coalesce concurrent builds of a key. Successful results
// stay until Reset; a failed build is dropped at once, also when other
// callers shared it, so the next request tries again.
template <class T>
class KeyedCache {
 public:
  singleflight::Result<T> Do(const std::string& key, const std::function<Result<T>()>& build) {
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard l(mu_);
      auto& c = cells_[key];
      // The lock is released before the build runs, so a slow build does not hold up other keys.
      if (!c) c = std::make_shared<Cell>(Clock::duration::max());
      cell = c;
    }
    auto r = cell->Do(build);
    if (r.Err) {
      std::lock_guard l(mu_);
      // The cell is compared because the key may have a newer one by now: after a Reset, or when
      // another sharer of the same failure removed the cell and a retry began. Erasing by key
      // alone would throw away that newer build.
      if (auto it = cells_.find(key); it != cells_.end() && it->second == cell) cells_.erase(it);
    }
    return r;
  }
  void Reset() {
    std::lock_guard l(mu_);
    // Builds under way hold their own cell, so their callers still get a result, but later
    // requests for the key start afresh.
    cells_.clear();
  }

 private:
  using Cell = singleflight::Single<T>;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cell>> cells_;
};

using DomainListPtr = std::shared_ptr<const DomainList>;

// Holds whole lists before attribute filtering, so "cn" and "cn@ads" share one loaded list and
// differ only in SiteCache.
KeyedCache<DomainListPtr>& ListCache() {
  static auto& c = *new KeyedCache<DomainListPtr>();
  return c;
}
KeyedCache<DomainMatcherPtr>& SiteCache() {
  static auto& c = *new KeyedCache<DomainMatcherPtr>();
  return c;
}
KeyedCache<IPMatcherPtr>& IPCache() {
  static auto& c = *new KeyedCache<IPMatcherPtr>();
  return c;
}

std::string TrimCopy(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

struct InitState {
  std::atomic<bool> geoIPInUse{false}, geoSiteInUse{false}, asnInUse{false};
  // Each is held through download and verification, so a second caller waits and then finds the
  // work done.
  std::mutex geoSiteMu, geoIPMu, asnMu;
  bool geoSiteVerified = false;
  bool asnVerified = false;
  int geoIPState = 0;  // 0 nothing, 1 the GeoIP data file, 2 the MMDB verified
};
InitState& Init() {
  static auto& s = *new InitState();
  return s;
}

// Present and verified once: a missing file is downloaded, one that fails
// verify is removed and downloaded again, and that copy is checked too.
Error EnsureFile(const std::string& file, const std::string& url, std::string_view name, bool& verified,
                 const std::function<Error()>& verify, bool logFinish) {
  // verified is both input and output: true skips the check as long as the file exists, and a
  // fresh download clears it until verify has passed.
  if (file.empty()) return errorf("can't read the home directory {}", homePaths().HomeDir());
  if (!Exists(file)) {
    log::Infoln("Can't find {}, start download", name);
    if (auto err = downloadToPath(url, file)) return wrapf(err, "can't download {}: {}", name, err);
    if (logFinish) log::Infoln("Download {} finish", name);
    verified = false;
  }
  if (verified) return {};
  if (auto err = verify()) {
    log::Warnln("{} invalid, remove and download: {}", name, err);
    std::error_code ec;
    // remove returns false without an error when the file is already gone; only a real failure
    // stops the replacement.
    if (!std::filesystem::remove(file, ec) && ec)
      return errorf("can't remove invalid {}: {}", name, ec.message());
    if (auto derr = downloadToPath(url, file)) return wrapf(derr, "can't download {}: {}", name, derr);
    if (auto again = verify()) {
      // Not kept: the next initialisation fetches it again.
      std::filesystem::remove(file, ec);
      return wrapf(again, "downloaded {} is invalid: {}", name, again);
    }
  }
  verified = true;
  return {};
}

Error MMDBCheck(const std::string& file) {
  return VerifyMMDB(file) ? Error{} : errorf("not a valid MMDB file");
}

}  // namespace

bool VerifyMMDB(const std::string& path) {
  MMDB_s db{};
  // Opening is the whole test: the database type is not looked at, so an ASN database would also
  // pass as a country one.
  if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) return false;
  MMDB_close(&db);
  return true;
}

Error InitGeoSite() {
  auto& s = Init();
  s.geoSiteInUse.store(true);
  std::lock_guard l(s.geoSiteMu);
  return EnsureFile(homePaths().GeoSite(), URLs().GeoSite, "GeoSite.dat", s.geoSiteVerified,
                    [] { return Verify(GeoSiteDataName()); }, true);
}

Error InitGeoIP() {
  auto& s = Init();
  s.geoIPInUse.store(true);
  std::lock_guard l(s.geoIPMu);
  if (GeodataMode()) {
    bool verified = s.geoIPState == 1;
    auto err = EnsureFile(homePaths().GeoIP(), URLs().GeoIp, "GeoIP.dat", verified,
                          [] { return Verify(GeoIPDataName()); }, true);
    // Success sets 1, which makes a later switch to MMDB mode verify again. A failure clears only
    // its own 1: with the state at 2, a GeoIP.dat that fails its check leaves the MMDB's 2 in
    // place.
    s.geoIPState = verified ? 1 : (s.geoIPState == 1 ? 0 : s.geoIPState);
    return err;
  }
  const std::string file = homePaths().MMDB();
  bool verified = s.geoIPState == 2;
  auto err = EnsureFile(file, URLs().Mmdb, "MMDB", verified, [file] { return MMDBCheck(file); }, false);
  if (verified) s.geoIPState = 2;
  if (err) return err;
  return CountrySlot().Init();
}

Error InitASN() {
  auto& s = Init();
  s.asnInUse.store(true);
  std::lock_guard l(s.asnMu);
  const std::string file = homePaths().ASN();
  if (auto err = EnsureFile(file, URLs().ASN, "ASN.mmdb", s.asnVerified, [file] { return MMDBCheck(file); }, true))
    return err;
  return ASNSlot().Init();
}

bool GeoIPInUse() { return Init().geoIPInUse.load(); }
bool GeoSiteInUse() { return Init().geoSiteInUse.load(); }
bool ASNInUse() { return Init().asnInUse.load(); }

Error Verify(std::string_view fileName) {
  if (fileName == GeoSiteDataName()) {
    // The check is whether the CN list loads and builds. On success its matcher stays in the cache
    // under "cn" for later rules.
    auto m = LoadGeoSiteMatcher("CN");
    return m ? Error{} : m.error();
  }
  if (fileName == GeoIPDataName()) {
    auto m = LoadGeoIPMatcher("CN");
    return m ? Error{} : m.error();
  }
  return errorf("not support name");
}

std::shared_ptr<const IPReader> IPInstance() { return CountrySlot().Get(); }
std::shared_ptr<const ASNReader> ASNInstance() { return ASNSlot().Get(); }
void ReloadIP() { CountrySlot().Reset(); }
void ReloadASN() { ASNSlot().Reset(); }

namespace {
std::atomic<uint64_t> g_siteGeneration{0};
std::atomic<uint64_t> g_ipGeneration{0};
}  // namespace

void ClearGeoSiteCache() {
  // Lists go first. Were the matchers cleared first, a build starting in between could take an old
  // list and stay in SiteCache after both resets.
  ListCache().Reset();
  SiteCache().Reset();
  g_siteGeneration.fetch_add(1, std::memory_order_acq_rel);
}
void ClearGeoIPCache() {
  IPCache().Reset();
  // Raised after the cache is emptied, as for the site rules, so code that sees the new number and
  // loads again does not get a matcher cached before the clear.
  g_ipGeneration.fetch_add(1, std::memory_order_acq_rel);
}
uint64_t GeoSiteGeneration() { return g_siteGeneration.load(std::memory_order_acquire); }
uint64_t GeoIPGeneration() { return g_ipGeneration.load(std::memory_order_acquire); }

Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty() || code == "!") return errorf("country code could not be empty");
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  // "!CN@ads" gives negate, the list name "cn" and the one attribute "ads"; the cache key is then
  // "cn@ads". Case is folded before the split, so codes that differ only in case share a matcher.
  const std::string lowered = ToLower(code);
  std::vector<std::string> attrs;
  std::string listName;
  {
    size_t pos = 0;
    bool first = true;
    for (;;) {
      const size_t at = lowered.find('@', pos);
      std::string piece = TrimCopy(std::string_view(lowered).substr(pos, at == std::string::npos ? at : at - pos));
      // Empty attribute pieces are dropped, so "cn@" loads the whole list under the key "cn".
      if (first) listName = std::move(piece);
      else if (!piece.empty()) attrs.push_back(std::move(piece));
      first = false;
      if (at == std::string::npos) break;
      pos = at + 1;
    }
  }
  if (listName.empty()) return errorf("empty listname in rule: {}", lowered);
  std::string key = listName;
  if (!attrs.empty()) {
    key += '@';
    // Attributes keep their written order, so "cn@a@b" and "cn@b@a" are cached apart although they
    // select the same domains. The loader and matcher names are not part of the key: a change to
    // either reaches a cached rule only after ClearGeoSiteCache.
    for (size_t i = 0; i < attrs.size(); ++i) key += (i ? "," : "") + attrs[i];
  }

  auto r = SiteCache().Do(key, [&]() -> Result<DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", key);
    auto list = ListCache().Do(listName, [&]() -> Result<DomainListPtr> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return loader.error();
      auto domains = (*loader)->LoadGeoSite(listName);
      if (!domains) return domains.error();
      return std::make_shared<const DomainList>(std::move(*domains));
    });
    if (list.Err) return list.Err;
    DomainList kept;
    const DomainList* use = list.Val.get();
    if (!attrs.empty()) {
      // A domain must carry every attribute asked for. Matches are copied into kept because the
      // list itself is shared with other rules through ListCache.
      for (const auto& d : *list.Val) {
        bool all = true;
        for (const auto& a : attrs) {
          bool has = false;
          for (const auto& da : d.attribute())
            if (EqualFoldASCII(da.key(), a)) has = true;
          if (!has) {
            all = false;
            break;
          }
        }
        if (all) kept.push_back(d);
      }
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", lowered);
      use = &kept;
    } else if (lowered.find('@') != std::string::npos) {
      log::Warnln("empty attribute list: {}", lowered);
    }
    return SiteMatcherName() == "mph" ? NewMphMatcherGroup(*use) : NewSuccinctMatcherGroup(*use);
  });
  if (r.Err) return r.Err;
  // Negation wraps the cached matcher, so "cn" and "!cn" share one build.
  return negate ? NotDomainMatcher(r.Val) : r.Val;
}

Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return errorf("country code could not be empty");
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  // Unlike a site code, this one is neither trimmed nor split at '@'.
  const std::string key = ToLower(code);
  auto r = IPCache().Do(key, [&]() -> Result<IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", key);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return loader.error();
    auto cidrs = (*loader)->LoadGeoIP(key);
    if (!cidrs) return cidrs.error();
    return NewGeoIPMatcher(*cidrs);
  });
  if (r.Err) {
    // The error is returned in either case; a result marked Shared is only kept out of the log.
    if (!r.Shared) log::Warnln("Load GeoIP rule: {}", key);
    return r.Err;
  }
  return negate ? NotIPMatcher(r.Val) : r.Val;
}

}  // namespace krav::component::geodata
