/*
 * Keeps small records in an LMDB file, one named database per bucket. Writes outside the Storage
 * bucket are staged in memory and committed together by a writer thread; reads of them look at
 * staged_, then committing_, then the file. Storage writes go straight to the file in their own
 * transactions. mu_ guards the batch, life_ keeps db_ open while it is in use, and commitMu_ lets
 * one commit run at a time; mu_ may be held while life_ is taken, not the reverse. If the file
 * cannot be opened, the object acts as an empty cache that drops writes.
 */
#include "component/cachefile/cachefile.hpp"

#include "common/log/log.hpp"
#include "common/path.hpp"

#include <lmdb.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace krav::component::cachefile {

// While this is off, SetSelected drops new selections and SelectedMap returns nothing; selections
// staged before are still committed.
std::atomic<bool> storeSelectedSwitch{true};

namespace {

// The index is the bucket number: OpenDatabase puts the handle of name b into dbi[b], and other
// code reads it as dbi[Selected] or dbi[Storage]. The order must therefore match the enum.
constexpr std::string_view kBucketNames[] = {kBucketSelected, kBucketFakeip,
                                             kBucketFakeip6,  kBucketETag,
                                             kBucketSubscriptionInfo, kBucketStorage};

// The map is address space only (the file grows as pages are used); large
// fake-IP ranges with store-fake-ip need room.
constexpr size_t kMapSize = size_t{1} << 30;
// LockFile tries again every 10 ms, so about a hundred tries fit into this.
constexpr auto kLockWait = std::chrono::seconds(1);

Error MdbError(int rc) { return errorf("{}", mdb_strerror(rc)); }
Error ErrnoError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

// Borrows the bytes of s, which must outlive the LMDB call that uses the result. The const_cast
// only satisfies the type of mv_data.
MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
// The view points into the memory map and is good only until the transaction ends or writes again,
// so what must last longer has to be copied.
std::string_view MdbView(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

std::string IpKey(const IpAddr& ip) {
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

// Read and write transactions that abort unless committed.
class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int Begin(MDB_env* env, bool write) {
    return mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_);
  }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    // LMDB frees the transaction whether or not the commit succeeds, so the destructor must not
    // abort it as well.
    txn_ = nullptr;
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// Declare it after its Txn, so that it is closed first: LMDB frees the cursors of a write
// transaction when that ends, and a later close would free them twice.
class Cursor {
 public:
  ~Cursor() {
    if (cur_) mdb_cursor_close(cur_);
  }
  int Open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &cur_); }
  MDB_cursor* get() const { return cur_; }

 private:
  MDB_cursor* cur_ = nullptr;
};

// Walks every entry of dbi; damaged pages surface as errors here rather
// than later in the middle of a write.
int WalkAll(MDB_txn* txn, MDB_dbi dbi) {
  Cursor cur;
  if (int rc = cur.Open(txn, dbi)) return rc;
  MDB_val k, v;
  int rc = mdb_cursor_get(cur.get(), &k, &v, MDB_FIRST);
  while (rc == 0) rc = mdb_cursor_get(cur.get(), &k, &v, MDB_NEXT);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// These codes mean that the content itself is unusable, and Open then sets the file aside. Other
// failures, such as a lock timeout or a missing permission, leave the file where it is.
bool IsInvalidFile(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED ||
         rc == MDB_PAGE_NOTFOUND || rc == MDB_INCOMPATIBLE;
}

}  // namespace

struct CacheFile::Database {
  MDB_env* env = nullptr;
  MDB_dbi dbi[BucketCount] = {};
  int lockFd = -1;
  size_t maxKey = 0;

  ~Database() {
    // The environment goes first, so that the lock covers the file for as long as LMDB uses it.
    if (env) mdb_env_close(env);
    if (lockFd >= 0) ::close(lockFd);
  }
};

namespace {

struct OpenFailure {
  Error err;
  bool invalid = false;
};

// Takes the file's lock, waiting at most kLockWait for another process.
Result<int> LockFile(const std::string& path) {
  // The lock belongs to this open descriptor and ends when it is closed. A second CacheFile on the
  // same path therefore has to wait even within one process.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path);
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = ErrnoError("lock " + path);
      ::close(fd);
      return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return errorf("timeout waiting for the lock of {}", path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// Locks, opens, checks the size and walks all entries, in that order; the first problem fills
// failure and gives null. Returning then destroys db, which closes the environment and releases
// the lock, so Open can rename the file and call this again.
std::unique_ptr<CacheFile::Database> OpenDatabase(const std::string& path, OpenFailure& failure,
                                                  const int bucketCount) {
  auto fail = [&failure](Error e, bool invalid) {
    failure = {std::move(e), invalid};
    return nullptr;
  };
  auto db = std::make_unique<CacheFile::Database>();
  auto fd = LockFile(path);
  if (!fd.ok()) return fail(fd.error(), false);
  db->lockFd = *fd;

  if (int rc = mdb_env_create(&db->env)) return fail(MdbError(rc), false);
  // LMDB accepts this limit only before mdb_env_open.
  mdb_env_set_maxdbs(db->env, static_cast<MDB_dbi>(bucketCount));
  mdb_env_set_mapsize(db->env, kMapSize);
  // NOTLS: read transactions are short and may run on any pool thread.
  if (int rc = mdb_env_open(db->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600)) {
    // The handle must be closed even after a failed open; setting it to null keeps the destructor
    // from closing it again.
    mdb_env_close(db->env);
    db->env = nullptr;
    return fail(MdbError(rc), IsInvalidFile(rc));
  }
  db->maxKey = static_cast<size_t>(mdb_env_get_maxkeysize(db->env));

  // A file cut short would fault when the map is read past its end.
  MDB_envinfo info;
  MDB_stat st;
  struct stat fst;
  mdb_env_info(db->env, &info);
  mdb_env_stat(db->env, &st);
  if (::fstat(db->lockFd, &fst) != 0) return fail(ErrnoError("stat " + path), false);
  // Pages count from 0: a last page of 9 with pages of 4096 bytes needs 10 * 4096 = 40960 bytes.
  if (static_cast<uint64_t>(fst.st_size) <
      (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize)
    return fail(errorf("{}: file is truncated", path), true);

  {
    Txn txn;
    // Needs a write transaction, since MDB_CREATE may have to add a bucket.
    if (int rc = txn.Begin(db->env, true)) return fail(MdbError(rc), IsInvalidFile(rc));
    MDB_dbi main;
    if (int rc = mdb_dbi_open(txn.get(), nullptr, 0, &main))
      return fail(MdbError(rc), IsInvalidFile(rc));
    // The main database holds the names of the buckets, so damage there shows before any name is
    // looked up.
    if (int rc = WalkAll(txn.get(), main)) return fail(MdbError(rc), IsInvalidFile(rc));
    for (int b = 0; b < bucketCount; ++b) {
      std::string name(kBucketNames[b]);
      if (int rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &db->dbi[b]))
        return fail(MdbError(rc), IsInvalidFile(rc));
      if (int rc = WalkAll(txn.get(), db->dbi[b])) return fail(MdbError(rc), IsInvalidFile(rc));
    }
    // Handles opened in this transaction can be used by later ones only once it has committed.
    if (int rc = txn.Commit()) return fail(MdbError(rc), IsInvalidFile(rc));
  }
  return db;
}

}  // namespace

CacheFile::CacheFile(std::string path, BatchOptions batch)
    : path_(std::move(path)), batch_(batch) {}

CacheFile::~CacheFile() { (void)Close(); }

// Does not return null: after a failure open_ stays unset, so staging does nothing and reads find
// nothing. Callers need no separate check for a missing cache.
std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path, BatchOptions batch) {
  std::shared_ptr<CacheFile> cache(new CacheFile(path, batch));
  OpenFailure failure;
  auto db = OpenDatabase(path, failure, BucketCount);
  if (!db && failure.invalid) {
    // Kept beside the new file rather than deleted, for a look afterwards.
    std::string aside = path + ".corrupt";
    // Frees the path, so the second attempt creates a new file. An earlier .corrupt file is
    // replaced.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      log::Warnln("[CacheFile] remove invalid cache file error: {}",
                  ErrnoError("rename " + path + " " + aside));
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      db = OpenDatabase(path, failure, BucketCount);
    }
  }
  if (!db) {
    log::Warnln("[CacheFile] can't open cache file: {}", failure.err);
    return cache;
  }
  cache->maxKey_ = db->maxKey;
  cache->db_ = std::move(db);
  cache->open_ = true;
  // The thread gets a bare pointer: a shared one would keep the cache alive, and the destructor
  // that stops the thread would not run. It starts only after maxKey_, db_ and open_ are set.
  cache->writer_ = std::thread([c = cache.get()] { c->WriterLoop(); });
  return cache;
}

// The lock covers only the reading of the pointer; Close makes the returned pointer invalid.
const CacheFile::Database* CacheFile::DB() const {
  std::shared_lock l(life_);
  return db_.get();
}

int CacheFile::BucketOf(std::string_view name) {
  for (int b = 0; b < BucketCount; ++b)
    if (kBucketNames[b] == name) return b;
  return -1;
}

void CacheFile::WarnWrite(const Error& err) const {
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, err);
}

// ---- the batch ----

void CacheFile::Stage(int bucket, std::string_view key, std::optional<std::string> value) {
  if (!open_) return;
  std::lock_guard l(mu_);
  StageLocked(bucket, key, std::move(value));
}

void CacheFile::StageLocked(int bucket, std::string_view key, std::optional<std::string> value) {
  // Refused here: one bad key must not fail the whole batch's transaction.
  if (key.empty() || key.size() > maxKey_) {
    WarnWrite(errorf("{}", mdb_strerror(MDB_BAD_VALSIZE)));
    return;
  }
  auto& m = staged_[bucket];
  auto it = m.find(key);
  if (it != m.end()) {
    // Neither the count nor firstStagedAt_ changes here, so a key that is rewritten all the time
    // cannot put off the commit.
    it->second = std::move(value);
    return;
  }
  m.emplace(std::string(key), std::move(value));
  // The first key wakes the writer to start the delay; a full batch wakes it to end the delay
  // early.
  if (++stagedKeys_ == 1) {
    firstStagedAt_ = std::chrono::steady_clock::now();
    cv_.notify_one();
  } else if (stagedKeys_ >= batch_.maxKeys) {
    cv_.notify_one();
  }
}

// The outer optional says whether a write is pending at all; the inner one is empty for a pending
// deletion. staged_ is searched first because it is newer than committing_.
std::optional<std::optional<std::string>> CacheFile::PendingLocked(int bucket,
                                                                   std::string_view key) const {
  for (const Overlay* o : {&staged_, &committing_}) {
    auto it = (*o)[bucket].find(key);
    if (it != (*o)[bucket].end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> CacheFile::Get(int bucket, std::string_view key) {
  if (!open_) return std::nullopt;
  {
    std::lock_guard l(mu_);
    // A pending deletion returns nullopt here and must not fall through to the file, which may
    // still hold the old value.
    if (auto p = PendingLocked(bucket, key)) return *p;
  }
  return GetStored(bucket, key);
}

// Reads the file alone, without the batch; an LMDB error counts as not found.
std::optional<std::string> CacheFile::GetStored(int bucket, std::string_view key) {
  std::shared_lock l(life_);
  if (!db_ || key.empty() || key.size() > db_->maxKey) return std::nullopt;
  Txn txn;
  if (txn.Begin(db_->env, false)) return std::nullopt;
  MDB_val k = Val(key), v;
  if (mdb_get(txn.get(), db_->dbi[bucket], &k, &v)) return std::nullopt;
  return std::string(MdbView(v));
}

// Writes the staged batch in one transaction and also empties dropBucket, where -1 means none.
// commitMu_ is held to the end, so committing_ belongs to one call at a time.
Status CacheFile::Commit(int dropBucket) {
  std::lock_guard commit(commitMu_);
  bool any = false;
  {
    std::lock_guard l(mu_);
    // Moving the batch lets others stage into a fresh staged_ during the slow write, while reads
    // still find these values in committing_.
    committing_ = std::move(staged_);
    staged_ = Overlay{};
    stagedKeys_ = 0;
    // Entries staged for the dropped bucket would only be written to be removed again.
    if (dropBucket >= 0) committing_[dropBucket].clear();
    for (const auto& m : committing_) any = any || !m.empty();
  }
  Status result;
  if (any || dropBucket >= 0) {
    // Released at the end of this block, before mu_ is taken again: DelByIP takes mu_ first and
    // then life_, so holding both here in the other order could deadlock.
    std::shared_lock life(life_);
    if (db_) {
      auto apply = [this, dropBucket]() -> Status {
        // An early return aborts through this destructor, so the batch is written whole or not at
        // all.
        Txn txn;
        if (int rc = txn.Begin(db_->env, true)) return MdbError(rc);
        for (int b = 0; b < BucketCount; ++b) {
          for (const auto& [key, value] : committing_[b]) {
            MDB_val k = Val(key);
            if (value) {
              MDB_val v = Val(*value);
              if (int rc = mdb_put(txn.get(), db_->dbi[b], &k, &v, 0)) return MdbError(rc);
            } else if (int rc = mdb_del(txn.get(), db_->dbi[b], &k, nullptr);
                       rc && rc != MDB_NOTFOUND) {
              // A missing key does not get here: it may have been staged and deleted again before
              // any commit.
              return MdbError(rc);
            }
          }
        }
        if (dropBucket >= 0) {
          // The 0 empties the bucket but keeps its handle usable.
          if (int rc = mdb_drop(txn.get(), db_->dbi[dropBucket], 0)) return MdbError(rc);
        }
        if (int rc = txn.Commit()) return MdbError(rc);
        return {};
      };
      result = apply();
      if (any) ++batchCommits_;
    }
  }
  // Only now may reads fall through to the file: the commit is visible.
  std::lock_guard l(mu_);
  committing_ = Overlay{};
  return result;
}

void CacheFile::WriterLoop() {
  std::unique_lock l(mu_);
  while (true) {
    cv_.wait(l, [this] { return stopping_ || stagedKeys_ > 0; });
    if (stopping_) return;
    // Counted from the first staged key, so later keys do not push the commit back. If FlushBatch
    // empties the batch meanwhile, keys staged after it simply go out early.
    auto due = firstStagedAt_ + batch_.delay;
    cv_.wait_until(l, due, [this] { return stopping_ || stagedKeys_ >= batch_.maxKeys; });
    if (stopping_) return;  // Close commits what is left
    // Commit takes mu_ itself, and others must be able to stage during the write.
    l.unlock();
    Status s = Commit(-1);
    if (!s.ok()) WarnWrite(s.error());
    l.lock();
  }
}

void CacheFile::StopWriter() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void CacheFile::FlushBatch() {
  if (!open_) return;
  Status s = Commit(-1);
  if (!s.ok()) WarnWrite(s.error());
}

// The writer stops first, then what is left is committed, and then the exclusive lock waits for
// running reads and storage writes before db_ goes. A second call finds open_ false and commits
// nothing.
Status CacheFile::Close() {
  StopWriter();
  Status s;
  if (open_) s = Commit(-1);
  std::unique_lock l(life_);
  open_ = false;
  db_.reset();
  return s;
}

// ---- selections, ETags, subscription information ----

void CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  if (!storeSelectedSwitch.load()) return;
  Stage(Selected, group, std::string(proxy));
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!storeSelectedSwitch.load() || !open_) return std::nullopt;
  // Pending writes first, so that a commit finishing meanwhile changes
  // nothing: what it wrote is in the copy.
  std::map<std::string, std::optional<std::string>, std::less<>> pending;
  {
    std::lock_guard l(mu_);
    // Starts with the older batch so that staged_ overrides it: with a=x in committing_ and a
    // deletion of a in staged_, the deletion wins.
    pending = committing_[Selected];
    for (const auto& [k, v] : staged_[Selected]) pending.insert_or_assign(k, v);
  }
  std::map<std::string, std::string> out;
  {
    std::shared_lock l(life_);
    if (!db_) return std::nullopt;
    Txn txn;
    // If the file cannot be read, the result still holds the pending selections.
    if (txn.Begin(db_->env, false) == 0) {
      Cursor cur;
      if (cur.Open(txn.get(), db_->dbi[Selected]) == 0) {
        MDB_val k, v;
        for (int rc = mdb_cursor_get(cur.get(), &k, &v, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(cur.get(), &k, &v, MDB_NEXT))
          out.emplace(MdbView(k), MdbView(v));
      }
    }
  }
  for (auto& [k, v] : pending) {
    if (v) {
      out.insert_or_assign(k, *v);
    } else {
      out.erase(k);
    }
  }
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const utils::HashType& hash,
                                std::string_view etag, Time time) {
  if (!open_) return;
  Stage(ETag, url, EncodeEtagWithHash(EtagWithHash{hash, std::string(etag), time}));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto v = Get(ETag, url);
  if (!v) return {};
  auto rec = DecodeEtagWithHash(*v);
  // A record that does not decode looks the same to the caller as none at all.
  return rec.ok() ? *rec : EtagWithHash{};
}

void CacheFile::SetSubscriptionInfo(std::string_view provider, std::string_view info) {
  Stage(SubscriptionInfo, provider, std::string(info));
}

// An empty result can mean a missing record or a stored empty text.
std::string CacheFile::GetSubscriptionInfo(std::string_view provider) {
  return Get(SubscriptionInfo, provider).value_or(std::string());
}

// ---- storage ----

void CacheFile::SetStorage(std::string_view key, std::string_view data) {
  if (!open_) return;
  if (key.size() > kStorageKeyMax) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, kStorageKeyMax);
    return;
  }
  if (data.size() > kStorageDataMax) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key,
                kStorageDataMax);
    return;
  }
  std::string encoded =
      EncodeStorageData(StorageData{std::string(data), std::chrono::system_clock::now()});

  // Shared although this writes: life_ only keeps db_ open, and LMDB itself runs one write
  // transaction at a time.
  std::shared_lock life(life_);
  if (!db_) return;
  // Clean-up, eviction and the new entry share one transaction, so a failure at any step leaves
  // the bucket as it was.
  auto store = [this, key, &data, &encoded]() -> Status {
    Txn txn;
    if (int rc = txn.Begin(db_->env, true)) return MdbError(rc);
    MDB_dbi dbi = db_->dbi[Storage];

    struct Entry {
      std::chrono::system_clock::time_point time;
      std::string key;
      size_t size;
    };
    std::vector<Entry> entries;
    // Only collected during the walk and deleted once the cursor is closed. The keys are copied
    // because a write can invalidate views into the map.
    std::vector<std::string> corrupted;
    size_t total = 0;
    {
      Cursor cur;
      if (int rc = cur.Open(txn.get(), dbi)) return MdbError(rc);
      MDB_val k, v;
      int rc = mdb_cursor_get(cur.get(), &k, &v, MDB_FIRST);
      for (; rc == 0; rc = mdb_cursor_get(cur.get(), &k, &v, MDB_NEXT)) {
        auto rec = DecodeStorageData(MdbView(v));
        if (!rec.ok()) {
          log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", MdbView(k), rec.error());
          corrupted.emplace_back(MdbView(k));
          continue;
        }
        // The old value under this key is about to be replaced, so it neither counts towards the
        // limits nor needs evicting.
        if (MdbView(k) == key) continue;
        total += rec->Data.size();
        entries.push_back({rec->Time, std::string(MdbView(k)), rec->Data.size()});
      }
      // A walk that ended early would make total and count too small, so it must have reached the
      // end.
      if (rc != MDB_NOTFOUND) return MdbError(rc);
    }
    for (const auto& c : corrupted) {
      MDB_val k = Val(c);
      if (int rc = mdb_del(txn.get(), dbi, &k, nullptr); rc && rc != MDB_NOTFOUND)
        return MdbError(rc);
    }

    // Oldest first; the key decides between equal times, which keeps the order fixed.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.time, a.key) < std::tie(b.time, b.key);
    });
    size_t count = entries.size();
    for (const auto& e : entries) {
      // The count must stay below the maximum to leave a place for the new entry. With a data
      // limit of 100, 40 new bytes and old entries of 30, 30 and 20, the sum is 120; evicting the
      // oldest 30 gives 90, which fits.
      if (data.size() + total <= kStorageDataMax && count < kStorageEntriesMax) break;
      MDB_val k = Val(e.key);
      if (int rc = mdb_del(txn.get(), dbi, &k, nullptr); rc && rc != MDB_NOTFOUND)
        return MdbError(rc);
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", e.key, key);
      total -= e.size;
      --count;
    }

    MDB_val k = Val(key), v = Val(encoded);
    if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0)) return MdbError(rc);
    if (int rc = txn.Commit()) return MdbError(rc);
    return {};
  };
  Status s = store();
  if (!s.ok()) WarnWrite(s.error());
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  std::optional<std::string> raw;
  {
    std::shared_lock life(life_);
    if (!db_ || key.empty() || key.size() > db_->maxKey) return std::nullopt;
    Txn txn;
    if (int rc = txn.Begin(db_->env, false)) {
      log::Warnln("[CacheFile] read cache for key {} failed: {}", key, MdbError(rc));
      return std::nullopt;
    }
    MDB_val k = Val(key), v;
    int rc = mdb_get(txn.get(), db_->dbi[Storage], &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc) {
      log::Warnln("[CacheFile] read cache for key {} failed: {}", key, MdbError(rc));
      return std::nullopt;
    }
    // Copied out so that the transaction and life_ are released before decoding: DeleteStorage
    // below locks life_ again and starts a write transaction.
    raw.emplace(MdbView(v));
  }
  auto rec = DecodeStorageData(*raw);
  if (!rec.ok()) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, rec.error());
    DeleteStorage(key);
    return std::nullopt;
  }
  return std::move(rec->Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
  std::shared_lock life(life_);
  if (!db_) return;
  auto del = [this, key]() -> Status {
    Txn txn;
    if (int rc = txn.Begin(db_->env, true)) return MdbError(rc);
    MDB_val k = Val(key);
    // Deleting a key that is not there counts as success.
    if (int rc = mdb_del(txn.get(), db_->dbi[Storage], &k, nullptr); rc && rc != MDB_NOTFOUND)
      return MdbError(rc);
    if (int rc = txn.Commit()) return MdbError(rc);
    return {};
  };
  Status s = del();
  if (!s.ok()) log::Warnln("[CacheFile] delete cache from {} failed: {}", path_, s.error());
}

// ---- fake-IP records ----

FakeIpStore::FakeIpStore(std::shared_ptr<CacheFile> cache, std::string bucketName)
    : cache_(std::move(cache)), bucketName_(std::move(bucketName)) {
  // The one bucket holds both directions, host to address bytes and address bytes to host.
  // BucketOf gives -1 for an unknown name, which is refused below as well.
  bucket_ = CacheFile::BucketOf(bucketName_);
  if (bucket_ != CacheFile::Fakeip && bucket_ != CacheFile::Fakeip6)
    throw std::invalid_argument("fake-IP store needs the bucket fakeip or fakeip6");
}

std::optional<IpAddr> FakeIpStore::GetByHost(std::string_view host) {
  auto v = cache_->Get(bucket_, host);
  // A value of any other length cannot be an address and counts as missing.
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(v->data()), v->size());
}

void FakeIpStore::PutByHost(std::string_view host, const IpAddr& ip) {
  cache_->Stage(bucket_, host, IpKey(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const IpAddr& ip) {
  return cache_->Get(bucket_, IpKey(ip));
}

void FakeIpStore::PutByIP(const IpAddr& ip, std::string_view host) {
  cache_->Stage(bucket_, IpKey(ip), std::string(host));
}

// Stages the deletion of both directions, the address and the host it points to.
void FakeIpStore::DelByIP(const IpAddr& ip) {
  if (!cache_->open_) return;
  std::string key = IpKey(ip);
  if (key.empty()) return;
  // Under the batch's lock, so no write to the IP slips between the read of
  // its host and the deletes.
  std::lock_guard l(cache_->mu_);
  std::optional<std::string> host;
  // A pending write is newer than the file: if the address was just given to another host, that
  // host is the one to remove. After a pending deletion host stays empty and only the address key
  // is staged.
  if (auto p = cache_->PendingLocked(bucket_, key)) {
    host = *p;
  } else {
    host = cache_->GetStored(bucket_, key);
  }
  cache_->StageLocked(bucket_, key, std::nullopt);
  if (host && !host->empty()) cache_->StageLocked(bucket_, *host, std::nullopt);
}

Status FakeIpStore::FlushFakeIP() {
  if (!cache_->open_) return {};
  // Writes staged for the other buckets are committed in the same transaction.
  return cache_->Commit(bucket_);
}

Status FakeIpStore::Close() { return cache_->Close(); }

// ---- the process-wide instance ----

namespace {

// Never destroyed: pool threads may still use it while statics go away. The
// pending batch is committed at exit instead (CommitSharedCache).
struct Shared {
  std::once_flag once;
  std::mutex mu;
  std::shared_ptr<CacheFile> cache;
};
Shared& shared() {
  static auto* s = new Shared;
  return *s;
}

}  // namespace

void CommitSharedCache() {
  std::shared_ptr<CacheFile> cache;
  {
    std::lock_guard l(shared().mu);
    // Copied under the lock but flushed outside it, so sharedCacheFile does not wait for the file
    // write.
    cache = shared().cache;
  }
  if (cache) cache->FlushBatch();
}

void initCache() {
  auto cache = CacheFile::Open(homePaths().Cache());
  bool first;
  {
    std::lock_guard l(shared().mu);
    // A further call replaces the instance but must not register the exit handler again; the
    // handler looks up the current one when it runs.
    first = !shared().cache;
    shared().cache = std::move(cache);
  }
  if (first) std::atexit(CommitSharedCache);
}

std::shared_ptr<CacheFile> sharedCacheFile() {
  // Callers arriving during the first call wait here until the file has been opened.
  std::call_once(shared().once, initCache);
  // Still needed after call_once, as a direct call of initCache can replace the pointer.
  std::lock_guard l(shared().mu);
  return shared().cache;
}

}  // namespace krav::component::cachefile
