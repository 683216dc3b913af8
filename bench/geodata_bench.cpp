// Geodata at published-file sizes: GeoSite matching of 100k names (succinct
// and MPH groups through LoadGeoSiteMatcher, cache look-up included) against
// a hash set of the exact names, at 1 and 8 threads; GeoIP matching over 10k
// prefixes against a binary search of a sorted vector; loading one list from
// a 30 MB file with each loader (time, and the peak RSS of a child process
// that does one load); MMDB look-ups against bare MMDB_lookup_sockaddr.
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/loader.hpp"
#include "component/geodata/matchers.hpp"
#include "component/geodata/mmdb_writer.hpp"
#include "testing/geodata_files.hpp"

#include <benchmark/benchmark.h>
#include <maxminddb.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace geo = krav::component::geodata;
using D = krav::testsupport::router::Domain;

// Used for the wanted list and again for each filler list, so changing it scales the file on disk
// as well as the matcher.
constexpr size_t kDomains = 100000;
// The benchmarks step through the queries modulo this count, so longer runs repeat the same set.
constexpr size_t kQueries = 4096;

std::string RandomLabel(std::mt19937_64& rng, size_t minLen, size_t maxLen) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Both ends are included: with 3 and 12 the remainder runs from 0 to 9 and the length from 3 to
  // 12.
  size_t len = minLen + rng() % (maxLen - minLen + 1);
  std::string s;
  // 36 is the number of letters and digits, leaving out the string's terminating zero.
  for (size_t i = 0; i < len; ++i) s.push_back(letters[rng() % 36]);
  return s;
}

std::string RandomDomain(std::mt19937_64& rng) {
  static const char* tlds[] = {"com", "net", "org", "cn", "io", "co.uk", "com.cn", "de", "jp", "ru"};
  return RandomLabel(rng, 3, 12) + "." + tlds[rng() % 10];
}

// Shared data for the site and load benchmarks. It makes a temporary home directory, points the
// library at it and writes GeoSite.dat there, so later loads by list name find this file.
struct Fixture {
  std::string home;
  std::vector<std::string> names;
  std::vector<std::string> queries;  // half listed (some as subdomains), half not
  std::unordered_set<std::string> exact;

  Fixture() {
    // mkdtemp writes the chosen name into its argument, which is why the template is a writable
    // string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "krav-geo-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    krav::homePaths().SetHomeDir(home);
    // A fixed seed gives the same names and queries in each run, so figures can be compared.
    std::mt19937_64 rng(7);
    std::vector<krav::testsupport::SiteRecord> records;
    for (size_t i = 0; i < kDomains; ++i) {
      names.push_back(RandomDomain(rng));
      // Odd entries match the exact name alone; even ones also match subdomains.
      records.push_back({i % 2 ? D::Full : D::RootDomain, names.back(), {}});
      exact.insert(names.back());
    }
    // The wanted list last, behind 30 MB of other lists, for the load figures.
    std::vector<std::pair<std::string, std::vector<krav::testsupport::SiteRecord>>> lists;
    for (int l = 0; l < 12; ++l) {
      std::vector<krav::testsupport::SiteRecord> filler;
      for (size_t i = 0; i < kDomains; ++i) filler.push_back({D::Full, RandomDomain(rng), {}});
      lists.push_back({"filler" + std::to_string(l), std::move(filler)});
    }
    lists.push_back({"big", records});
    krav::testsupport::WriteBytes(home + "/GeoSite.dat", krav::testsupport::GeoSiteBytes(lists));
    for (size_t i = 0; i < kQueries; ++i) {
      const std::string& n = names[rng() % names.size()];
      queries.push_back(i % 2 ? RandomDomain(rng) : (i % 4 ? n : "www." + n));
    }
  }
  ~Fixture() { std::filesystem::remove_all(home); }
};

// Built on first use. Initialisation of a local static is thread-safe, so the threads of one
// benchmark share a single fixture.
Fixture& F() {
  static Fixture f;
  return f;
}

void SiteMatch(benchmark::State& state, const char* kind) {
  auto& f = F();
  // One thread selects the matcher, drops what an earlier benchmark cached and loads the list
  // again. The others can't start timing early, because the library holds all threads at a barrier
  // when the loop begins.
  if (state.thread_index() == 0) {
    geo::SetSiteMatcher(kind);
    geo::ClearGeoSiteCache();
    (void)geo::LoadGeoSiteMatcher("big");
  }
  // Each thread starts 97 queries after the one before, so they don't walk the same names in step.
  size_t i = state.thread_index() * 97, hits = 0;
  for (auto _ : state) {
    auto m = geo::LoadGeoSiteMatcher("big");
    hits += (*m)->ApplyDomain(f.queries[i++ % kQueries]);
  }
  benchmark::DoNotOptimize(hits);
}
void BM_GeoSiteSuccinct(benchmark::State& s) { SiteMatch(s, "succinct"); }
void BM_GeoSiteMph(benchmark::State& s) { SiteMatch(s, "mph"); }
void BM_GeoSiteExactHashSet(benchmark::State& state) {
  auto& f = F();
  size_t i = state.thread_index() * 97, hits = 0;
  for (auto _ : state) hits += f.exact.count(f.queries[i++ % kQueries]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_GeoSiteSuccinct)->Threads(1)->Threads(8);
BENCHMARK(BM_GeoSiteMph)->Threads(1)->Threads(8);
BENCHMARK(BM_GeoSiteExactHashSet)->Threads(1)->Threads(8);

// 10k IPv4 prefixes.
struct IPFixture {
  geo::IPMatcherPtr matcher;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // sorted [first, last]
  std::vector<krav::IpAddr> queries;
  IPFixture() {
    std::mt19937_64 rng(9);
    geo::CIDRList cidrs;
    for (int i = 0; i < 10000; ++i) {
      // Clearing the low byte gives the first address of a /24 network.
      const uint32_t a = static_cast<uint32_t>(rng()) & 0xffffff00u;
      geo::router::CIDR c;
      uint8_t b[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), 0};
      // The length is given because the address is raw bytes, and the last one is zero.
      c.set_ip(std::string(reinterpret_cast<char*>(b), 4));
      c.set_prefix(24);
      cidrs.push_back(c);
      ranges.push_back({a, a | 0xff});
    }
    // Needed by the binary search in BM_GeoIPSortedVector.
    std::sort(ranges.begin(), ranges.end());
    matcher = *geo::NewGeoIPMatcher(cidrs);
    for (size_t i = 0; i < kQueries; ++i) {
      // Odd queries lie inside a listed network, at offset 7, and must hit; even ones are random
      // addresses, most of which may miss.
      const uint32_t a = i % 2 ? ranges[rng() % ranges.size()].first + 7 : static_cast<uint32_t>(rng());
      queries.push_back(krav::IpAddr::V4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)));
    }
  }
};
IPFixture& IPF() {
  static IPFixture f;
  return f;
}
void BM_GeoIPMatch(benchmark::State& state) {
  auto& f = IPF();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += f.matcher->Match(f.queries[i++ % kQueries]);
  benchmark::DoNotOptimize(hits);
}
void BM_GeoIPSortedVector(benchmark::State& state) {
  auto& f = IPF();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const uint8_t* b = f.queries[i++ % kQueries].data();
    const uint32_t a = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    auto it = std::upper_bound(f.ranges.begin(), f.ranges.end(), std::make_pair(a, 0xffffffffu));
    hits += it != f.ranges.begin() && std::prev(it)->second >= a;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_GeoIPMatch);
BENCHMARK(BM_GeoIPSortedVector);

// Peak RSS (kB) of a child process that does one load with the loader.
long ChildPeakRss(const char* loader) {
  // The child must leave through _exit: a normal exit would run static destructors, and the
  // fixture's would delete the home directory the parent is still using.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = geo::GetGeoDataLoader(loader);
    auto d = (*l)->LoadGeoSite("big");
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    ::_exit(d.ok() ? static_cast<int>(std::min<long>(ru.ru_maxrss / 1024, 255)) : 0);  // in MB
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status has eight bits, so the child reports MB capped at 255. A failed load shows as 0
  // and a child that was killed as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Load(benchmark::State& state, const char* loader) {
  // Creates the file and sets the home directory first; the size query, the forked child and the
  // timed loads all depend on it.
  F();
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(F().home + "/GeoSite.dat")) / 1e6;
  state.counters["child_peak_rss_MB"] = static_cast<double>(ChildPeakRss(loader));
  for (auto _ : state) {
    auto l = geo::GetGeoDataLoader(loader);
    auto d = (*l)->LoadGeoSite("big");
    benchmark::DoNotOptimize(d);
  }
}
void BM_LoadStandard(benchmark::State& s) { Load(s, "standard"); }
void BM_LoadMemConservative(benchmark::State& s) { Load(s, "memconservative"); }
BENCHMARK(BM_LoadStandard)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMemConservative)->Unit(benchmark::kMillisecond)->Iterations(3);

// One country database with 10k networks.
struct MMDBFixture {
  std::string file;
  // Opened on the same file as the library's reader, so both look-up benchmarks search identical
  // data.
  MMDB_s raw{};
  std::vector<krav::IpAddr> queries;
  MMDBFixture() {
    auto& f = F();
    file = f.home + "/Country.mmdb";
    using krav::component::geodata::testing::MMDBValue;
    krav::component::geodata::testing::MMDBWriter w("GeoLite2-Country");
    // Reuses the networks and queries of the GeoIP benchmark, so half the look-ups are sure to
    // find an entry.
    auto& ipf = IPF();
    for (size_t i = 0; i < ipf.ranges.size(); ++i) {
      const uint32_t a = ipf.ranges[i].first;
      auto p = krav::IpPrefix(krav::IpAddr::V4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), 0), 24);
      w.Insert(p, MMDBValue(MMDBValue::Map{{"country", MMDBValue(MMDBValue::Map{{"iso_code", i % 2 ? "CN" : "US"}})}}));
    }
    w.WriteFile(file);
    MMDB_open(file.c_str(), MMDB_MODE_MMAP, &raw);
    queries = ipf.queries;
    // Comes after the file is complete and before BM_MMDBLookupCode asks for the reader.
    geo::ReloadIP();
  }
};
MMDBFixture& MF() {
  static MMDBFixture f;
  return f;
}
void BM_MMDBLookupCode(benchmark::State& state) {
  auto& f = MF();
  // Fetched once outside the loop, so the timing covers the look-up alone, unlike SiteMatch, which
  // fetches its matcher on each pass.
  auto reader = geo::IPInstance();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    const auto& a = f.queries[i++ % kQueries];
    n += reader->LookupCode({a.data(), a.size()}).size();
  }
  benchmark::DoNotOptimize(n);
}
void BM_MMDBBareLookup(benchmark::State& state) {
  auto& f = MF();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    const auto& a = f.queries[i++ % kQueries];
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address bytes are already in network order, as sin_addr wants them, so they are copied
    // without swapping.
    std::memcpy(&sa.sin_addr, a.data(), 4);
    int err = 0;
    auto r = MMDB_lookup_sockaddr(&f.raw, reinterpret_cast<sockaddr*>(&sa), &err);
    n += r.found_entry;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_MMDBLookupCode);
BENCHMARK(BM_MMDBBareLookup);

}  // namespace
