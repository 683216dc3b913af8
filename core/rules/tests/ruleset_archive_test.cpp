/*
 * Checks reading rule files out of a 7z bundle, the hit and miss counts of a rule wrapper, and the
 * text form of an atomic time. The bundle tests write a real archive into a temporary home
 * directory and then open entries from it by path, so the home must exist before the archive is
 * written or looked up. The wrapper tests go through Match alone and read the counters afterwards,
 * first on one thread and then with several at once.
 */
#include "rules/provider/bundle.hpp"
#include "rules/provider/wrapper.hpp"

#include "rules/tests/rule_test_util.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace krav::rules::provider {
namespace {

using testing::ParseLine;
using testing::TempHome;

// Writes a 7z archive with the given entries and modification time.
void Write7z(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
             std::time_t mtime) {
  // The ASSERT macros return from the function they stand in, so this helper returns void, and a
  // failure here ends the helper but not the calling test.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size has to be known before the header is written, since the data that follows is held
    // to it.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, mtime, 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  // The 7z format puts its directory at the end of the file, so the archive is complete only after
  // a successful close.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

TEST(RuleSetArchive, OpensAnEntryWithItsTime) {
  TempHome home(false);
  // The file name differs in case from the BundleMRS.7z used below, and both must be found. The
  // wanted entry comes second, so opening it has to pass over geo/a.mrs.
  Write7z(home.Dir() + "/bundlemrs.7Z", {{"geo/a.mrs", "first"}, {"geo/b.mrs", std::string(100000, 'x')}}, 1700000000);
  auto open = MakeBundleFile("geo/b.mrs");
  ASSERT_TRUE(open);
  for (int round = 0; round < 2; ++round) {  // each call opens the archive anew
    auto f = open();
    ASSERT_TRUE(f.ok()) << f.error();
    auto data = (*f)->ReadAll();
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(*data, std::string(100000, 'x'));
    auto t = (*f)->ModTime();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1700000000);
  }
  auto direct = Open("geo/a.mrs");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ((*direct)->ReadAll().value(), "first");
  // Closing a second time must succeed as well.
  EXPECT_TRUE((*direct)->Close().ok());
  EXPECT_TRUE((*direct)->Close().ok());
}

TEST(RuleSetArchive, Failures) {
  EXPECT_FALSE(MakeBundleFile(""));  // no path: the archive is never used
  TempHome home(false);
  auto missing = Open("a.mrs");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 looks only at the start, so this tests for a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(missing.error().Message().rfind("open bundle file error: ", 0), 0u) << missing.error();

  Write7z(home.Dir() + "/BundleMRS.7z", {{"a.mrs", "x"}}, 1700000000);
  // Here the archive itself opens and only the entry is missing, which has an error prefix of its
  // own.
  auto absent = Open("b.mrs");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message().rfind("open path in bundle file error: ", 0), 0u) << absent.error();

  // Opening with "wb" empties the good archive, so the same path now holds plain text and fails
  // like a missing bundle.
  std::FILE* f = std::fopen((home.Dir() + "/BundleMRS.7z").c_str(), "wb");
  std::fputs("not an archive", f);
  std::fclose(f);
  auto broken = Open("a.mrs");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("open bundle file error: ", 0), 0u) << broken.error();
}

TEST(RuleWrapper, CountsHitsAndMissesUnlessDisabled) {
  auto w = NewRuleWrapper(ParseLine("DOMAIN,ab.cd,PROXY").value());
  EXPECT_EQ(w->Adapter(), "PROXY");
  EXPECT_EQ(w->Payload(), "ab.cd");
  EXPECT_EQ(w->RuleType(), ::krav::RuleType::Domain);
  EXPECT_EQ(w->HitAt(), std::chrono::system_clock::time_point{});  // the epoch until first set
  EXPECT_EQ(w->MissAt(), std::chrono::system_clock::time_point{});

  Metadata hit, miss;
  hit.Host = "ab.cd";
  miss.Host = "ef.gh";
  EXPECT_TRUE(w->Match(hit, {}).first);
  EXPECT_FALSE(w->Match(miss, {}).first);
  // Two misses against one hit, so swapped counters would show.
  EXPECT_FALSE(w->Match(miss, {}).first);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GT(w->HitAt(), std::chrono::system_clock::time_point{});

  // A disabled rule reports no match even for the host it names, and neither counter moves.
  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  EXPECT_FALSE(w->Match(hit, {}).first);
  EXPECT_FALSE(w->Match(miss, {}).first);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);

  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(hit, {}).first);
  // Counting goes on from the earlier value, 1 to 2; disabling does not reset it.
  EXPECT_EQ(w->HitCount(), 2u);
  EXPECT_EQ(w->Unwrap()->Payload(), "ab.cd");
}

TEST(RuleWrapperStress, EveryTryCountsOnce) {
  auto w = NewRuleWrapper(ParseLine("DOMAIN,ab.cd,PROXY").value());
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // This thread only reads, so it adds contention without changing the expected counts.
    while (!stop.load()) {
      (void)w->IsDisabled();
      (void)w->HitAt();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&w, t] {
      Metadata m;
      // Odd t hits and even t misses: two workers of 5000 tries each give 10000 hits and 10000
      // misses.
      m.Host = t % 2 ? "ab.cd" : "x.cd";
      for (int i = 0; i < 5000; ++i) (void)w->Match(m, {});
    });
  }
  for (auto& th : workers) th.join();
  // Set only after the workers are done, so the reader runs alongside them to the end.
  stop = true;
  toggler.join();
  EXPECT_EQ(w->HitCount(), 10000u);
  EXPECT_EQ(w->MissCount(), 10000u);
}

TEST(AtomicTime, TextFormAndSwap) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  atomicTime t;
  EXPECT_EQ(t.MarshalText(), "1970-01-01T00:00:00Z");
  using namespace std::chrono;
  auto when = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1700000000123456789)));
  // Swap hands back the value it replaces, here still the epoch.
  EXPECT_EQ(t.Swap(when), system_clock::time_point{});
  EXPECT_EQ(t.MarshalText(), "2023-11-14T22:13:20.123456789Z");

  struct Case {
    std::string text;
    bool ok;
    int64_t unixNanos;
  };
  // 23:13:20.5 at +01:00 is 22:13:20.5 UTC, hence the extra 500000000 ns. The refused texts lack a
  // zone, use a blank for the T, name month 13, have trailing text or are empty.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", true, 1700000000000000000},
      {"2023-11-14T23:13:20.5+01:00", true, 1700000000500000000},
      {"2023-11-14T22:13:20", false, 0},
      {"2023-11-14 22:13:20Z", false, 0},
      {"2023-13-14T22:13:20Z", false, 0},
      {"2023-11-14T22:13:20Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    atomicTime v;
    // Stored first so that a refused text can be seen to leave the old value in place.
    v.Store(when);
    Status s = v.UnmarshalText(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    auto got = duration_cast<nanoseconds>(v.Load().time_since_epoch()).count();
    EXPECT_EQ(got, c.ok ? c.unixNanos : 1700000000123456789) << c.text;
  }
}

}  // namespace
}  // namespace krav::rules::provider
