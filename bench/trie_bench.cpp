// Domain and address sets at rule-set sizes: the succinct domain set against
// a hash set of the same 500k names (lookup time and bytes per name), the
// domain trie, and one address against 100k CIDR prefixes.
#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain.hpp"
#include "component/trie/domain_set.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using krav::component::trie::DomainSet;
using krav::component::trie::DomainTrie;
using krav::component::trie::NoValue;

constexpr size_t kDomains = 500000;
constexpr size_t kQueries = 4096;

std::string RandomLabel(std::mt19937_64& rng, size_t minLen, size_t maxLen) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are included: for 3 and 12 the remainder runs from 0 to 9, so the length runs from
  // 3 to 12. The maximum must not be below the minimum.
  size_t len = minLen + rng() % (maxLen - minLen + 1);
  std::string s;
  for (size_t i = 0; i < len; ++i) s.push_back(letters[rng() % 36]);
  return s;
}

// Names shaped like rule-set entries: a few popular suffixes, some with a
// sub-domain label in front.
std::string RandomDomain(std::mt19937_64& rng) {
  static const char* tlds[] = {"com", "net", "org", "cn", "io", "co.uk", "com.cn", "de", "jp", "ru"};
  std::string d = RandomLabel(rng, 3, 12) + "." + tlds[rng() % 10];
  // About one name in three gets a further label in front.
  if (rng() % 3 == 0) d = RandomLabel(rng, 1, 8) + "." + d;
  return d;
}

// The transparent marker, together with std::equal_to<>, lets the set be searched with a string
// view. Without both, each lookup would have to build a std::string and its cost would be measured
// too.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct DomainFixture {
  std::vector<std::string> queries;  // half stored, half not
  std::unique_ptr<DomainSet> set;
  std::unordered_set<std::string, StringHash, std::equal_to<>> hash;
  DomainTrie<int> trie;
  size_t hashBytes = 0;

  DomainFixture() {
    // The fixed seed gives the same names and queries in every run, so results can be compared.
    std::mt19937_64 rng(42);
    DomainTrie<NoValue> build;
    std::vector<std::string> names;
    names.reserve(kDomains);
    while (hash.size() < kDomains) {
      std::string d = RandomDomain(rng);
      // The loop counts distinct names, so a repeated one is skipped before it reaches the tries
      // or the list. All the structures thus hold the same 500,000 names.
      if (!hash.insert(d).second) continue;
      (void)build.Insert(d);
      (void)trie.Insert(d, 1);
      // The move comes last because the inserts above still need the name.
      names.push_back(std::move(d));
    }
    trie.Optimize();
    set = build.NewDomainSet();
    for (size_t i = 0; i < kQueries; ++i) {
      // Odd positions take a stored name and even ones a freshly drawn name, which may by chance
      // be stored as well, so the share of hits can lie slightly above half.
      queries.push_back(i % 2 ? names[rng() % names.size()] : RandomDomain(rng));
    }
    // Buckets, one node per name (next pointer, cached hash, the string) with
    // the allocator's 16 bytes, and name bytes beyond the short-string buffer.
    hashBytes = hash.bucket_count() * sizeof(void*);
    for (const std::string& s : hash) {
      hashBytes += sizeof(void*) + sizeof(size_t) + sizeof(std::string) + 16;
      // Strings of up to 15 characters are taken to fit inside the string object. A name of 20
      // characters adds 20 bytes, a terminator and 16 for the allocator, 37 in all.
      if (s.size() > 15) hashBytes += s.size() + 1 + 16;
    }
  }
};

// The fixture is built on the first call and shared by the three domain benchmarks, which call
// this before their timed loops. It is not destroyed, so no teardown of the sets runs at exit.
DomainFixture& Domains() {
  static DomainFixture* f = new DomainFixture;
  return *f;
}

void BM_DomainSetHas(benchmark::State& state) {
  DomainFixture& f = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.set->Has(f.queries[i++ % kQueries]);
  }
  // Using the sum of hits after the loop keeps the compiler from dropping the lookups.
  benchmark::DoNotOptimize(hits);
  state.counters["bytes_per_domain"] = static_cast<double>(f.set->SizeBytes()) / kDomains;
}
BENCHMARK(BM_DomainSetHas);

void BM_UnorderedSetFind(benchmark::State& state) {
  DomainFixture& f = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.hash.find(std::string_view(f.queries[i++ % kQueries])) != f.hash.end();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["bytes_per_domain"] = static_cast<double>(f.hashBytes) / kDomains;
}
BENCHMARK(BM_UnorderedSetFind);

void BM_DomainTrieSearch(benchmark::State& state) {
  DomainFixture& f = Domains();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.trie.Search(f.queries[i++ % kQueries]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_DomainTrieSearch);

constexpr size_t kCidrs = 100000;

struct CidrFixture {
  krav::component::cidr::IpCidrSet set;
  std::vector<krav::IpAddr> queries;

  CidrFixture() {
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kCidrs; ++i) {
      auto v = static_cast<uint32_t>(rng());
      // The remainder runs from 0 to 16, so IPv4 prefixes are 16 to 32 bits long.
      int bits = 16 + static_cast<int>(rng() % 17);
      // Every tenth prefix is IPv6, which makes 10,000 of them beside 90,000 IPv4 ones. They share
      // their first 32 bits, and their lengths run from 48 to 128.
      if (i % 10 == 0) {
        std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
        for (size_t k = 4; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
        (void)set.AddIpCidr(krav::IpPrefix(krav::IpAddr::V6(b), 48 + static_cast<int>(rng() % 81)));
      } else {
        (void)set.AddIpCidr(krav::IpPrefix(krav::component::cidr::FromU32(v), bits));
      }
    }
    (void)set.Merge();
    // The queries are drawn after the merge and are all IPv4, so the IPv6 prefixes add to the set
    // but are not looked up.
    for (size_t i = 0; i < kQueries; ++i) queries.push_back(krav::component::cidr::FromU32(static_cast<uint32_t>(rng())));
  }
};

void BM_IpCidrSetContains(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts; the static
  // pointer keeps the set from being rebuilt each time.
  static CidrFixture* f = new CidrFixture;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f->set.IsContain(f->queries[i++ % kQueries]);
  }
  benchmark::DoNotOptimize(hits);
  // Prefixes that overlap can be joined by the merge, so this count may be lower than the number
  // of prefixes added.
  state.counters["ranges"] = static_cast<double>(f->set.RangeSet().Size());
}
BENCHMARK(BM_IpCidrSetContains);

}  // namespace
