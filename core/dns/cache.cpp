/*
 * Keeps packed DNS replies with their expiry and converts between messages and bytes at the edges.
 * putMsgToCache works out a lifetime, strips the OPT record and stores the packed reply;
 * getMsgFromCache looks it up under the same q.String() key and unpacks it. In the ARC, lookups
 * and stores that find their key, and stores of new keys, go through req, which moves entries
 * among four lists. The map owns the entries, the lists hold plain pointers to them, and one mutex
 * guards both.
 */
#include "dns/cache.hpp"

#include "common/log/log.hpp"

#include <algorithm>
#include <optional>

namespace krav::dns {

namespace {

// Rounds down, so the ARC hands back an expiry up to a second earlier than it was given: 10.9 s is
// kept as 10.
int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime FromUnix(int64_t s) { return WallTime(std::chrono::seconds(s)); }

}  // namespace

LRUCache::LRUCache(int64_t maxSize, NowFunc now)
    : lru_(lru::WithSize(maxSize), lru::WithStale(true),
           lru::WithClock(now ? std::move(now) : NowFunc([] { return WallClock::now(); }))) {}

std::tuple<CachedMsg, WallTime, bool> LRUCache::GetWithExpire(const std::string& key) {
  return lru_.GetWithExpire(key);
}

void LRUCache::SetWithExpire(const std::string& key, CachedMsg value, WallTime expires) {
  lru_.SetWithExpire(key, std::move(value), expires);
}

ARC::ARC(int capacity) : c_(capacity) { Clear(); }

void ARC::Clear() {
  std::lock_guard l(mutex_);
  p_ = 0;
  t1_.clear();
  b1_.clear();
  t2_.clear();
  b2_.clear();
  cache_.clear();
}

std::list<ARC::entry*>& ARC::list(ListId id) {
  switch (id) {
    case ListId::T1: return t1_;
    case ListId::B1: return b1_;
    case ListId::T2: return t2_;
    default: return b2_;
  }
}

void ARC::moveToFront(entry* e, ListId to) {
  // The iterator el belongs to the list named by ll, so the two change together; a new entry with
  // None has no place to be erased from.
  if (e->ll != ListId::None) list(e->ll).erase(e->el);
  auto& l = list(to);
  l.push_front(e);
  e->ll = to;
  e->el = l.begin();
}

void ARC::delLRU(ListId id) {
  auto& l = list(id);
  if (l.empty()) return;
  entry* e = l.back();
  l.pop_back();
  cache_.erase(e->key);  // frees e
}

// Turns one held entry into a ghost, if there is one. t1 gives way when it is above its target, or
// exactly at it while e comes from b2: with p_ at 1 and two entries on t1, the older goes. It
// reads e->ll, so req must call it before moving e.
void ARC::replace(entry* e) {
  auto demote = [this](ListId from, ListId to) {
    entry* last = list(from).back();
    last->value.reset();
    last->ghost = true;
    moveToFront(last, to);
  };
  int t1 = int(t1_.size());
  if (!t1_.empty() && (t1 > p_ || (e->ll == ListId::B2 && t1 == p_))) {
    demote(ListId::T1, ListId::B1);
  } else if (!t2_.empty()) {
    demote(ListId::T2, ListId::B2);
  } else if (!t1_.empty()) {
    // Nothing on t2 to demote: t1's oldest goes instead, so that the cache
    // keeps its bound.
    demote(ListId::T1, ListId::B1);
  }
}

void ARC::req(entry* e) {
  switch (e->ll) {
    case ListId::T1:
    case ListId::T2:
      moveToFront(e, ListId::T2);
      return;
    case ListId::B1: {
      // e is on b1_, so the division is by at least 1. With 2 ghosts on b1_ and 6 on b2_, p_ grows
      // by 3, up to c_.
      int d = b1_.size() >= b2_.size() ? 1 : int(b2_.size() / b1_.size());
      p_ = std::min(p_ + d, c_);
      replace(e);
      moveToFront(e, ListId::T2);
      return;
    }
    case ListId::B2: {
      int d = b2_.size() >= b1_.size() ? 1 : int(b1_.size() / b2_.size());
      p_ = std::max(p_ - d, 0);
      replace(e);
      moveToFront(e, ListId::T2);
      return;
    }
    case ListId::None:
      break;
  }
  // A new key. Together t1 and b1 hold at most c_ keys, and all four lists at most twice that, so
  // room is made before e goes in.
  size_t t1b1 = t1_.size() + b1_.size();
  size_t total = t1b1 + t2_.size() + b2_.size();
  if (t1b1 == size_t(c_)) {
    if (t1_.size() < size_t(c_)) {
      delLRU(ListId::B1);
      replace(e);
    } else {
      // t1 alone fills the limit, so b1 is empty and the oldest entry goes for good, leaving no
      // ghost.
      delLRU(ListId::T1);
    }
  } else if (t1b1 < size_t(c_) && total >= size_t(c_)) {
    if (total == 2 * size_t(c_)) delLRU(ListId::B2);
    replace(e);
  }
  moveToFront(e, ListId::T1);
}

ARC::entry* ARC::get(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  entry* e = it->second.get();
  // A lookup counts as a use and moves the entry, which is why readers take the lock too.
  req(e);
  return e->ghost ? nullptr : e;
}

std::tuple<CachedMsg, WallTime, bool> ARC::GetWithExpire(const std::string& key) {
  std::lock_guard l(mutex_);
  entry* e = get(key);
  if (!e) return {nullptr, WallTime{}, false};
  return {e->value, FromUnix(e->expires), true};
}

void ARC::SetWithExpire(const std::string& key, CachedMsg value, WallTime expires) {
  std::lock_guard l(mutex_);
  if (auto it = cache_.find(key); it != cache_.end()) {
    entry* e = it->second.get();
    // The value goes in and the ghost mark comes off before req, which puts the key on t2
    // whichever list it was on.
    e->value = std::move(value);
    e->ghost = false;
    e->expires = UnixSeconds(expires);
    req(e);
    return;
  }
  auto fresh = std::make_unique<entry>();
  fresh->key = key;
  fresh->value = std::move(value);
  fresh->expires = UnixSeconds(expires);
  entry* e = fresh.get();
  req(e);
  // The lists point at the entry itself, which stays put when its owner moves into the map.
  cache_.emplace(key, std::move(fresh));
}

ARC::ListId ARC::Where(const std::string& key) const {
  std::lock_guard l(mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? ListId::None : it->second->ll;
}

bool ARC::IsGhost(const std::string& key) const {
  std::lock_guard l(mutex_);
  auto it = cache_.find(key);
  return it != cache_.end() && it->second->ghost && !it->second->value;
}

int ARC::P() const {
  std::lock_guard l(mutex_);
  return p_;
}

size_t ARC::Len(ListId id) const {
  std::lock_guard l(mutex_);
  switch (id) {
    case ListId::T1: return t1_.size();
    case ListId::B1: return b1_.size();
    case ListId::T2: return t2_.size();
    case ListId::B2: return b2_.size();
    default: return cache_.size();
  }
}

CachePtr newCache(const std::string& algorithm, int maxSize, NowFunc now) {
  int size = maxSize == 0 ? 4096 : maxSize;
  if (algorithm == "arc") return std::make_shared<ARC>(size);
  return std::make_shared<LRUCache>(size, std::move(now));
}

void putMsgToCache(dnsCache& c, const Question& q, const Msg& reply, const NowFunc& now) {
  if (q.Qtype == TypeTXT && q.Name.rfind("_acme-challenge.", 0) == 0) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.Name);
    return;
  }
  uint32_t ttl = 0;
  if (reply.Rcode() == RcodeServerFailure) {
    ttl = 5;
  } else {
    // Marks the first record, since a minimum taken from the starting 0 would stay 0. TTLs of 300,
    // 60 and 120 give 60.
    bool any = false;
    for (auto s : {Section::Answer, Section::Authority, Section::Additional}) {
      for (size_t i = 0, n = reply.Count(s); i < n; ++i) {
        uint32_t t = reply.RecordTTL(s, i);
        ttl = any ? std::min(ttl, t) : t;
        any = true;
      }
    }
  }
  if (ttl == 0) return;
  // Stored without its OPT record; a reply without one is packed as it is.
  std::optional<Msg> copy;
  if (reply.HasEDNS()) {
    copy.emplace(reply);
    copy->ClearEDNS();
  }
  auto wire = (copy ? *copy : reply).Pack();
  if (!wire.ok()) return;
  WallTime t = now ? now() : WallClock::now();
  c.SetWithExpire(q.String(), std::make_shared<const std::vector<uint8_t>>(std::move(*wire)),
                  t + std::chrono::seconds(ttl));
}

namespace {

// What a miss gives: a message holding no packet (a moved-from one, which a
// copy keeps), so a miss allocates nothing.
const Msg& hollowMsg() {
  static const Msg* hollow = [] {
    auto* m = new Msg;
    Msg taken(std::move(*m));
    return m;
  }();
  return *hollow;
}

}  // namespace

std::tuple<Msg, WallTime, bool> getMsgFromCache(dnsCache& c, const Question& q) {
  auto [value, expires, found] = c.GetWithExpire(q.String());
  if (!found || !value) return {hollowMsg(), WallTime{}, false};
  auto msg = Msg::Unpack(*value);
  // Bytes that do not unpack count as a miss.
  if (!msg.ok()) return {hollowMsg(), WallTime{}, false};
  return {std::move(*msg), expires, true};
}

}  // namespace krav::dns
