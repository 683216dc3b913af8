#include "component/cachefile/cachefile.hpp"

#include "common/log/log.hpp"
#include "common/path.hpp"

#include "testing/files.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace krav::component::cachefile {
namespace {

namespace fs = std::filesystem;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Writes entries straight into the named database of an LMDB file, as
// another program (or an older build) would have left them.
void WriteRaw(const std::string& path, const char* bucket,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 8);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, bucket, MDB_CREATE, &dbi), 0);
  for (const auto& [k, v] : entries) {
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    MDB_val val{v.size(), const_cast<char*>(v.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cachefile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "cache.db").string();
    sub_ = log::Subscribe();
    log::SetOutput([](std::string_view) {});  // the subscription checks the lines
    storeSelectedSwitch = true;
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::UnSubscribe(sub_);
    storeSelectedSwitch = true;
    fs::remove_all(dir_);
  }

  // Log payloads since the last call.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    while (auto e = sub_->TryPop()) out.push_back(e->Payload);
    return out;
  }
  bool Logged(std::string_view text) {
    for (const auto& l : Logs())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<CacheFile> Open(BatchOptions batch = {}) {
    auto c = CacheFile::Open(path_, batch);
    EXPECT_NE(c->DB(), nullptr);
    return c;
  }

  fs::path dir_;
  std::string path_;
  log::EventSubscription sub_;
};

const IpAddr kIp4 = IpAddr::V4(198, 18, 0, 7);
const IpAddr kIp6 = *IpAddr::Parse("fc00::7");

TEST_F(CacheFileTest, EveryBucketSurvivesReopenAndFilesAreOwnerOnly) {
  auto hash = utils::MakeHash(std::string_view("content"));
  auto when = Clock::time_point(std::chrono::seconds(1700000000) + 123456789ns);
  {
    auto c = Open();
    c->SetSelected("Proxy", "hk-1");
    c->SetSelected("Auto", "jp-2");
    c->SetSelected("Proxy", "sg-3");
    FakeIpStore v4(c, "fakeip"), v6(c, "fakeip6");
    v4.PutByHost("example.com", kIp4);
    v4.PutByIP(kIp4, "example.com");
    v6.PutByHost("example.org", kIp6);
    v6.PutByIP(kIp6, "example.org");
    c->SetETagWithHash("https://example.com/sub", hash, "\"abc\"", when);
    c->SetSubscriptionInfo("sub", "upload=1; download=2; total=3; expire=4");
    c->SetStorage("dash", "{\"theme\":\"dark\"}");
    EXPECT_TRUE(c->Close().ok());
    EXPECT_EQ(c->DB(), nullptr);
  }
  for (const auto* name : {"cache.db", "cache.db-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  auto c = Open();
  auto sel = c->SelectedMap();
  ASSERT_TRUE(sel);
  EXPECT_EQ(*sel, (std::map<std::string, std::string>{{"Auto", "jp-2"}, {"Proxy", "sg-3"}}));
  FakeIpStore v4(c, "fakeip"), v6(c, "fakeip6");
  EXPECT_EQ(v4.GetByHost("example.com"), kIp4);
  EXPECT_EQ(v4.GetByIP(kIp4), "example.com");
  EXPECT_EQ(v6.GetByHost("example.org"), kIp6);
  EXPECT_EQ(v6.GetByIP(kIp6), "example.org");
  EXPECT_FALSE(v4.GetByHost("example.org"));  // the pools do not share records
  EXPECT_EQ(c->GetETagWithHash("https://example.com/sub"),
            (EtagWithHash{hash, "\"abc\"", when}));
  EXPECT_EQ(c->GetSubscriptionInfo("sub"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(c->GetStorage("dash"), "{\"theme\":\"dark\"}");

  EXPECT_EQ(c->GetETagWithHash("https://absent"), EtagWithHash{});
  EXPECT_EQ(c->GetSubscriptionInfo("absent"), "");
  EXPECT_FALSE(c->GetStorage("absent"));
}

TEST_F(CacheFileTest, DamagedFileIsMovedAsideAndReplaced) {
  // A valid file with enough records to span many pages, cut in half.
  std::string truncated;
  {
    auto c = Open();
    FakeIpStore s(c, "fakeip");
    for (int i = 0; i < 3000; ++i)
      s.PutByHost(fmt::format("host-{}.example.com", i), IpAddr::V4(198, 18, i >> 8, i & 0xff));
    ASSERT_TRUE(c->Close().ok());
    std::string whole = ReadFile(path_);
    ASSERT_GT(whole.size(), 64u * 1024);
    truncated = whole.substr(0, whole.size() / 2);
  }
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"random bytes", RandomBytes(64 * 1024, 1)},
      {"a few random bytes", RandomBytes(100, 2)},
      {"truncated", truncated},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(path_);
    fs::remove(path_ + ".corrupt");
    WriteFile(path_, tc.content);
    Logs();
    {
      auto c = Open();
      EXPECT_TRUE(Logged("[CacheFile] remove invalid cache file and create new one"));
      EXPECT_EQ(ReadFile(path_ + ".corrupt"), tc.content);
      FakeIpStore s(c, "fakeip");
      EXPECT_FALSE(s.GetByHost("host-1.example.com"));
      c->SetSubscriptionInfo("p", "fresh");
    }
    auto c = Open();
    EXPECT_EQ(c->GetSubscriptionInfo("p"), "fresh");
    EXPECT_FALSE(Logged("remove invalid cache file"));
  }
}

TEST_F(CacheFileTest, UnopenableFileLeavesCacheWithoutDatabase) {
  auto holder = Open();  // holds the file's lock
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"lock held", path_},
      {"missing folder", (dir_ / "missing" / "cache.db").string()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Logs();
    auto c = CacheFile::Open(tc.path);
    EXPECT_EQ(c->DB(), nullptr);
    EXPECT_TRUE(Logged("[CacheFile] can't open cache file: "));
    c->SetSelected("g", "p");
    EXPECT_FALSE(c->SelectedMap());
    c->SetStorage("k", "v");
    EXPECT_FALSE(c->GetStorage("k"));
    EXPECT_EQ(c->GetSubscriptionInfo("x"), "");
    FakeIpStore s(c, "fakeip");
    s.PutByHost("h", kIp4);
    EXPECT_FALSE(s.GetByHost("h"));
    EXPECT_TRUE(s.FlushFakeIP().ok());
    EXPECT_TRUE(c->Close().ok());
  }
  EXPECT_FALSE(fs::exists(path_ + ".corrupt"));  // a held file is not invalid
}

TEST_F(CacheFileTest, StoreSelectedSwitchOffStoresAndReportsNothing) {
  auto c = Open();
  c->SetSelected("Proxy", "a");
  storeSelectedSwitch = false;
  c->SetSelected("Other", "b");
  EXPECT_FALSE(c->SelectedMap());
  storeSelectedSwitch = true;
  EXPECT_EQ(*c->SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "a"}}));
  c->FlushBatch();
  EXPECT_EQ(*c->SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "a"}}));
}

TEST_F(CacheFileTest, FakeIpRecords) {
  auto c = Open();
  for (auto [bucket, ip, other] : {std::tuple{"fakeip", kIp4, IpAddr::V4(198, 18, 0, 9)},
                                   std::tuple{"fakeip6", kIp6, *IpAddr::Parse("fc00::9")}}) {
    SCOPED_TRACE(bucket);
    FakeIpStore s(c, bucket);
    s.PutByHost("a.example", ip);
    s.PutByIP(ip, "a.example");
    s.PutByHost("bad.example", IpAddr());  // an invalid address is stored empty
    EXPECT_FALSE(s.GetByHost("bad.example"));
    EXPECT_FALSE(s.GetByIP(other));

    Logs();
    s.DelByIP(other);  // nothing stored there: nothing deleted, no failure
    EXPECT_EQ(s.GetByHost("a.example"), ip);
    s.DelByIP(ip);
    EXPECT_FALSE(s.GetByHost("a.example"));
    EXPECT_FALSE(s.GetByIP(ip));

    // The same through the file: committed first, then deleted.
    s.PutByHost("b.example", other);
    s.PutByIP(other, "b.example");
    c->FlushBatch();
    s.DelByIP(other);
    EXPECT_FALSE(s.GetByHost("b.example"));
    c->FlushBatch();
    EXPECT_FALSE(s.GetByIP(other));
    EXPECT_FALSE(Logged("[CacheFile] write cache"));
  }

  // Flushing one pool empties its bucket, staged records included, and
  // leaves the other pool alone.
  FakeIpStore v4(c, "fakeip"), v6(c, "fakeip6");
  v4.PutByHost("stored", kIp4);
  v6.PutByHost("stored", kIp6);
  c->FlushBatch();
  v4.PutByHost("staged", kIp4);
  EXPECT_TRUE(v4.FlushFakeIP().ok());
  EXPECT_FALSE(v4.GetByHost("stored"));
  EXPECT_FALSE(v4.GetByHost("staged"));
  EXPECT_EQ(v6.GetByHost("stored"), kIp6);
  ASSERT_TRUE(v4.Close().ok());
  auto again = Open();
  EXPECT_FALSE(FakeIpStore(again, "fakeip").GetByHost("stored"));
  EXPECT_EQ(FakeIpStore(again, "fakeip6").GetByHost("stored"), kIp6);
}

TEST_F(CacheFileTest, BatchedWritesCommitTogether) {
  constexpr int kHosts = 1000;
  {
    // Committed by size only: at most one transaction per 100 names.
    auto c = Open(BatchOptions{std::chrono::hours(1), 100});
    FakeIpStore s(c, "fakeip");
    for (int i = 0; i < kHosts; ++i) {
      s.PutByHost(fmt::format("h{}", i), IpAddr::V4(10, 0, i >> 8, i & 0xff));
      ASSERT_EQ(s.GetByHost(fmt::format("h{}", i)), IpAddr::V4(10, 0, i >> 8, i & 0xff));
    }
    ASSERT_TRUE(c->Close().ok());
    EXPECT_GE(c->BatchCommits(), 1u);
    EXPECT_LE(c->BatchCommits(), uint64_t{kHosts / 100 + 1});
  }
  {
    // Nothing commits on its own within the hour; the reads see the batch
    // and one commit takes all of it.
    auto c = Open(BatchOptions{std::chrono::hours(1), 1 << 20});
    FakeIpStore s(c, "fakeip");
    for (int i = 0; i < kHosts; ++i) s.PutByIP(IpAddr::V4(10, 0, i >> 8, i & 0xff), "x");
    EXPECT_EQ(s.GetByIP(IpAddr::V4(10, 0, 0, 5)), "x");
    EXPECT_EQ(c->BatchCommits(), 0u);
    c->FlushBatch();
    EXPECT_EQ(c->BatchCommits(), 1u);
  }
  {
    // A short delay commits a single write by itself.
    auto c = Open(BatchOptions{10ms, 1 << 20});
    c->SetSubscriptionInfo("p", "info");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c->BatchCommits() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(c->BatchCommits(), 1u);
  }
  auto c = Open();
  FakeIpStore s(c, "fakeip");
  for (int i = 0; i < kHosts; ++i) {
    ASSERT_EQ(s.GetByHost(fmt::format("h{}", i)), IpAddr::V4(10, 0, i >> 8, i & 0xff));
    ASSERT_EQ(s.GetByIP(IpAddr::V4(10, 0, i >> 8, i & 0xff)), "x");
  }
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "info");
}

TEST_F(CacheFileTest, StorageLimits) {
  auto c = Open();
  std::string key64(64, 'k'), key65(65, 'k');
  c->SetStorage(key65, "v");
  EXPECT_TRUE(Logged("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"));
  EXPECT_FALSE(c->GetStorage(key65));
  c->SetStorage(key64, "v");
  EXPECT_EQ(c->GetStorage(key64), "v");

  c->SetStorage("big", std::string(kStorageDataMax + 1, 'x'));
  EXPECT_TRUE(Logged("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"));
  EXPECT_FALSE(c->GetStorage("big"));

  // Re-storing a key replaces it without counting its old value.
  c->SetStorage("a", std::string(600 * 1024, 'a'));
  c->SetStorage("b", std::string(400 * 1024, 'b'));
  c->SetStorage("a", std::string(600 * 1024, 'A'));
  EXPECT_EQ(c->GetStorage("a"), std::string(600 * 1024, 'A'));
  EXPECT_EQ(c->GetStorage("b")->size(), 400u * 1024);
  EXPECT_FALSE(Logged("evict"));

  // Exactly 1 MiB fits, and only alone.
  c->SetStorage("full", std::string(kStorageDataMax, 'f'));
  EXPECT_EQ(c->GetStorage("full")->size(), kStorageDataMax);
  for (const auto* k : {"a", "b"}) EXPECT_FALSE(c->GetStorage(k)) << k;
  EXPECT_FALSE(c->GetStorage(key64));
  auto logs = Logs();
  int evicted = 0;
  for (const auto& l : logs) evicted += l.find("to make room for full") != std::string::npos;
  EXPECT_EQ(evicted, 3);

  c->DeleteStorage("full");
  EXPECT_FALSE(c->GetStorage("full"));
  c->DeleteStorage("never-stored");
  EXPECT_FALSE(Logged("[CacheFile] delete cache"));
}

TEST_F(CacheFileTest, StorageEvictsOldestWhenEntryCountIsFull) {
  // 16384 entries left by an earlier run; two of them share the oldest time.
  auto base = Clock::time_point(std::chrono::seconds(1600000000));
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t i = 0; i < kStorageEntriesMax; ++i) {
    auto t = i < 2 ? base : base + std::chrono::seconds(i);
    entries.emplace_back(fmt::format("k{:05}", kStorageEntriesMax - i),
                         EncodeStorageData({"d", t}));
  }
  // entries[0] ("k16384") and entries[1] ("k16383") share the time: the one
  // whose key sorts first goes first.
  WriteRaw(path_, "storage", entries);

  auto c = Open();
  c->SetStorage("new", "n");
  EXPECT_TRUE(Logged("[CacheFile] evict storage entry k16383 to make room for new"));
  EXPECT_FALSE(c->GetStorage("k16383"));
  EXPECT_EQ(c->GetStorage("k16384"), "d");
  EXPECT_EQ(c->GetStorage("new"), "n");
}

TEST_F(CacheFileTest, ForeignStorageEntriesAreDropped) {
  WriteRaw(path_, "storage",
           {{"text", "hello"},
            {"list", std::string("\x92\x01\x02", 3)},
            {"truncated", EncodeStorageData({"abc", Clock::now()}).substr(0, 8)},
            {"good", EncodeStorageData({"ok", Clock::now()})}});
  auto c = Open();
  // A read of the key drops it.
  EXPECT_FALSE(c->GetStorage("text"));
  EXPECT_TRUE(Logged("[CacheFile] read cache for key text failed: "));
  // Any store drops the others.
  c->SetStorage("other", "x");
  auto logs = Logs();
  int dropped = 0;
  for (const auto& l : logs)
    dropped += l.starts_with("[CacheFile] drop corrupted storage entry list: ") ||
               l.starts_with("[CacheFile] drop corrupted storage entry truncated: ");
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(c->GetStorage("good"), "ok");
  c->SetStorage("other", "y");
  EXPECT_FALSE(Logged("drop corrupted"));
}

TEST_F(CacheFileTest, RecordForms) {
  // The stored bytes: maps keyed by field names, binary hash and data, the
  // timestamp extension in its shortest form.
  std::array<uint8_t, 16> md5{};
  for (int i = 0; i < 16; ++i) md5[i] = static_cast<uint8_t>(i);
  std::string etag = EncodeEtagWithHash(
      {utils::HashType(md5), "W/1", Clock::time_point(std::chrono::seconds(0x01020304))});
  std::string want = "\x83\xa4Hash\xc4\x10";
  want.append(reinterpret_cast<const char*>(md5.data()), 16);
  want += "\xa4" "ETag\xa3W/1\xa4Time\xd6\xff\x01\x02\x03\x04";
  EXPECT_EQ(etag, want);
  EXPECT_EQ(EncodeStorageData({"ab", Clock::time_point(std::chrono::seconds(1))}),
            std::string("\x82\xa4" "Data\xc4\x02" "ab\xa4Time\xd6\xff\x00\x00\x00\x01", 21));

  struct Case {
    const char* name;
    Clock::time_point t;
    uint8_t lead;  // fixext4, fixext8 or ext8
  };
  const Case cases[] = {
      {"seconds", Clock::time_point(std::chrono::seconds(1700000000)), 0xd6},
      {"nanoseconds", Clock::time_point(std::chrono::seconds(1700000000) + 5ns), 0xd7},
      {"before 1970", Clock::time_point(-std::chrono::seconds(10) + 1ns), 0xc7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string b = EncodeStorageData({"", tc.t});
    EXPECT_EQ(static_cast<uint8_t>(b[b.size() - (tc.lead == 0xd6 ? 6 : tc.lead == 0xd7 ? 10 : 15)]),
              tc.lead);
    auto back = DecodeStorageData(b);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Time, tc.t);
  }
  EXPECT_FALSE(DecodeEtagWithHash("\x81\xa4Hash\xc4\x01x").ok());  // not 16 bytes
  EXPECT_FALSE(DecodeStorageData("\xdd\xff\xff\xff\xff").ok());     // claims 4G entries
}

// The instance is the process's and opens once: every run of the check
// (--gtest_repeat too) is a fresh process.
TEST_F(CacheFileTest, SharedInstanceOpensOnceInTheHomeDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        homePaths().SetHomeDir(dir_.string());
        std::vector<std::shared_ptr<CacheFile>> got(4);
        std::vector<std::thread> threads;
        for (auto& g : got) threads.emplace_back([&g] { g = sharedCacheFile(); });
        for (auto& t : threads) t.join();
        std::string wrong;
        for (const auto& g : got)
          if (g != got[0]) wrong += "two instances; ";
        if (!got[0] || got[0]->DB() == nullptr) wrong += "no database; ";
        if (got[0] && got[0]->Path() != path_) wrong += "path " + got[0]->Path() + "; ";
        if (!fs::exists(path_)) wrong += "no file; ";
        if (got[0] && !got[0]->Close().ok()) wrong += "close failed; ";
        fs::remove_all(dir_);
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class CacheFileStressTest : public CacheFileTest {};

TEST_F(CacheFileStressTest, ConcurrentPoolsReadersAndStorage) {
  auto c = Open(BatchOptions{1ms, 32});
  constexpr int kThreads = 4, kHosts = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([c, t] {
      FakeIpStore s(c, t % 2 ? "fakeip6" : "fakeip");
      for (int i = 0; i < kHosts; ++i) {
        auto ip = t % 2 ? IpAddr::V6({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      static_cast<uint8_t>(t), static_cast<uint8_t>(i >> 8),
                                      static_cast<uint8_t>(i)})
                        : IpAddr::V4(10, static_cast<uint8_t>(t), static_cast<uint8_t>(i >> 8),
                                     static_cast<uint8_t>(i));
        std::string host = fmt::format("t{}-{}", t, i);
        s.PutByHost(host, ip);
        s.PutByIP(ip, host);
        EXPECT_EQ(s.GetByHost(host), ip);
        if (i % 3 == 0) {
          s.DelByIP(ip);
          EXPECT_FALSE(s.GetByHost(host));
        }
      }
    });
  }
  threads.emplace_back([c] {
    for (int i = 0; i < 100; ++i) {
      c->SetSelected("g", fmt::format("p{}", i));
      (void)c->SelectedMap();
      c->SetStorage("s", fmt::format("{}", i));
    }
  });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(c->Close().ok());

  auto again = Open();
  for (int t = 0; t < kThreads; ++t) {
    FakeIpStore s(again, t % 2 ? "fakeip6" : "fakeip");
    for (int i = 0; i < kHosts; ++i)
      EXPECT_EQ(s.GetByHost(fmt::format("t{}-{}", t, i)).has_value(), i % 3 != 0);
  }
  EXPECT_EQ(again->SelectedMap()->at("g"), "p99");
  EXPECT_EQ(again->GetStorage("s"), "99");
}

}  // namespace
}  // namespace krav::component::cachefile
