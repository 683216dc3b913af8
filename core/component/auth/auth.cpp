/*
 * Checks name and password pairs against a table that NewAuthenticator fills once from copies of
 * the given users, or lets all of them through by way of the one shared instance from alwaysValid.
 */
#include "component/auth/auth.hpp"

#include <openssl/crypto.h>

namespace krav::component::auth {

namespace {

class alwaysValidAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null data pointer, so two empty values are settled before
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool inMemoryAuthenticator::Verify(std::string_view user, std::string_view pass) const {
  auto it = storage.find(std::string(user));
  if (it == storage.end()) return false;
  return ConstantTimeEqual(it->second, pass);
}

AuthenticatorPtr alwaysValid() {
  // Built on the first call; the language makes that thread-safe.
  static const AuthenticatorPtr instance = std::make_shared<alwaysValidAuthenticator>();
  return instance;
}

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  auto a = std::make_shared<inMemoryAuthenticator>();
  for (const auto& u : users) {
    a->storage[u.User] = u.Pass;
    a->usernames.push_back(u.User);
  }
  return a;
}

}  // namespace krav::component::auth
