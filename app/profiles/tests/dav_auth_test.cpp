/*
 * Checks how an HTTP authentication challenge is read and answered. challengedScheme tells which
 * scheme a header asks for, while parseDigestChallenge gives a value only for a Digest challenge
 * that can be answered. A parsed challenge goes on into digestAuthorization; basicAuthorization
 * needs just the name and the password.
 */
#include "profiles/dav_auth.hpp"

#include <gtest/gtest.h>

namespace tarvix::profiles {
namespace {

TEST(DavAuth, TheSchemeAndTheChallengeAsServersWriteThem) {
  // The two results are separate on purpose: a header can ask for Digest and still have no usable
  // challenge, for instance without a nonce. Where Basic and Digest are both offered, Digest is
  // chosen, even if it comes second.
  struct Case {
    const char* header;
    AuthScheme scheme;
    bool digest;
  } cases[] = {
      {R"(Digest realm="dav", nonce="abc", algorithm=MD5, qop="auth")", AuthScheme::digest, true},
      {R"(Basic realm="dav")", AuthScheme::basic, false},
      {R"(Basic realm="x", Digest realm="r", nonce="n", qop="auth-int")", AuthScheme::digest, true},
      {R"(Negotiate abc==, Digest nonce="n", qop=auth)", AuthScheme::digest, true},
      {R"(digest REALM="r", NONCE="n")", AuthScheme::digest, true},
      {R"(Digest realm="r")", AuthScheme::digest, false},                            // no nonce
      {R"(Digest realm="r", nonce="n", algorithm=SHA-256)", AuthScheme::digest, false},  // not ours
      {R"(Digest realm="r", nonce="n", qop="auth-conf")", AuthScheme::digest, false},
      {"Digest realm=\"r\", nonce=\"n\r\nX-Injected: 1\"", AuthScheme::digest, false},
      {R"(Digest realm="open)", AuthScheme::digest, false},
      {"Bearer", AuthScheme::none, false},
      {"", AuthScheme::none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(challengedScheme(c.header), c.scheme) << c.header;
    EXPECT_EQ(parseDigestChallenge(c.header).has_value(), c.digest) << c.header;
  }
  // The commas inside the quoted qop do not end the parameter, the backslashes before the inner
  // quotes are removed, and TRUE counts whatever its case.
  auto d = parseDigestChallenge(
      R"(Digest realm="a \"quoted\" realm", nonce="n1", opaque="o", algorithm=MD5-sess, qop="auth,auth-int", stale=TRUE)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->realm, "a \"quoted\" realm");
  EXPECT_EQ(d->algorithm, "MD5-sess");
  EXPECT_EQ(d->opaque, "o");
  EXPECT_TRUE(d->stale);
}

TEST(DavAuth, AnswersMatchThePublishedExample) {
  // The example exchange of RFC 2617, section 3.5.
  auto c = parseDigestChallenge(R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
                                R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  ASSERT_TRUE(c);
  // The fixed cnonce makes the response repeatable. The challenge names no algorithm, so the
  // answer says MD5, and of the two offered qop values it takes auth.
  auto answer = digestAuthorization(*c, "Mufasa", "Circle Of Life",
                                    DigestRequest{.method = "GET", .uri = "/dir/index.html", .cnonce = "0a4f113b"});
  EXPECT_EQ(answer,
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", algorithm=MD5, response="6629fae49393a05397450978507c4ef1", qop=auth, )"
            R"(nc=00000001, cnonce="0a4f113b", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace tarvix::profiles
