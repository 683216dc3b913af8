// The CONNECT-IP request's template, authority and header fields.
#include "transport/masque/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::masque {
namespace {

// Checks which names the parser finds, in order of appearance, and the error for each kind of
// broken template.
TEST(MasqueRequest, TemplateVariables) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string error;  // prefix; "" when the template is valid
  };
  const Case cases[] = {
      {"https://masque.example/", {}, ""},
      {"https://masque.example/.well-known/masque/ip/{target}/{ipproto}/", {"target", "ipproto"}, ""},
      {"https://m.example/ip{?target,ipproto}", {"target", "ipproto"}, ""},
      {"https://m.example/{+path:3}/{list*}", {"path", "list"}, ""},
      {"https://m.example/{", {}, "connect-ip: invalid URI template: unclosed expression at 18"},
      {"https://m.example/}", {}, "connect-ip: invalid URI template: unexpected '}' at 18"},
      {"https://m.example/{}", {}, "connect-ip: invalid URI template: empty expression"},
      {"https://m.example/{a b}", {}, "connect-ip: invalid URI template: bad variable name"},
      {"https://m.example/{a:x}", {}, "connect-ip: invalid URI template: bad prefix"},
  };
  for (const Case& c : cases) {
    auto got = TemplateVariables(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.names) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // Only the start of the message is compared, so extra detail at its end does not matter.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
  }
}

TEST(MasqueRequest, AVariableIsRefusedBeforeAnythingIsSent) {
  // The template is well formed, yet parsing it as a tunnel URI fails. The refusal needs no
  // connection, since the function takes just the text.
  auto got = ParseTunnelURI("https://m.example/ip/{target}/{ipproto}/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "connect-ip: IP flow forwarding not supported");
  // The space makes the scheme invalid. The text after the prefix comes from the URI parser and is
  // not checked.
  auto bad = ParseTunnelURI("ht tp://x/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("connect-ip: failed to parse URI: ", 0), 0u) << bad.error().Message();
}

TEST(MasqueRequest, Authorities) {
  // The authority always ends in a port: 443 is added when the URI has none, and a given one is
  // kept. IPv6 hosts stay in brackets, since otherwise the port could not be told from the
  // address.
  const std::pair<std::string, std::string> cases[] = {
      {"https://masque.example/", "masque.example:443"},
      {"https://masque.example:8443/", "masque.example:8443"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"https://[2001:db8::1]:9/", "[2001:db8::1]:9"},
      {"https://10.0.0.1", "10.0.0.1:443"},
  };
  for (const auto& [uri, authority] : cases) {
    auto u = ParseTunnelURI(uri);
    ASSERT_TRUE(u.ok()) << uri;
    EXPECT_EQ(AuthorityFromURL(*u), authority) << uri;
  }
}

TEST(MasqueRequest, FieldsOfEachTransport) {
  auto u = ParseTunnelURI("https://masque.example/ip?a=1");
  ASSERT_TRUE(u.ok());
  // Comparing whole vectors checks the order too. HTTP requires the pseudo-header fields, those
  // with a colon, to come before the regular ones. The authority has no port here, while the
  // HTTP/2 request below spells out 443.
  EXPECT_EQ(H3RequestFields(*u), (std::vector<Field>{{":method", "CONNECT"},
                                                     {":protocol", "cf-connect-ip"},
                                                     {":scheme", "https"},
                                                     {":path", "/ip?a=1"},
                                                     {":authority", "masque.example"},
                                                     {"capsule-protocol", "?1"}}));
  // This has the shape of a plain CONNECT, which carries no :scheme or :path. The protocol
  // therefore travels in the regular field cf-connect-proto and not in :protocol, and the query of
  // the URI is not sent.
  EXPECT_EQ(H2RequestFields(*u), (std::vector<Field>{{":method", "CONNECT"},
                                                     {":authority", "masque.example:443"},
                                                     {"cf-connect-proto", "cf-connect-ip"},
                                                     {"pq-enabled", "false"},
                                                     {"accept-encoding", "gzip"}}));
  // A URI without a path still needs a :path over HTTP/3, so it becomes "/". The port is not the
  // default one, so the HTTP/3 authority keeps it.
  auto bare = ParseTunnelURI("https://masque.example:4443");
  ASSERT_TRUE(bare.ok());
  // Indexes 3 and 4 rely on the field order checked above. Moving a field means changing these as
  // well.
  EXPECT_EQ(H3RequestFields(*bare)[3], (Field{":path", "/"}));
  EXPECT_EQ(H3RequestFields(*bare)[4], (Field{":authority", "masque.example:4443"}));
  for (const auto& [name, value] : H3RequestFields(*bare)) EXPECT_NE(name, "user-agent");
  for (const auto& [name, value] : H2RequestFields(*bare)) {
    EXPECT_NE(name, "user-agent");
    EXPECT_NE(name, ":scheme");
    EXPECT_NE(name, ":path");
  }
}

}  // namespace
}  // namespace krav::transport::masque
