// The core's initialisation: the geo databases copied into the home folder,
// the device key from the protected storage (in memory here, the real
// Secret Service in the keyring suite) and initVorta to the real core.
#include "core_testing.hpp"
#include "l10n/l10n_delegate.hpp"
#include "l10n/locale_loading.hpp"

#include <cstdlib>

namespace tarvix::core {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;

// A store whose reads fail (a keyring that is locked or gone) and that
// counts what it is asked.
class FlakyStore final : public state::SecretStore {
 public:
  explicit FlakyStore(state::SecretStore& inner) : inner_(inner) {}
  krav::Result<std::optional<f::Secret>> read(std::string_view key) override {
    // Counted before the failure check, so a failed read counts as well.
    ++reads;
    if (failReads) return krav::Error::New("secret store: read of \"" + std::string(key) + "\" failed: locked");
    return inner_.read(key);
  }
  // Writes go through even while reads fail, so a key replaced by mistake would really land in the
  // inner store, where the tests look for it.
  krav::Status write(std::string_view key, const f::Secret& v) override {
    ++writes;
    return inner_.write(key, v);
  }
  krav::Status remove(std::string_view key) override { return inner_.remove(key); }
  bool failReads = false;
  int reads = 0, writes = 0;

 private:
  // Held by reference: the inner store has to outlive this wrapper. Tests also read it directly to
  // get past the failing reads.
  state::SecretStore& inner_;
};

// The controller is built on services that refer to the harness and to the test's store. Each test
// therefore keeps its controller as a local, which goes before the fixture's members do.
class InitTest : public ::testing::Test {
 protected:
  // The store is the one service a test chooses. It is taken by reference, so it must be declared
  // before the controller that uses it.
  std::unique_ptr<CoreController> make(state::SecretStore& store) {
    services = std::make_unique<CoreServices>(
        CoreServices{h.container, h.logger, h.notices, h.errors, store, h.deviceKey, h.paths});
    return std::make_unique<CoreController>(*services, manager, realCoreOptions());
  }
  std::string home() { return *h.paths.homeDirPath(); }

  Harness h;
  FixedServiceManager manager;
  std::unique_ptr<CoreServices> services;
};

TEST_F(InitTest, GeoFilesAreCopiedWhenMissingAndNeverOverwritten) {
  auto c = make(h.memorySecrets);
  // Content that differs from the bundled file, so that an overwrite would show.
  ts::WriteFile(fs::path(home()) / "GEOIP.dat", "mine");
  ASSERT_TRUE(c->copyGeoData());
  EXPECT_EQ(ts::ReadFile(fs::path(home()) / "GEOIP.dat"), "mine");
  for (const char* name : kGeoFiles) {
    auto asset = ts::ReadFile(fs::path(TARVIX_GEO_ASSETS) / "data" / name);
    // Checked for GEOIP.dat too. Without it, an empty asset and an empty copy would compare equal
    // and the test would prove nothing.
    EXPECT_FALSE(asset.empty()) << name;
    if (std::string(name) != "GEOIP.dat") {
      EXPECT_EQ(ts::ReadFile(fs::path(home()) / name), asset) << name;
    }
  }
  // Written through temporary files: none is left behind.
  for (const auto& e : fs::directory_iterator(home())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // With all the files in place, a second call has nothing to copy and must still report success.
  ASSERT_TRUE(c->copyGeoData());
}

TEST_F(InitTest, AnUnwritableHomeShowsTheDialogOnceAndSkipsInitVorta) {
  // In the user's language, title and text (not the key, not English).
  l10n::load(l10n::Locale{"ja", std::nullopt, std::nullopt});
  struct ForgetLocale {
    // In a destructor because a failed ASSERT returns from the test at once; the Japanese texts
    // would otherwise stay loaded for the tests that follow.
    ~ForgetLocale() { l10n::testing::resetLoading(); }
  } forget;
  // The home folder would have to be made inside a plain file.
  ts::WriteFile(h.dir / "support", "not a folder");
  auto c = make(h.memorySecrets);
  // The second round is what tests "once": it fails in the same way, yet the count of dialogs
  // below stays at one.
  for (int i = 0; i < 2; ++i) {
    auto done = std::make_shared<bool>(false);
    // Detached, because the test has to advance the clock while initCore waits. The lambda
    // captures nothing: the closure is gone after this statement, whereas its parameters live on
    // in the coroutine's frame.
    detach([](CoreController& c, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await c.initCore();
      *d = true;
    }(*c, done));
    h.manual->advance(10s);  // no core: getIsInit reads as false
    ASSERT_TRUE(h.pumpUntil([&] { return *done; }));
  }
  EXPECT_TRUE(c->dataDirUnwritable());
  ASSERT_EQ(h.notices.dialogs.size(), 1u);
  EXPECT_TRUE(h.notices.dialogs[0].starts_with("ヒント|アプリのデータフォルダに書き込めない")) << h.notices.dialogs[0];
  EXPECT_TRUE(h.logHas("[E-INIT-01] geo data write failed dir="));
  EXPECT_FALSE(h.logHas("E-CORE-04"));
  for (const auto& a : c->connector().lastActions()) EXPECT_NE(a.method, "initVorta");
}

TEST_F(InitTest, TheDeviceKeyIsLoadedOnceAndMalformedValuesAreReplaced) {
  FlakyStore store(h.memorySecrets);
  // A valid key is 64 hex digits for 32 bytes. These are one digit short, one too long, and of the
  // right length but ending in "g", which is no hex digit.
  for (std::string stored : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(h.memorySecrets.write(kDeviceKeyName, f::Secret(stored)));
    // A new controller for each value, since a controller keeps the key it has loaded and would
    // not read the store again.
    auto c = make(store);
    auto key = c->loadDeviceDataKey();
    auto now = (*h.memorySecrets.read(kDeviceKeyName))->reveal();
    // The replacement is not just used but saved: the store now holds the hex form of the very key
    // that was returned.
    EXPECT_EQ(now, bytesToHex(key.data(), key.size()));
  }
  // Upper-case digits are valid. They give the same bytes, which bytesToHex prints in lower case,
  // and the stored text is not rewritten to match.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(h.memorySecrets.write(kDeviceKeyName, f::Secret(upper)));
  auto c = make(store);
  // The loop above went through the same store, so the counters start afresh.
  store.reads = store.writes = 0;
  auto key = c->loadDeviceDataKey();
  EXPECT_EQ(bytesToHex(key.data(), key.size()), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(c->loadDeviceDataKey(), key);
  // Two loads but one read: the second call is answered from memory.
  EXPECT_EQ(store.reads, 1);
  EXPECT_EQ(store.writes, 0);
  // An odd number of digits has no whole bytes, and "z" is no hex digit; both give an empty
  // result.
  EXPECT_EQ(hexToBytes("abc"), std::nullopt);
  EXPECT_EQ(hexToBytes("zz"), std::nullopt);
}

TEST_F(InitTest, AFailedReadNeverReplacesTheStoredKey) {
  // Well formed on purpose: if this key is not the one returned, the failed read is the reason and
  // not its shape.
  const std::string stored = std::string(64, '7');
  ASSERT_TRUE(h.memorySecrets.write(kDeviceKeyName, f::Secret(stored)));
  FlakyStore store(h.memorySecrets);
  store.failReads = true;
  auto c = make(store);
  auto key = c->loadDeviceDataKey();
  EXPECT_NE(bytesToHex(key.data(), key.size()), stored);
  EXPECT_EQ(store.writes, 0);
  // Read from the inner store, since the wrapper still refuses reads.
  EXPECT_EQ((*h.memorySecrets.read(kDeviceKeyName))->reveal(), stored);
  EXPECT_TRUE(h.logHas("[E-CORE-04] device key read failed; using a key for this run only | error: secret store: read"))
      << h.logText();
}

// Against the real Secret Service: ctest runs these through
// app/state/tests/run_with_keyring.sh; run directly, they skip.
class CoreKeyring : public InitTest {
 protected:
  // GTEST_SKIP returns from SetUp before the keychain exists, but TearDown runs all the same,
  // hence its check for null.
  void SetUp() override {
    const char* env = std::getenv("TARVIX_KEYRING");
    if (env == nullptr) GTEST_SKIP() << "no private keyring: run through app/state/tests/run_with_keyring.sh";
    if (std::string(env) == "absent") GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    // The entry is removed here as well as in TearDown, so that a key left by an interrupted run
    // under the same name does not count as already stored.
    keychain = std::make_unique<state::KeychainSecretStore>(
        "tarvix-core-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()), 10s);
    (void)keychain->remove(kDeviceKeyName);
  }
  void TearDown() override {
    if (keychain) (void)keychain->remove(kDeviceKeyName);
  }
  std::unique_ptr<state::KeychainSecretStore> keychain;
};

TEST_F(CoreKeyring, TheRealCoreIsInitialisedWithTheKeyFromTheSecretService) {
  auto c = make(*keychain);
  ASSERT_TRUE(h.run(c->connectCore()));
  ASSERT_EQ(h.container.read(state::coreStatusProvider), f::CoreStatus::connected) << h.logText();
  // The core reports false before initCore and true after it, so the change is the work of that
  // call.
  EXPECT_EQ(valueOf(h.run(c->getIsInit())), false);
  auto st = h.run(c->initCore());
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(valueOf(h.run(c->getIsInit())), true);
  EXPECT_FALSE(h.logHas("E-CORE-04")) << h.logText();
  auto stored = keychain->read(kDeviceKeyName);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().Message());
  // SetUp removed the entry, so this key was made and stored during initCore: 32 bytes written as
  // 64 hex digits.
  ASSERT_EQ((*stored)->reveal().size(), 64u);
  // The harness's key object, handed over with the services, must hold the same bytes as the
  // keyring.
  EXPECT_EQ((*stored)->reveal(), bytesToHex(h.deviceKey.key()->data(), 32));
  // The key never reaches the log.
  EXPECT_EQ(h.logText().find((*stored)->reveal()), std::string::npos);
  h.run(c->launcher().shutdownConnector());

  // A later run reads the same key.
  FlakyStore counting(*keychain);
  auto again = make(counting);
  auto key = again->loadDeviceDataKey();
  EXPECT_EQ(bytesToHex(key.data(), key.size()), (*stored)->reveal());
  // No write means that the key was read back and not made again.
  EXPECT_EQ(counting.writes, 0);
}

TEST_F(CoreKeyring, AFailedReadLeavesTheStoredKeyInTheSecretService) {
  const std::string stored = std::string(64, 'c');
  ASSERT_TRUE(keychain->write(kDeviceKeyName, f::Secret(stored)));
  FlakyStore failing(*keychain);
  failing.failReads = true;
  auto c = make(failing);
  c->loadDeviceDataKey();
  EXPECT_TRUE(h.logHas("[E-CORE-04] device key read failed"));
  // Read past the wrapper, whose reads still fail.
  auto now = keychain->read(kDeviceKeyName);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->reveal(), stored);
}

}  // namespace
}  // namespace tarvix::core
