// User-name and password checks of the inbound listeners.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::component::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  // User names in configuration order.
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Passwords compared in constant time, so the time of a refusal tells
// nothing of how much of a password was right.
class inMemoryAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view user, std::string_view pass) const override;
  std::vector<std::string> Users() const override { return usernames; }

  std::unordered_map<std::string, std::string> storage;
  std::vector<std::string> usernames;
};

// Accepts every pair.
AuthenticatorPtr alwaysValid();

// Null for an empty list (no authentication at all); a repeated user name
// replaces the earlier password and is listed twice.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Equality of two secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace krav::component::auth
