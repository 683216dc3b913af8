/*
 * Checks who has to log in on a listener: which authenticator a store hands out, how the gate
 * chooses a store from the peer's address, and which TLS settings exclude each other. The gate
 * test sets the shared allowed and skip lists and empties them at the end, so that later tests do
 * not inherit them. The default store is shared as well, and the tests rely on it having no
 * authenticator.
 */
#include "listener/auth/auth.hpp"
#include "listener/auth/auth_server.hpp"

#include "adapter/inbound/access.hpp"

#include <gtest/gtest.h>

namespace krav::listener::auth {
namespace {

using component::auth::AuthUser;
using component::auth::NewAuthenticator;

AddrPtr Tcp(std::string_view ip) { return std::make_shared<TcpAddr>(*IpAddr::Parse(ip), 1000); }

TEST(AuthStore, ReplacedWhole) {
  auto store = NewAuthStore(nullptr);
  EXPECT_FALSE(store->Authenticator());
  // With a name given twice the later password wins.
  store->SetAuthenticator(NewAuthenticator({{"a", "1"}, {"a", "2"}}));
  auto a = store->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("a", "2"));
  EXPECT_FALSE(a->Verify("a", "1"));
  // An empty list means no authentication at all.
  store->SetAuthenticator(NewAuthenticator({}));
  EXPECT_FALSE(store->Authenticator());
  // The old authenticator stays usable by whoever holds it.
  EXPECT_TRUE(a->Verify("a", "2"));
}

TEST(AuthStore, NilAndDefault) {
  // Setting an authenticator here has no effect, which lets the gate return this store to mean
  // that no login is needed.
  NilAuthStore()->SetAuthenticator(NewAuthenticator({{"a", "1"}}));
  EXPECT_FALSE(NilAuthStore()->Authenticator());
  EXPECT_EQ(DefaultAuthStore(), DefaultAuthStore());
  EXPECT_NE(DefaultAuthStore(), NilAuthStore());
  EXPECT_FALSE(DefaultAuthStore()->Authenticator());
}

TEST(AuthGate, AppliesToDefaultListenersAndDefaultStore) {
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("10.0.0.0/8")});
  adapter::inbound::SetSkipAuthPrefixes({*IpPrefix::Parse("10.1.0.0/16")});
  auto own = NewAuthStore(NewAuthenticator({{"u", "p"}}));
  struct Case {
    AddrPtr remote;
    AuthStorePtr store;
    bool isDefault;
    AuthStorePtr want;
  };
  const Case cases[] = {
      {Tcp("192.168.1.1"), own, false, own},  // own users: no gate
      {Tcp("192.168.1.1"), own, true, nullptr},
      {Tcp("192.168.1.1"), DefaultAuthStore(), false, nullptr},
      {Tcp("10.2.0.1"), DefaultAuthStore(), false, DefaultAuthStore()},
      {Tcp("10.1.0.1"), DefaultAuthStore(), true, NilAuthStore()},
      {Tcp("10.1.0.1"), own, true, NilAuthStore()},
  };
  for (const auto& c : cases) EXPECT_EQ(LanGate(c.remote, c.store, c.isDefault), c.want) << c.remote->String();
  adapter::inbound::SetAllowedIPs({});
  adapter::inbound::SetSkipAuthPrefixes({});
}

TEST(AuthServerSettings, TLSAndReality) {
  AuthServer c;
  EXPECT_FALSE(CheckTLSSettings(c));
  c.RealityConfig.PrivateKey = "key";
  c.Certificate = "cert";
  c.PrivateKey = "pk";
  EXPECT_EQ(CheckTLSSettings(c).Message(), "certificate is unavailable in reality");
  // The certificate is reported first, so it has to go before the client-auth error can show.
  c.Certificate.clear();
  c.ClientAuthCert = "ca";
  EXPECT_EQ(ClientAuthMode(c), ClientAuth::RequireAndVerify);
  EXPECT_EQ(CheckTLSSettings(c).Message(), "client-auth is unavailable in reality");
  c.ClientAuthCert.clear();
  c.ClientAuthType = "request";
  EXPECT_EQ(ClientAuthMode(c), ClientAuth::Request);
  c.ClientAuthType = "bogus";
  EXPECT_EQ(ClientAuthMode(c), ClientAuth::None);
}

}  // namespace
}  // namespace krav::listener::auth
