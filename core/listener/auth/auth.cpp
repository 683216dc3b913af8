#include "listener/auth/auth.hpp"

#include "adapter/inbound/access.hpp"

namespace krav::listener::auth {

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator) {
  return std::make_shared<authStore>(std::move(authenticator));
}

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr store = NewAuthStore(nullptr);
  return store;
}

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr store = std::make_shared<nilAuthStore>();
  return store;
}

AuthStorePtr LanGate(const AddrPtr& remote, const AuthStorePtr& store, bool defaultListener) {
  if (!defaultListener && store != DefaultAuthStore()) return store;
  if (!adapter::inbound::IsRemoteAddrDisAllowed(remote)) return nullptr;
  if (adapter::inbound::SkipAuthRemoteAddr(remote)) return NilAuthStore();
  return store;
}

}  // namespace krav::listener::auth

#include "listener/auth/auth_server.hpp"

namespace krav::listener::auth {

ClientAuth ClientAuthMode(const AuthServer& c) {
  ClientAuth mode = ClientAuth::None;
  if (c.ClientAuthType == "request") mode = ClientAuth::Request;
  else if (c.ClientAuthType == "require-any") mode = ClientAuth::RequireAny;
  else if (c.ClientAuthType == "verify-if-given") mode = ClientAuth::VerifyIfGiven;
  else if (c.ClientAuthType == "require-and-verify") mode = ClientAuth::RequireAndVerify;
  if (mode == ClientAuth::None && !c.ClientAuthCert.empty()) mode = ClientAuth::RequireAndVerify;
  return mode;
}

Error CheckTLSSettings(const AuthServer& c) {
  bool haveCert = !c.Certificate.empty() && !c.PrivateKey.empty();
  if (!c.RealityConfig.PrivateKey.empty()) {
    if (haveCert) return Error::New("certificate is unavailable in reality");
    if (ClientAuthMode(c) != ClientAuth::None) return Error::New("client-auth is unavailable in reality");
    return Error::New("reality server is not available in this build");
  }
  if (haveCert) return Error::New("tls server is not available in this build");
  return {};
}

}  // namespace krav::listener::auth
