// The core's persistent key-value file, cache.db in the home directory.
//
// One LMDB environment with a named database per bucket: the selected proxy
// of each group, the fake-IP mappings of the two pools, the ETag and content
// hash of fetched resources, the subscription information of providers and
// the dashboards' storage. Every operation does nothing when the file could
// not be opened: writes return at once and reads give nothing.
//
// Writing: the storage operations commit their own transaction. Every other
// write (selections, ETags, subscription information, fake-IP records) goes
// to an in-memory batch that reads already see; a writer thread commits the
// batch in one transaction, one sync, when it holds BatchOptions::maxKeys
// keys or BatchOptions::delay after its first write, and Close commits what
// is left. So a burst of new connections costs one sync, not one per name.
// The process-wide instance's batch is committed when the process ends
// (CommitSharedCache).
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/utils/hash.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace krav::component::cachefile {

using Time = std::chrono::system_clock::time_point;

// The bucket names, as stored in the file.
inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";
inline constexpr std::string_view kBucketStorage = "storage";

// Limits of the storage bucket.
inline constexpr size_t kStorageKeyMax = 64;
inline constexpr size_t kStorageDataMax = 1048576;
inline constexpr size_t kStorageEntriesMax = 16384;

// Off disables the selection store entirely; on at process start.
extern std::atomic<bool> storeSelectedSwitch;

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  std::chrono::system_clock::time_point Time{};

  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

struct StorageData {
  std::string Data;
  std::chrono::system_clock::time_point Time{};

  friend bool operator==(const StorageData&, const StorageData&) = default;
};

// The MessagePack forms of the two records: maps keyed by the field names.
std::string EncodeEtagWithHash(const EtagWithHash& v);
Result<EtagWithHash> DecodeEtagWithHash(std::string_view bytes);
std::string EncodeStorageData(const StorageData& v);
Result<StorageData> DecodeStorageData(std::string_view bytes);

struct BatchOptions {
  std::chrono::milliseconds delay{250};
  size_t maxKeys = 256;
};

class CacheFile {
 public:
  struct Database;

  // Opens (creating) the file at path; an invalid or damaged file is moved
  // aside to path + ".corrupt" and a new one made. Without a usable file the
  // instance has no database and every operation does nothing.
  static std::shared_ptr<CacheFile> Open(const std::string& path, BatchOptions batch = {});
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // The open database, nullptr when none.
  const Database* DB() const;
  const std::string& Path() const { return path_; }

  void SetSelected(std::string_view group, std::string_view proxy);
  // Group -> proxy; nullopt while storeSelectedSwitch is off.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const utils::HashType& hash, std::string_view etag,
                       Time time);
  // The zero record when absent or unreadable.
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view provider, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view provider);

  void SetStorage(std::string_view key, std::string_view data);
  std::optional<std::string> GetStorage(std::string_view key);
  void DeleteStorage(std::string_view key);

  // Commits the pending batch and closes the database; later calls do
  // nothing.
  Status Close();

  // Commits the pending batch now (it is committed on its own otherwise).
  void FlushBatch();
  // Write transactions the batch has committed (for tests of the batching).
  uint64_t BatchCommits() const { return batchCommits_.load(); }

 private:
  friend class FakeIpStore;
  enum Bucket : int { Selected, Fakeip, Fakeip6, ETag, SubscriptionInfo, Storage, BucketCount };
  using Overlay = std::array<std::map<std::string, std::optional<std::string>, std::less<>>,
                             BucketCount>;

  CacheFile(std::string path, BatchOptions batch);
  static int BucketOf(std::string_view name);

  // Queues key -> value (nullopt deletes) for the next batch.
  void Stage(int bucket, std::string_view key, std::optional<std::string> value);
  void StageLocked(int bucket, std::string_view key, std::optional<std::string> value);
  // The pending value of key: nullopt when nothing is pending, a pending
  // delete as an inner nullopt. Needs mu_.
  std::optional<std::optional<std::string>> PendingLocked(int bucket, std::string_view key) const;
  // The pending value, else the stored one.
  std::optional<std::string> Get(int bucket, std::string_view key);
  std::optional<std::string> GetStored(int bucket, std::string_view key);
  // Commits the staged writes and, when dropBucket >= 0, empties that bucket
  // in the same transaction (its staged writes are discarded).
  Status Commit(int dropBucket);
  void WriterLoop();
  void StopWriter();
  void WarnWrite(const Error& err) const;

  std::string path_;
  BatchOptions batch_;
  // Guards the database's lifetime: operations hold it shared, Close
  // exclusively.
  mutable std::shared_mutex life_;
  std::unique_ptr<Database> db_;
  std::atomic<bool> open_{false};
  size_t maxKey_ = 0;  // the engine's longest key

  // The batch: staged_ collects new writes, committing_ holds the batch being
  // committed so that reads still see it until the commit is visible.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Overlay staged_;
  Overlay committing_;
  size_t stagedKeys_ = 0;
  std::chrono::steady_clock::time_point firstStagedAt_;
  bool stopping_ = false;
  std::mutex commitMu_;  // one commit at a time
  std::atomic<uint64_t> batchCommits_{0};
  std::thread writer_;
};

// The fake-IP records of one pool in the bucket "fakeip" or "fakeip6".
class FakeIpStore {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> cache, std::string bucketName);

  std::optional<IpAddr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const IpAddr& ip);
  std::optional<std::string> GetByIP(const IpAddr& ip);
  void PutByIP(const IpAddr& ip, std::string_view host);
  // Deletes the IP's record and the record of the host it maps to.
  void DelByIP(const IpAddr& ip);
  // Empties the bucket.
  Status FlushFakeIP();
  // Closes the whole database.
  Status Close();

  const std::string& bucketName() const { return bucketName_; }

 private:
  std::shared_ptr<CacheFile> cache_;
  std::string bucketName_;
  int bucket_;
};

// Opens cache.db in the home directory and keeps it as the process-wide
// instance (run once, by sharedCacheFile).
void initCache();
// The process-wide instance, opened on the first call from any thread.
std::shared_ptr<CacheFile> sharedCacheFile();
// Commits the pending batch of the process-wide instance when it is open;
// opens nothing. Run at exit, and by a process that ends with _exit, which
// runs no exit-time handler.
void CommitSharedCache();

}  // namespace krav::component::cachefile
