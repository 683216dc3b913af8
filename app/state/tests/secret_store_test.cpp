// Runs against a real Secret Service: ctest starts this suite through
// run_with_keyring.sh (a private session bus with an unlocked
// gnome-keyring); run directly, it skips.
#include "state/secret_store.hpp"

#include "state/settings_notifiers.hpp"
#include "testing/files.hpp"

#include <QtCore/QCoreApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarvix::state {
namespace {

using foundation::Secret;

// Skips when TARVIX_KEYRING is unset or says "absent"; with another value the tests talk to the
// real service. The store member is constructed before SetUp runs, also for a test that is then
// skipped.
class SecretStoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("TARVIX_KEYRING");
    if (env == nullptr) GTEST_SKIP() << "no private keyring: run through app/state/tests/run_with_keyring.sh";
    if (std::string(env) == "absent") GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    // QCoreApplication keeps referring to argc and argv, and the application made below is not
    // deleted, so these must last as long as the process.
    static int argc = 1;
    static char name[] = "secret_store_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }
  // Each call ends within its time-out, so a broken service fails here.
  KeychainSecretStore store{"tarvix-test", std::chrono::seconds(10)};
};

TEST_F(SecretStoreKeyring, WriteReadOverwriteRemove) {
  const std::string key = "k-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto missing = store.read(key);
  ASSERT_TRUE(missing) << missing.error().Message();
  // There are two levels here: the Result tells whether the service answered, the optional inside
  // it whether the key exists. An unknown key is a successful read of nothing.
  EXPECT_FALSE(*missing);

  // All three go under the same key, so the second and third pass also check overwriting. The
  // middle one carries non-ASCII text, quotes and a backslash.
  for (const char* value : {"s3cret!", "ü = ; \"quoted\" \\ slash", "second"}) {
    SCOPED_TRACE(value);
    auto w = store.write(key, Secret(value));
    ASSERT_TRUE(w) << w.error().Message();
    auto r = store.read(key);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->reveal(), value);
  }
  // This key begins with the other one, so a removal that matched by prefix would take both.
  ASSERT_TRUE(store.write(key + "-other", Secret("other")));
  ASSERT_TRUE(store.remove(key));
  EXPECT_FALSE(*store.read(key));
  EXPECT_EQ((*store.read(key + "-other"))->reveal(), "other");
  // Removing what is not there succeeds.
  EXPECT_TRUE(store.remove(key));
  EXPECT_TRUE(store.remove(key + "-other"));
}

TEST_F(SecretStoreKeyring, SettingsKeepThePasswordInTheKeyring) {
  krav::testsupport::TempDir dir("tarvix-keyring");
  FilePreferences prefs((dir / "shared_preferences.json").string());
  foundation::Config cfg;
  cfg.davProps = foundation::DAVProps{.uri = "https://dav.example", .user = "me", .password = "dav-pass-1"};
  ASSERT_TRUE(storeConfig(prefs, store, cfg));
  ASSERT_TRUE(saveAuthToken(store, "panel-token"));

  // The preferences file must not contain the password; readStoredSettings joins it again from the
  // store.
  EXPECT_EQ(prefs.getString(kConfigKey)->find("dav-pass-1"), std::string::npos);
  auto back = readStoredSettings(prefs, store);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->config.davProps->password.reveal(), "dav-pass-1");
  EXPECT_EQ(back->authToken, "panel-token");
  // These entries live in the keyring service, not in the temporary directory, so the test removes
  // them itself.
  EXPECT_TRUE(store.remove(kDavPasswordKey));
  EXPECT_TRUE(clearAuthToken(store));
}

TEST(SecretStoreNoApp, FailsWithoutAnEventLoop) {
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a QCoreApplication runs already";
  KeychainSecretStore store("tarvix-test", std::chrono::milliseconds(200));
  // A false Result is a failed call, unlike the absent key above, where the Result holds an empty
  // optional.
  EXPECT_FALSE(store.read("x"));
  EXPECT_FALSE(store.write("x", Secret("y")));
}

TEST(MemorySecretStoreTest, KeepsValuesByKey) {
  MemorySecretStore m;
  EXPECT_FALSE(*m.read("a"));
  ASSERT_TRUE(m.write("a", Secret("1")));
  ASSERT_TRUE(m.write("b", Secret("2")));
  ASSERT_TRUE(m.remove("a"));
  EXPECT_FALSE(*m.read("a"));
  EXPECT_EQ((*m.read("b"))->reveal(), "2");
}

}  // namespace
}  // namespace tarvix::state
