// The geo database updater. A download goes to a temporary file beside its
// target and is verified there; only a verified copy is renamed over the
// target. Readers that map the old file keep their mapping until they are
// dropped, so the current reader is not closed before the rename: running
// look-ups finish on the old data and the reload opens the new file.
#include "common/context.hpp"
#include "common/defer.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/geodata/download.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/loader.hpp"
#include "component/http/download.hpp"
#include "component/resource/blocking.hpp"
#include "component/resource/vehicle.hpp"
#include "component/updater/files.hpp"
#include "component/updater/updater.hpp"

#include <maxminddb.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace krav::component::updater {

namespace {

namespace geodata = component::geodata;
using namespace std::chrono_literals;

constexpr auto kGeoTimeout = 90s;

enum class Kind { MMDB, ASN, GeoIP, GeoSite };

struct Database {
  Kind kind;
  std::string_view name;  // in the messages
  // Functions rather than stored text, so the URL and the path are read anew at each update and
  // changed settings count from the next one.
  std::string (*url)(const geodata::GeoURLs&);
  std::string (path::*file)();
  AsyncMutex mu;  // one update of this database at a time
};

Database& Of(Kind k) {
  // The rows must stand in the order of Kind, because Of uses the enum value as the index: GeoSite
  // is 3, the last row. The array is never freed, so the references and locks handed out stay
  // valid until the process ends.
  static Database* dbs = new Database[4]{
      {Kind::MMDB, "MMDB", [](const geodata::GeoURLs& u) { return u.Mmdb; }, &path::MMDB, {}},
      {Kind::ASN, "ASN", [](const geodata::GeoURLs& u) { return u.ASN; }, &path::ASN, {}},
      {Kind::GeoIP, "GeoIP", [](const geodata::GeoURLs& u) { return u.GeoIp; }, &path::GeoIP, {}},
      {Kind::GeoSite, "GeoSite", [](const geodata::GeoURLs& u) { return u.GeoSite; }, &path::GeoSite, {}},
  };
  return dbs[static_cast<int>(k)];
}

// Both callers run this while they still hold the database's lock, so no other update of the same
// kind can swap the file between the rename and the reload.
void AfterWrite(Kind k) {
  switch (k) {
    case Kind::MMDB: geodata::ReloadIP(); break;
    case Kind::ASN: geodata::ReloadASN(); break;
    case Kind::GeoIP: geodata::ClearGeoIPCache(); break;
    case Kind::GeoSite: geodata::ClearGeoSiteCache(); break;
  }
}

// A read-only mapping of a whole file.
class Mapped {
 public:
  static Result<std::shared_ptr<Mapped>> Open(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errorf("open {}: {}", file, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // errno is saved first, since close may overwrite it.
      int e = errno;
      ::close(fd);
      return errorf("stat {}: {}", file, std::strerror(e));
    }
    // The constructor is private, which rules out make_shared. If mapping fails below, data_ is
    // still null and the destructor unmaps nothing.
    auto m = std::shared_ptr<Mapped>(new Mapped());
    m->size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and gives an empty
    // View.
    if (m->size_ > 0) {
      void* p = ::mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        return errorf("mmap {}: {}", file, std::strerror(e));
      }
      m->data_ = p;
    }
    ::close(fd);
    return m;
  }
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
  }
  // Points into the mapping, so it must not be used after the last shared_ptr is gone.
  std::string_view View() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

 private:
  Mapped() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Whether the downloaded file is a database of its kind; the error's text
// goes into the "invalid" message.
Error VerifyFile(Kind k, const std::string& file) {
  if (k == Kind::MMDB || k == Kind::ASN) {
    MMDB_s db{};
    int status = MMDB_open(file.c_str(), MMDB_MODE_MMAP, &db);
    if (status != MMDB_SUCCESS) {
      // For this status the library's text only says that input or output failed; the actual
      // reason is in errno.
      if (status == MMDB_IO_ERROR) return errorf("{}: {}", MMDB_strerror(status), std::strerror(errno));
      return errorf("{}", MMDB_strerror(status));
    }
    MMDB_close(&db);
    return {};
  }
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  auto mapped = Mapped::Open(file);
  if (!mapped) return mapped.error();
  if (k == Kind::GeoIP) {
    // Loading the list "cn" is the whole test: any error from the loader rejects the file. The
    // loaded list is dropped again.
    auto r = (*loader)->LoadIPByBytes((*mapped)->View(), "cn");
    return r ? Error{} : r.error();
  }
  auto r = (*loader)->LoadSiteByBytes((*mapped)->View(), "cn");
  return r ? Error{} : r.error();
}


// How one update ended, for the caller's reload decision.
enum class Outcome { Unchanged, Written, Failed, NotSaved };

// The default is Failed, so a step that sets nothing doesn't pass for a success.
struct Step {
  Outcome outcome = Outcome::Failed;
  Error err;
};

// The caller must hold db.mu. The outcome tells it whether to reload: Failed and Unchanged leave
// the target as it was, Written has replaced it, and NotSaved means that a step on the local disk
// failed.
awaitable<Step> Fetch(Database& db, std::string target, bool makeFolder) {
  const std::string url = db.url(geodata::URLs());
  auto downloadErr = [&db](const Error& cause) {
    return Step{Outcome::Failed, wrapf(cause, "can't download {} database file: {}", db.name, cause)};
  };
  auto saveErr = [&db](const Error& cause) {
    return Step{Outcome::NotSaved, wrapf(cause, "can't save {} database file: {}", db.name, cause)};
  };
  if (url.empty()) co_return downloadErr(errorf("no download location"));
  if (target.empty()) co_return saveErr(errorf("can't read the home directory {}", homePaths().HomeDir()));

  std::function<utils::HashType()> digest = [target] { return detail::FileDigest(target); };
  // Taken before the download and used twice: to decide whether a stored entity tag still fits the
  // file, and to recognise a download with the same content.
  const utils::HashType oldHash = co_await Blocking(std::move(digest));

  // Only the standard location gets its folder made. For a path given by the caller, a missing
  // folder shows up as a failed open of the temporary file.
  if (makeFolder) {
    std::error_code ec;
    auto dir = std::filesystem::path(target).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
    if (ec) co_return saveErr(errorf("mkdir {}: {}", dir.string(), ec.message()));
  }

  // The entity tag stored with the current content's digest makes the
  // request conditional, as the providers' fetches are.
  http::Header header;
  bool conditional = false;
  auto cache = resource::ETag() ? cachefile::sharedCacheFile() : nullptr;
  if (cache && oldHash.IsValid()) {
    auto rec = cache->GetETagWithHash(url);
    // The tag counts only while the file still has the content it was stored with. If the file was
    // replaced by hand, a 304 answer would otherwise keep the wrong content in place.
    if (rec.Hash == oldHash && !rec.ETag.empty()) {
      header[http::CanonicalHeaderKey("If-None-Match")] = {rec.ETag};
      conditional = true;
    }
  }

  const std::string tmp = detail::TempBeside(target, "download");
  // Created before the request, so a folder that can't be written to is reported as a save error
  // without downloading anything.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) co_return saveErr(errorf("open {}: {}", tmp, std::strerror(errno)));
  ::close(fd);
  // Covers every failure below. After a successful move the temporary name no longer exists and
  // the unlink does nothing.
  Defer removeTmp([tmp] { ::unlink(tmp.c_str()); });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kGeoTimeout);
  Defer stop([cancel = cancel] { cancel({}); });
  auto got = co_await http::DownloadToFile(ctx, url, std::move(header), tmp, geodata::kMaxGeoFile, 0600);
  if (!got) co_return downloadErr(got.error());
  // A 304 is accepted only if the tag was sent; without it the answer falls through to the error
  // below.
  if (got->StatusCode == 304 && conditional) co_return Step{Outcome::Unchanged, {}};
  if (!got->Written) co_return downloadErr(errorf("{}", got->Status));
  if (got->Size == 0) co_return Step{Outcome::Failed, errorf("can't download {} database file: no data", db.name)};
  // Stored before the file is verified, under the digest of the download. If verification then
  // fails, the target keeps its old digest, the comparison with rec.Hash fails on the next run,
  // and the file is requested in full again.
  if (cache) {
    std::string etag;
    if (auto it = got->Header.find(http::CanonicalHeaderKey("ETag")); it != got->Header.end() && !it->second.empty()) etag = it->second.front();
    cache->SetETagWithHash(url, got->MD5, etag, std::chrono::system_clock::now());
  }
  // Same bytes as before: no check and no rename, so the readers keep their mapping.
  if (got->MD5 == oldHash) co_return Step{Outcome::Unchanged, {}};

  const Kind kind = db.kind;
  std::function<Error()> verify = [kind, tmp] { return VerifyFile(kind, tmp); };
  if (auto bad = co_await Blocking(std::move(verify)))
    co_return Step{Outcome::Failed, wrapf(bad, "invalid {} database file: {}", db.name, bad)};

  // 0644 applies only to a new file; an existing target keeps its own permission bits.
  if (auto err = detail::MoveInPlace(tmp, target, 0644)) co_return saveErr(err);
  co_return Step{Outcome::Written, {}};
}

awaitable<Error> UpdateStandard(Kind k) {
  auto& db = Of(k);
  auto held = co_await db.mu.Lock();
  const std::string target = (homePaths().*db.file)();
  auto step = co_await Fetch(db, target, true);
  // A failed save also reloads: the next look-up opens whatever is there.
  if (step.outcome == Outcome::Written || step.outcome == Outcome::NotSaved) AfterWrite(k);
  co_return step.err;
}

awaitable<Error> UpdateWithPath(Kind k, std::string target) {
  auto& db = Of(k);
  auto held = co_await db.mu.Lock();
  // These two kinds need the loader to verify a download, so its absence ends the update before
  // any request; the cache is still cleared.
  if (k == Kind::GeoIP || k == Kind::GeoSite) {
    if (auto loader = geodata::GetGeoDataLoader("standard"); !loader) {
      AfterWrite(k);
      co_return wrapf(loader.error(), "can't get {} loader: {}", db.name, loader.error());
    }
  }
  auto step = co_await Fetch(db, detail::SpellingOnDisk(target), false);
  // Unchanged content keeps the readers; any other way out reopens them.
  if (step.outcome != Outcome::Unchanged) AfterWrite(k);
  co_return step.err;
}

// Guards UpdateGeoDatabases only: a second call is refused instead of queued. Updates of a single
// database don't look at it and take turns on the database's own lock.
std::atomic<bool>& Busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

// Shared by the waiting coroutine and its tasks. It is held by shared_ptr because the waiter may
// return early when Acquire fails, while tasks still have to write here.
struct Joined {
  std::mutex mu;
  Error first;
  AsyncSemaphore done{0};
};

// Must release the semaphore exactly once however the update ends, as the waiter counts on one
// release per task. That is why an exception is turned into an Error here instead of leaving the
// coroutine.
awaitable<void> RunOne(Kind k, std::shared_ptr<Joined> joined) {
  Error err;
  try {
    err = co_await UpdateStandard(k);
  } catch (const std::exception& e) {
    err = errorf("{}", e.what());
  }
  {
    std::lock_guard l(joined->mu);
    // Keeps the error of whichever task failed first in time; later ones are dropped.
    if (err && !joined->first) joined->first = err;
  }
  joined->done.Release();
}

}  // namespace

awaitable<Error> UpdateMMDB() { return UpdateStandard(Kind::MMDB); }
awaitable<Error> UpdateASN() { return UpdateStandard(Kind::ASN); }
awaitable<Error> UpdateGeoIp() { return UpdateStandard(Kind::GeoIP); }
awaitable<Error> UpdateGeoSite() { return UpdateStandard(Kind::GeoSite); }

awaitable<Error> UpdateMMDBWithPath(std::string path) { return UpdateWithPath(Kind::MMDB, std::move(path)); }
awaitable<Error> UpdateASNWithPath(std::string path) { return UpdateWithPath(Kind::ASN, std::move(path)); }
awaitable<Error> UpdateGeoIpWithPath(std::string path) { return UpdateWithPath(Kind::GeoIP, std::move(path)); }
awaitable<Error> UpdateGeoSiteWithPath(std::string path) { return UpdateWithPath(Kind::GeoSite, std::move(path)); }

awaitable<Error> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // exchange returns the previous value, so of several callers only the one that saw false goes
  // on. The Defer comes after this test; placed before it, a refused call would clear the flag of
  // the running one.
  if (Busy().exchange(true)) co_return errorf("GEO database is updating, skip");
  Defer clear([] { Busy().store(false); });
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Kind> kinds;
  // GeoIP look-ups use one of two formats, so at most one of these files is updated: with all
  // three in use and geodata mode on, the list is GeoIP, ASN, GeoSite.
  if (geodata::GeoIPInUse()) kinds.push_back(geodata::GeodataMode() ? Kind::GeoIP : Kind::MMDB);
  if (geodata::ASNInUse()) kinds.push_back(Kind::ASN);
  if (geodata::GeoSiteInUse()) kinds.push_back(Kind::GeoSite);

  auto joined = std::make_shared<Joined>();
  // The tasks may run side by side, since each kind has its own lock.
  for (Kind k : kinds) Spawn(RunOne(k, joined), "geo update");
  // One Acquire for each task started. With nothing in use the loop is skipped and the update
  // succeeds without a download.
  for (size_t i = 0; i < kinds.size(); ++i) {
    Status finished = co_await joined->done.Acquire();
    if (!finished.ok()) co_return finished.error();
  }

  // The downloads and the dropped matchers leave much free memory behind.
  malloc_trim(0);
  Error err;
  {
    // One error is reported even if several updates failed, and an error here doesn't undo
    // databases that were already replaced.
    std::lock_guard l(joined->mu);
    err = joined->first;
  }
  if (err) log::Errorln("[GEO] update GEO database error: {}", err);
  co_return err;
}

}  // namespace krav::component::updater
