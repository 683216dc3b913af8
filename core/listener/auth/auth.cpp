/*
 * Chooses the user store that applies to a connection and turns a listener's certificate settings
 * into a TLS server context. The default and nil stores are single shared objects, and LanGate
 * relies on that by comparing pointers. CheckTLSSettings rejects settings that conflict with
 * Reality, while NewTLSServer loads the key pair and, for verifying modes, the client CAs.
 */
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

// A store other than the shared default passes straight through unless defaultListener is set.
// Otherwise a false IsRemoteAddrDisAllowed gives a null pointer, which is not the same as
// NilAuthStore, so callers have to test for null before using the result.
AuthStorePtr LanGate(const AddrPtr& remote, const AuthStorePtr& store, bool defaultListener) {
  if (!defaultListener && store != DefaultAuthStore()) return store;
  if (!adapter::inbound::IsRemoteAddrDisAllowed(remote)) return nullptr;
  if (adapter::inbound::SkipAuthRemoteAddr(remote)) return NilAuthStore();
  return store;
}

}  // namespace krav::listener::auth

#include "listener/auth/auth_server.hpp"

#include "component/ca/keypair.hpp"
#include "component/ech/key.hpp"
#include "component/ntp/ntp.hpp"

namespace krav::listener::auth {

ClientAuth ClientAuthMode(const AuthServer& c) {
  ClientAuth mode = ClientAuth::None;
  if (c.ClientAuthType == "request") mode = ClientAuth::Request;
  else if (c.ClientAuthType == "require-any") mode = ClientAuth::RequireAny;
  else if (c.ClientAuthType == "verify-if-given") mode = ClientAuth::VerifyIfGiven;
  else if (c.ClientAuthType == "require-and-verify") mode = ClientAuth::RequireAndVerify;
  // Empty and unknown types arrive here as None, and a client certificate raises that to
  // RequireAndVerify; "request" with a certificate stays Request.
  if (mode == ClientAuth::None && !c.ClientAuthCert.empty()) mode = ClientAuth::RequireAndVerify;
  return mode;
}

Error CheckTLSSettings(const AuthServer& c) {
  bool haveCert = !c.Certificate.empty() && !c.PrivateKey.empty();
  if (!c.RealityConfig.PrivateKey.empty()) {
    if (haveCert) return Error::New("certificate is unavailable in reality");
    if (ClientAuthMode(c) != ClientAuth::None) return Error::New("client-auth is unavailable in reality");
  }
  (void)haveCert;
  return {};
}

Result<component::tls::ServerContextPtr> NewTLSServer(const AuthServer& c) {
  namespace tls = component::tls;
  // A missing half of the pair is no error: the result is ok but holds a null context, which
  // callers must tell apart.
  if (c.Certificate.empty() || c.PrivateKey.empty()) return tls::ServerContextPtr();
  auto loader = component::ca::NewTLSKeyPairLoader(c.Certificate, c.PrivateKey);
  if (!loader.ok()) return loader.error();
  if (!c.EchKey.empty()) {
    auto keys = component::ech::LoadECHKey(c.EchKey);
    if (!keys.ok()) return keys.error();
    return Error::New("ech-key: serving ECH is not part of this build");
  }
  tls::ServerSettings s;
  s.Loader = *loader;
  s.Time = [] { return component::ntp::Now(); };
  s.ClientAuthMode = tls::ParseClientAuth(c.ClientAuthType, !c.ClientAuthCert.empty());
  // CAs are loaded just for the two verifying modes; under the others ClientAuthCert is not opened
  // here, so a bad one goes unreported.
  if (s.ClientAuthMode == tls::ClientAuth::VerifyIfGiven || s.ClientAuthMode == tls::ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(c.ClientAuthCert);
    if (!pool.ok()) return pool.error();
    s.ClientCAs = *pool;
  }
  s.NextProtos = {"http/1.1"};
  return tls::NewServerContext(std::move(s));
}

}  // namespace krav::listener::auth
