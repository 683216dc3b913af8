// The fake-IP pool: one address of a reserved range per name, handed out in
// rising order and taken back from its former name once the range wrapped.
// The two mappings live in memory (bounded LRU caches) or in the cache
// file, where the pool's position survives restarts too. The skipper says
// which names keep their real addresses.
#pragma once

#include "common/constant.hpp"
#include "common/lru/lru.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/rule.hpp"
#include "component/cachefile/cachefile.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::dns::fakeip {

// The name entries that keep the pool's position in the cache file.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";
// Whether a query name would collide with the pool's state entries.
bool IsStateKey(std::string_view name);

struct IpHash {
  size_t operator()(const IpAddr& ip) const noexcept { return ip.Hash(); }
};

class Store {
 public:
  virtual ~Store() = default;
  virtual void CloneTo(Store& other) = 0;
  virtual void DelByIP(const IpAddr& ip) = 0;
  virtual bool Exist(const IpAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual std::optional<IpAddr> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const IpAddr& ip) = 0;
  virtual void PutByHost(std::string_view host, const IpAddr& ip) = 0;
  virtual void PutByIP(const IpAddr& ip, std::string_view host) = 0;
  // Makes what was put so far durable (a no-op in memory).
  virtual void Commit() {}
};

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(int size);
  void CloneTo(Store& other) override;
  void DelByIP(const IpAddr& ip) override;
  bool Exist(const IpAddr& ip) override;
  Status FlushFakeIP() override;
  std::optional<IpAddr> GetByHost(std::string_view host) override;
  std::optional<std::string> GetByIP(const IpAddr& ip) override;
  void PutByHost(std::string_view host, const IpAddr& ip) override;
  void PutByIP(const IpAddr& ip, std::string_view host) override;

 private:
  lru::LruCache<std::string, IpAddr> cacheIP_;
  lru::LruCache<IpAddr, std::string, IpHash> cacheHost_;
};

class CachefileStore final : public Store {
 public:
  CachefileStore(std::shared_ptr<component::cachefile::CacheFile> file, component::cachefile::FakeIpStore cache)
      : file_(std::move(file)), cache_(std::move(cache)) {}
  void CloneTo(Store&) override {}
  void DelByIP(const IpAddr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const IpAddr& ip) override { return cache_.GetByIP(ip).has_value(); }
  Status FlushFakeIP() override { return cache_.FlushFakeIP(); }
  std::optional<IpAddr> GetByHost(std::string_view host) override { return cache_.GetByHost(host); }
  std::optional<std::string> GetByIP(const IpAddr& ip) override { return cache_.GetByIP(ip); }
  void PutByHost(std::string_view host, const IpAddr& ip) override { cache_.PutByHost(host, ip); }
  void PutByIP(const IpAddr& ip, std::string_view host) override { cache_.PutByIP(ip, host); }
  // The file's writes wait in a batch that the process end would lose.
  void Commit() override {
    if (file_) file_->FlushBatch();
  }

 private:
  std::shared_ptr<component::cachefile::CacheFile> file_;
  component::cachefile::FakeIpStore cache_;
};

struct Options {
  IpPrefix IPNet;
  int Size = 1000;
  // Keep the mappings and the position in the cache file.
  bool Persistence = false;
  // The cache file of a persistent pool; the process-wide one when empty.
  std::shared_ptr<component::cachefile::CacheFile> CacheFile;
};

class Pool {
 public:
  // The next address for host (lower-cased), the one it has when it has
  // one.
  IpAddr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const IpAddr& ip);
  bool Exist(const IpAddr& ip);
  Status FlushFakeIP();
  // Saves the position (cache-file store only).
  void StoreState();
  // Copies the mappings into other's store (memory stores only).
  void CloneTo(Pool& other);

  const IpPrefix& IPNet() const noexcept { return ipnet_; }
  const IpAddr& Gateway() const noexcept { return gateway_; }
  const IpAddr& Broadcast() const noexcept { return last_; }
  const IpAddr& First() const noexcept { return first_; }

 private:
  friend Result<std::shared_ptr<Pool>> New(Options options);
  IpAddr get(std::string_view host);
  void restoreState();
  Status FlushFakeIPLocked();

  IpAddr gateway_;
  IpAddr first_;
  IpAddr last_;
  IpAddr offset_;
  bool cycle_ = false;
  std::mutex mux_;
  IpPrefix ipnet_;
  std::unique_ptr<Store> store_;
  bool persistent_ = false;
};
using PoolPtr = std::shared_ptr<Pool>;

// "ipnet don't have valid ip" when the range has no address to hand out
// (an IPv4 range needs at least a /29).
Result<PoolPtr> New(Options options);

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// Which names are answered with their real addresses.
struct Skipper {
  std::vector<RulePtr> Rules;
  std::vector<DomainMatcherPtr> Host;
  FilterMode Mode = FilterMode::BlackList;

  bool ShouldSkipped(std::string_view domain) const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace krav::dns::fakeip
