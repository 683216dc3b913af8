/*
 * Checks that controllerSecret makes a random secret once, saves it in the given store and returns
 * the same one afterwards. A MemorySecretStore plays the keyring that works, RefusingStore the one
 * that cannot save. In both cases two calls have to agree, as more than one part of the app uses
 * the value.
 */
#include "profiles/controller_secret.hpp"

#include "state/secret_store.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tarvix::profiles {
namespace {

// A keyring that answers reads but refuses to store.
class RefusingStore final : public state::SecretStore {
 public:
  // Success with nothing inside means "not stored yet", which is different from a failed read; it
  // leads controllerSecret on to the write that fails.
  krav::Result<std::optional<foundation::Secret>> read(std::string_view) override {
    return std::optional<foundation::Secret>();
  }
  ::krav::Status write(std::string_view, const foundation::Secret&) override {
    ++writes;
    return krav::Error::New("no keyring");
  }
  ::krav::Status remove(std::string_view) override { return {}; }
  int writes = 0;
};

TEST(ControllerSecret, MadeOnceAndKeptInTheProtectedStore) {
  state::MemorySecretStore store;
  const auto first = controllerSecret(store);
  EXPECT_TRUE(std::regex_match(first.reveal(), std::regex("[0-9a-f]{64}"))) << first.reveal().size();
  EXPECT_EQ(controllerSecret(store), first);
  auto stored = store.read(state::kControllerSecretKey);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ(**stored, first);
  // Another install gets another secret.
  state::MemorySecretStore other;
  EXPECT_NE(controllerSecret(other), first);
}

TEST(ControllerSecret, AStoreThatRefusesGivesOneSecretForTheRun) {
  RefusingStore store;
  const auto a = controllerSecret(store);
  const auto b = controllerSecret(store);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);  // the configuration and the settings row agree
}

}  // namespace
}  // namespace tarvix::profiles
