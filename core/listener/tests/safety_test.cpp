// The shared safety pieces of the protocol servers: which destinations
// count as private, the refusal and its text, the secret table and the
// first-request bound.
#include "component/destpolicy/destpolicy.hpp"
#include "listener/safety/first_request.hpp"
#include "listener/safety/secret_table.hpp"
#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

namespace krav::listener::safety {
namespace {

TEST(DestinationPolicy, PrivateRanges) {
  struct Case {
    const char* ip;
    bool priv;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.8.9.10", true},      {"0.0.0.0", true},        {"0.1.2.3", true},
      {"10.20.30.40", true},    {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},    {"169.254.169.254", true}, {"224.0.0.251", true},    {"239.1.1.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},       {"192.0.2.1", false},     {"::1", true},
      {"::", true},             {"fe80::1", true},         {"fc00::1", true},        {"fd12:3456::1", true},
      {"ff02::1", true},        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},    {"64:ff9b::7f00:1", true}, {"2001:4860::8888", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(component::destpolicy::IsPrivateDestination(*IpAddr::Parse(c.ip)), c.priv);
  }
  // An address that was not set counts as private, so it is refused wherever private destinations
  // are off.
  EXPECT_TRUE(component::destpolicy::IsPrivateDestination(IpAddr()));
}

TEST(DestinationPolicy, RefusedOnlyWhenTheListenerSaysSo) {
  Metadata m;
  m.Type = Type::TROJAN;
  m.InName = "t1";
  // The flag is still at its default here, so loopback passes; the checks below differ by the flag
  // and the address.
  EXPECT_TRUE(component::destpolicy::Check(m, *IpAddr::Parse("127.0.0.1"), 80, false).ok());
  m.PrivateDestinationsOff = true;
  auto st = component::destpolicy::Check(m, *IpAddr::Parse("::ffff:127.0.0.1"), 80, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "destination 127.0.0.1:80 refused: private destinations are off for this listener");
  EXPECT_TRUE(component::destpolicy::Check(m, *IpAddr::Parse("192.0.2.1"), 80, false).ok());
}

TEST(SecretTable, FindsByWholeSecretOnly) {
  SecretTable<std::string> t;
  t.Put("secret-one", "alice");
  t.Put("secret-two", "bob");
  t.Put("secret-one", "carol");  // a later user with the same secret wins
  ASSERT_NE(t.Find("secret-one"), nullptr);
  EXPECT_EQ(*t.Find("secret-one"), "carol");
  EXPECT_EQ(*t.Find("secret-two"), "bob");
  // A prefix and a change of letter case both miss, so the lookup compares the whole secret
  // exactly.
  EXPECT_EQ(t.Find("secret-on"), nullptr);
  EXPECT_EQ(t.Find("SECRET-ONE"), nullptr);
  EXPECT_EQ(t.Find(""), nullptr);
  // Two, not three, because the repeated secret replaced its entry.
  EXPECT_EQ(t.size(), 2u);
  // Empty input is defined too: it has a digest that is not an empty string, and two empty secrets
  // compare equal.
  EXPECT_NE(SecretDigest(std::span<const uint8_t>()), "");
  EXPECT_TRUE(SecretEqual(std::span<const uint8_t>(), std::span<const uint8_t>()));
}

TEST(FirstRequestBound, ClosesASilentStreamKeepsAnAnsweredOne) {
  auto [a, b] = net::deadline::Pipe();
  // Nothing is written to the other end, so the read below can end only through the bound closing
  // b after 20 ms.
  FirstRequestBound silent(b, std::chrono::milliseconds(20));
  std::vector<uint8_t> buf(1);
  auto r = testsupport::Await(b->Read(buf));  // ends when the bound closes b
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(silent.Expired());

  auto [c, d] = net::deadline::Pipe();
  {
    // The scope destroys the bound after Done, and the exchange below shows that neither step
    // closes the stream.
    FirstRequestBound answered(d, std::chrono::milliseconds(20));
    answered.Done();
    EXPECT_FALSE(answered.Expired());
  }
  // Still open: a write reaches the other end.
  auto w = testsupport::Start(c->Write(testsupport::Bytes("x")));
  auto got = testsupport::Await(d->Read(buf));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(testsupport::Get(w).ok());
}

}  // namespace
}  // namespace krav::listener::safety
