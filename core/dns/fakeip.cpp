/*
 * Hands out fake addresses from a range and keeps the mapping in both directions in a store.
 * Pool::Lookup returns a name's existing address or lets get() advance offset_ to the next one,
 * and once the range is used up it starts again at first_ and takes addresses from their former
 * names. New computes the bounds, picks the store and restores a saved position before the pool is
 * shared. After that mux_ guards the position and the store.
 */
#include "dns/fakeip.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <cctype>

namespace krav::dns::fakeip {

namespace {

// ip + delta within its family; the unset address on overflow.
IpAddr step(const IpAddr& ip, int delta) {
  if (!ip.IsValid()) return {};
  const size_t n = ip.size();
  std::array<uint8_t, 16> b{};
  std::copy(ip.data(), ip.data() + n, b.begin());
  if (delta >= 0) {
    // Adds from the last byte upwards: 255 + 1 leaves 0 in the byte and carries 1 into the one
    // before it.
    int carry = delta;
    for (size_t i = n; i-- > 0 && carry;) {
      int v = b[i] + carry;
      b[i] = uint8_t(v & 0xff);
      carry = v >> 8;
    }
    if (carry) return {};
  } else {
    // Subtracts the same way: 0 - 1 becomes 255 and borrows 1 from the byte before.
    int borrow = -delta;
    for (size_t i = n; i-- > 0 && borrow;) {
      int v = int(b[i]) - borrow;
      borrow = 0;
      while (v < 0) {
        v += 256;
        ++borrow;
      }
      b[i] = uint8_t(v);
    }
    if (borrow) return {};
  }
  return IpAddr::FromBytes(b.data(), n);
}

// The range's last address: every host bit set.
IpAddr lastOf(const IpPrefix& p) {
  const IpAddr& a = p.Masked().Addr();
  const size_t n = a.size();
  std::array<uint8_t, 16> b{};
  std::copy(a.data(), a.data() + n, b.begin());
  // For an IPv4 /29, bits 29 to 31 are set, which is 4 + 2 + 1 = 7 in the last byte.
  for (size_t bit = size_t(p.Bits()); bit < n * 8; ++bit) b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  return IpAddr::FromBytes(b.data(), n);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Trailing dots and case are ignored, so a fully qualified or upper-case spelling of a state key
// is caught as well.
bool IsStateKey(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string l = lower(name);
  return l == kOffsetKey || l == kCycleKey;
}

MemoryStore::MemoryStore(int size) : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}

void MemoryStore::CloneTo(Store& other) {
  // Copies only between two memory stores; with another kind of target nothing happens.
  auto* m = dynamic_cast<MemoryStore*>(&other);
  if (!m) return;
  cacheIP_.CloneTo(m->cacheIP_);
  cacheHost_.CloneTo(m->cacheHost_);
}

void MemoryStore::DelByIP(const IpAddr& ip) {
  // The name has to be read before the reverse entry is deleted, as it is the key of the forward
  // one.
  auto [host, ok] = cacheHost_.Get(ip);
  if (ok) cacheIP_.Delete(host);
  cacheHost_.Delete(ip);
}

bool MemoryStore::Exist(const IpAddr& ip) { return cacheHost_.Exist(ip); }

Status MemoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  return {};
}

std::optional<IpAddr> MemoryStore::GetByHost(std::string_view host) {
  auto [ip, ok] = cacheIP_.Get(std::string(host));
  if (!ok) return std::nullopt;
  (void)cacheHost_.Get(ip);  // renews the reverse entry too
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const IpAddr& ip) {
  auto [host, ok] = cacheHost_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cacheIP_.Get(host);
  return host;
}

void MemoryStore::PutByHost(std::string_view host, const IpAddr& ip) { cacheIP_.Set(std::string(host), ip); }
void MemoryStore::PutByIP(const IpAddr& ip, std::string_view host) { cacheHost_.Set(ip, std::string(host)); }

Result<PoolPtr> New(Options options) {
  const IpPrefix& ipnet = options.IPNet;
  static const Error invalid = errorf("ipnet don't have valid ip");
  if (!ipnet.IsValid()) return invalid;
  auto pool = std::shared_ptr<Pool>(new Pool());
  const IpAddr network = ipnet.Masked().Addr();
  // In a /29 the gateway is network + 1, first_ is network + 4 and last_ is network + 7, so 4, 5
  // and 6 can be handed out. In a /30, first_ would lie beyond last_ at network + 3, and the range
  // is refused.
  pool->gateway_ = step(network, 1);
  pool->first_ = step(pool->gateway_, 3);
  pool->last_ = lastOf(ipnet);
  if (!pool->first_.IsValid() || !(pool->first_ < pool->last_)) return invalid;
  // One before first_, because get() steps forward before it hands out an address.
  pool->offset_ = step(pool->first_, -1);
  pool->ipnet_ = ipnet;
  if (options.Persistence) {
    auto file = options.CacheFile ? options.CacheFile : component::cachefile::sharedCacheFile();
    std::string bucket(network.Is4() ? component::cachefile::kBucketFakeip : component::cachefile::kBucketFakeip6);
    pool->store_ = std::make_unique<CachefileStore>(file, component::cachefile::FakeIpStore(file, bucket));
    pool->persistent_ = true;
  } else {
    pool->store_ = std::make_unique<MemoryStore>(options.Size);
  }
  // Must come last: it reads the store and compares against ipnet_ and first_.
  pool->restoreState();
  return pool;
}

IpAddr Pool::Lookup(std::string_view host) {
  std::lock_guard lock(mux_);
  std::string name = lower(host);
  if (auto ip = store_->GetByHost(name)) return *ip;
  IpAddr ip = get(name);
  // get() has stored only the way from address to name; this adds the other direction.
  store_->PutByHost(name, ip);
  return ip;
}

// Needs mux_ held. last_ is the broadcast address and is never given out: in a /29 the offsets run
// 4, 5, 6 and then 4 again. cycle_ then stays set until a flush.
IpAddr Pool::get(std::string_view host) {
  offset_ = step(offset_, 1);
  if (!offset_.IsValid() || !(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // Drops the former owner first, otherwise its name would still lead to an address that now
  // belongs to host.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const IpAddr& ip) {
  std::lock_guard lock(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const IpAddr& ip) {
  std::lock_guard lock(mux_);
  return store_->Exist(ip);
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(mux_);
  return FlushFakeIPLocked();
}

void Pool::StoreState() {
  std::lock_guard lock(mux_);
  if (!persistent_) return;
  store_->PutByHost(kOffsetKey, offset_);
  // Only the presence of this entry counts on restore; its value isn't used.
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
  store_->Commit();
}

void Pool::CloneTo(Pool& other) {
  // Locking the same mutex twice would be undefined behaviour; for two different pools scoped_lock
  // takes both without deadlock.
  if (&other == this) return;
  std::scoped_lock lock(mux_, other.mux_);
  store_->CloneTo(*other.store_);
}

void Pool::restoreState() {
  if (!persistent_) return;
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    // A saved position outside the range means that the range has changed, so the old mappings are
    // dropped.
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
    } else {
      (void)FlushFakeIPLocked();
    }
    return;
  }
  // Addresses were handed out but no position was saved, so it is unknown where to go on; the pool
  // starts empty.
  if (store_->Exist(first_)) (void)FlushFakeIPLocked();
}

Status Pool::FlushFakeIPLocked() {
  auto st = store_->FlushFakeIP();
  // The position goes back only when the store was really emptied, so after a failure it still
  // fits the mappings left there.
  if (st.ok()) {
    cycle_ = false;
    offset_ = step(first_, -1);
  }
  return st;
}

bool Skipper::ShouldSkipped(std::string_view domain) const {
  // When there are rules, Host and Mode are ignored. The first matching rule decides, and a name
  // that no rule matches gets a fake address.
  if (!Rules.empty()) {
    Metadata metadata;
    metadata.Host = std::string(domain);
    RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      if (rule->Match(metadata, helper).first) return rule->Adapter() == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& m : Host) {
    if (m->MatchDomain(domain)) {
      matched = true;
      break;
    }
  }
  // In white-list mode the matched names are the ones that get fake addresses, so an empty Host
  // list skips every name; otherwise the matched names are skipped.
  return Mode == FilterMode::WhiteList ? !matched : matched;
}

}  // namespace krav::dns::fakeip
