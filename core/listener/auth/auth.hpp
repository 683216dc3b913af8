// Authentication stores: where a listener finds the authenticator of the
// moment. The configuration apply replaces the authenticator of
// DefaultAuthStore as a whole; a connection uses the one it read.
#pragma once

#include "component/auth/auth.hpp"
#include "common/netip.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <atomic>
#include <memory>

namespace krav::listener::auth {

using component::auth::AuthenticatorPtr;

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // Null when no credentials are asked for.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// Holds one authenticator, replaced as a whole.
class authStore final : public AuthStore {
 public:
  explicit authStore(AuthenticatorPtr authenticator) : authenticator_(std::move(authenticator)) {}
  AuthenticatorPtr Authenticator() const override { return authenticator_.load(); }
  void SetAuthenticator(AuthenticatorPtr authenticator) override { authenticator_.store(std::move(authenticator)); }

 private:
  atomic::SharedPtr<const component::auth::Authenticator> authenticator_;
};

// Never has an authenticator; setting one does nothing.
class nilAuthStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);

// The process-wide stores; listeners compare with DefaultAuthStore() by
// identity.
const AuthStorePtr& DefaultAuthStore();
const AuthStorePtr& NilAuthStore();

// The LAN gate of the accept loops of the HTTP, SOCKS and mixed listeners.
// It applies to default listeners (made without additions) and to
// listeners whose store is DefaultAuthStore(); for others it gives store
// unchanged. Otherwise: null when the client is not admitted (close it at
// once), NilAuthStore() when its authentication is waived, else store.
AuthStorePtr LanGate(const AddrPtr& remote, const AuthStorePtr& store, bool defaultListener);

}  // namespace krav::listener::auth
