// The answer cache of a resolver: replies by question, with an expiry in
// whole seconds of wall time. Expired entries stay (the resolver serves
// them once more with TTL 1 while it refreshes them); entries leave only by
// eviction or Clear. Two kinds: LRU with stale serving (the default) and an
// adaptive replacement cache ("arc").
#pragma once

#include "common/lru/lru.hpp"
#include "dns/msg.hpp"

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace krav::dns {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using NowFunc = std::function<WallTime()>;

// A stored reply, packed: a fraction of the parsed message's memory, and
// unpacking it costs no more than copying the parsed one. Never changed;
// every reader gets a message of its own.
using CachedMsg = std::shared_ptr<const std::vector<uint8_t>>;

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  // The reply and its expiry, also after the expiry.
  virtual std::tuple<CachedMsg, WallTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, CachedMsg value, WallTime expires) = 0;
};
using CachePtr = std::shared_ptr<dnsCache>;

class LRUCache final : public dnsCache {
 public:
  LRUCache(int64_t maxSize, NowFunc now);
  void Clear() override { lru_.Clear(); }
  std::tuple<CachedMsg, WallTime, bool> GetWithExpire(const std::string& key) override;
  void SetWithExpire(const std::string& key, CachedMsg value, WallTime expires) override;

 private:
  lru::LruCache<std::string, CachedMsg> lru_;
};

// The adaptive replacement cache: t1 holds entries seen once, t2 entries
// seen at least twice; b1 and b2 hold ghosts (keys whose values were
// dropped) recently demoted from t1 and t2. p is the target size of t1.
class ARC final : public dnsCache {
 public:
  enum class ListId { None, T1, B1, T2, B2 };

  explicit ARC(int capacity);
  void Clear() override;
  std::tuple<CachedMsg, WallTime, bool> GetWithExpire(const std::string& key) override;
  void SetWithExpire(const std::string& key, CachedMsg value, WallTime expires) override;

  // For tests: where a key is (None when it is not in the map), whether it
  // is a ghost, the target size and the list lengths.
  ListId Where(const std::string& key) const;
  bool IsGhost(const std::string& key) const;
  int P() const;
  size_t Len(ListId list) const;

 private:
  struct entry {
    std::string key;
    CachedMsg value;
    ListId ll = ListId::None;
    std::list<entry*>::iterator el;
    bool ghost = false;
    int64_t expires = 0;
  };
  std::list<entry*>& list(ListId id);
  void moveToFront(entry* e, ListId to);
  void req(entry* e);
  void replace(entry* e);
  void delLRU(ListId id);
  entry* get(const std::string& key);

  int p_ = 0;
  const int c_;
  std::list<entry*> t1_, b1_, t2_, b2_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<entry>> cache_;
};

// The cache a resolver configuration asks for: size 4096 when maxSize is 0;
// "arc" (exactly) gives an ARC, anything else the LRU cache.
CachePtr newCache(const std::string& algorithm, int maxSize, NowFunc now);

// Stores a copy of reply under the question (not ACME TXT questions; no
// OPT record; TTL 5 s for SERVFAIL, else the lowest record TTL; TTL 0 or
// no records store nothing).
void putMsgToCache(dnsCache& c, const Question& q, const Msg& reply, const NowFunc& now);
// A private copy of the stored reply, its expiry and whether one was found
// (without one, the message holds nothing and must not be used).
std::tuple<Msg, WallTime, bool> getMsgFromCache(dnsCache& c, const Question& q);

}  // namespace krav::dns
