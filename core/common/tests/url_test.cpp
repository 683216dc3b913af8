/*
 * Pins down how URLs are parsed, printed and escaped, using literal inputs and exact expected
 * results. ParseURL is tested through the decoded fields, the accessors that split the host, and
 * String(), so one table row covers both directions. Failures are compared by their full message
 * text, which makes the wording part of the contract.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::url {
namespace {

TEST(UrlParse, PartsAndRoundTrip) {
  struct Case {
    // The last member is what String() must print. In the first row it differs from raw only in
    // the lower-cased scheme: path reads /a/b, yet %2F survives printing. host keeps the brackets
    // and the port, which Hostname() and Port() take apart.
    std::string raw, scheme, user, pass, host, hostname, port, path, query, fragment, string;
  };
  const Case cases[] = {
      {"HTTPS://u%40x:p%3Aw@[::1]:8443/a%2Fb?x=1#frag%20ment", "https", "u@x", "p:w", "[::1]:8443", "::1",
       "8443", "/a/b", "x=1", "frag ment", "https://u%40x:p%3Aw@[::1]:8443/a%2Fb?x=1#frag%20ment"},
      {"tls://dns.example", "tls", "", "", "dns.example", "dns.example", "", "", "", "", "tls://dns.example"},
      {"https://h/p?", "https", "", "", "h", "h", "", "/p", "", "", "https://h/p?"},
      {"udp:1.2.3.4", "udp", "", "", "", "", "", "", "", "", "udp:1.2.3.4"},
      {"http://[fe80::1%25eth0]:53/", "http", "", "", "[fe80::1%eth0]:53", "fe80::1%eth0", "53", "/", "", "",
       "http://[fe80::1%25eth0]:53/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.pass);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.string);
  }
}

TEST(UrlParse, Errors) {
  // An empty message means that the parse must succeed.
  const std::pair<std::string, std::string> cases[] = {
      {"http://a b", "invalid character \" \" in host name"},
      {"http://[::1", "missing ']' in host"},
      {"http://h:port", "invalid port \":port\" after host"},
      {"://x", "missing protocol scheme"},
      {"a:b/c:d", ""},  // an opaque URL, no error
      {"x:y/", ""},
      {"1:2", "first path segment in URL cannot contain colon"},
      {"http://h/\x01", "net/url: invalid control character in URL"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://[fe80::1%25%2F]/", "invalid URL escape \"%2F\""},
      // The host's error comes before the user part's.
      {"http://a^b@h^/", "invalid character \"^\" in host name"},
      {"http://a^b@h/", "net/url: invalid userinfo"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto u = ParseURL(raw);
    if (want.empty()) {
      EXPECT_TRUE(u.ok());
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Message(), want);
    }
  }
}

TEST(UrlParse, EscapedPathKeepsOnlyValidRawForms) {
  auto kept = ParseURL("http://h/a%2fb");
  ASSERT_TRUE(kept.ok());
  // The input form is kept because escaping the decoded /a/b afresh would lose the %2f; its
  // lower-case hex is left alone.
  EXPECT_EQ(kept->rawPath, "/a%2fb");
  EXPECT_EQ(kept->EscapedPath(), "/a%2fb");
  // A raw path that is no valid escaped form is escaped again.
  auto redone = ParseURL("http://h/a b");
  ASSERT_TRUE(redone.ok());
  EXPECT_EQ(redone->EscapedPath(), "/a%20b");
}

TEST(UrlEscape, ModesAndQuery) {
  EXPECT_EQ(Escape("a b/?", Encoding::Path), "a%20b/%3F");
  EXPECT_EQ(Escape("a b/;", Encoding::PathSegment), "a%20b%2F%3B");
  EXPECT_EQ(Escape("a b&", Encoding::QueryComponent), "a+b%26");
  EXPECT_EQ(Escape("u:@", Encoding::UserPassword), "u%3A%40");
  // A plus sign decodes to a space in a query component but stays a plus in a path.
  EXPECT_EQ(*Unescape("a+b%21", Encoding::QueryComponent), "a b!");
  EXPECT_EQ(*Unescape("a+b", Encoding::Path), "a+b");
  EXPECT_TRUE(ValidEncoded("/a%2Fb;x", Encoding::Path));
  EXPECT_FALSE(ValidEncoded("/a b", Encoding::Path));
  Error first;
  // The pair with %zz is dropped and reported through first, but parsing goes on, so c still
  // arrives. Encode orders by key, which moves a before b, keeps both values of a in input order,
  // and writes the bare c as "c=".
  auto q = ParseQuery("b=2&a=1&a=%20&bad=%zz&c", &first);
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.All("a").size(), 2u);
  EXPECT_TRUE(q.Has("c"));
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_EQ(q.Encode(), "a=1&a=+&b=2&c=");
  EXPECT_EQ(first.Message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace krav::url
