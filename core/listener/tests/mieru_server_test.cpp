// The mieru listener's entry: the constructor's errors, the port bindings
// of a port list, and the metadata a CONNECT gives the tunnel.
#include "adapter/inbound/builders.hpp"
#include "listener/inbound/inbound.hpp"
#include "listener/mieru/mieru.hpp"

#include <gtest/gtest.h>

namespace krav::listener::mieru {
namespace {

// Hands back the parse result as it is, so that callers can look at the error. The argument must
// be a valid JSON object, since it is dereferenced at once.
Result<InboundListenerPtr> ParseMieru(const std::string& json) {
  auto m = structure::ParseJSON(json);
  return inbound::Parse("mieru", *m->IfMap());
}

TEST(MieruListener, ConstructorErrors) {
  struct Case {
    const char* name;
    std::string keys;
    std::string err;
  };
  // Messages nest by the stage that failed. A missing port carries only the outer prefix, while an
  // empty user map reads "failed to build mieru server config: failed to validate mieru option:
  // users is empty".
  const std::string outer = "failed to build mieru server config: ";
  const std::string both = outer + "failed to validate mieru option: ";
  // Each entry breaks a single key and keeps the others valid, so the expected message can come
  // from one check only.
  const Case cases[] = {
      {"lower-case transport", R"("port": "2000", "transport": "tcp", "users": {"a": "b"})",
       both + "transport must be TCP or UDP"},
      {"no port", R"("transport": "TCP", "users": {"a": "b"})", outer + "port is not set"},
      {"no users", R"("port": "2000", "transport": "TCP", "users": {})", both + "users is empty"},
      {"empty password", R"("port": "2000", "transport": "UDP", "users": {"a": ""})", both + "password is empty"},
      {"empty name", R"("port": "2000", "transport": "UDP", "users": {"": "b"})", both + "username is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys are spliced in after the name and before the closing brace, so a case must not end
    // with a comma.
    auto l = ParseMieru(R"({"name": "m", )" + c.keys + "}");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.err);
  }
  // A bad traffic pattern names it quoted.
  auto bad = ParseMieru(R"({"name": "m", "port": "2000", "transport": "TCP", "users": {"a": "b"},
                            "traffic-pattern": "***"})");
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared, as the decoder's own reason follows the last colon.
  EXPECT_NE(bad.error().Message().find(both + "failed to decode traffic pattern \"***\": "), std::string::npos)
      << bad.error().Message();
  // Required keys.
  EXPECT_FALSE(ParseMieru(R"({"name": "m", "port": "2000", "users": {"a": "b"}})").ok());
  // Leaving the users key out is another path than the empty map above. Here only the refusal is
  // checked, not its text.
  EXPECT_FALSE(ParseMieru(R"({"name": "m", "port": "2000", "transport": "TCP"})").ok());
}

TEST(MieruListener, PortBindingsFollowTheRanges) {
  auto m = structure::ParseJSON(R"({"name": "m", "port": "2000-2010,3000", "transport": "UDP", "users": {"a": "b"}})");
  auto o = std::make_shared<inbound::MieruOption>();
  // The option is decoded and built by hand, without a listener, so the bindings can be read and
  // no port is opened. Decode returns an error, so false means it worked.
  ASSERT_FALSE(structure::InboundDecoder().Decode(*m->IfMap(), o.get()));
  auto b = inbound::Base::New(o->Base);
  ASSERT_TRUE(b.ok());
  auto s = inbound::BuildMieruServerConfig(*o, *b);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The list "2000-2010,3000" gives one binding per item and not one per port: the range stays as
  // text in PortRange, while the single port goes to Port and leaves PortRange empty. This must
  // stop the test on failure, as the lines below index both.
  ASSERT_EQ(s->Bindings.size(), 2u);
  EXPECT_EQ(s->Bindings[0].PortRange, "2000-2010");
  EXPECT_FALSE(s->Bindings[0].TCP);
  EXPECT_EQ(s->Bindings[1].Port, 3000);
  EXPECT_TRUE(s->Bindings[1].PortRange.empty());
  EXPECT_EQ(s->Users.at("a"), "b");
}

TEST(MieruListener, ConnectMetadata) {
  struct Case {
    const char* name;
    std::string host;
    IpAddr ip;
    std::string wantHost;
    IpAddr wantIP;
  };
  const Case cases[] = {
      {"host name", "example.com", IpAddr(), "example.com", IpAddr()},
      {"mapped IPv4", "", *IpAddr::Parse("::ffff:10.0.0.1"), "", IpAddr::V4(10, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata request;
    request.Host = c.host;
    request.DstIP = c.ip;
    request.DstPort = 443;
    request.InUser = "bob";
    // The client address goes in as one object and is expected back split into SrcIP and SrcPort.
    request.RawSrcAddr = std::make_shared<TcpAddr>(IpAddr::V4(192, 0, 2, 7), 5555);
    request.InIP = IpAddr::V4(127, 0, 0, 1);
    request.InPort = 2000;
    // The request sets neither the type, the network nor the listener name: the first two must
    // come from ConnectMetadata itself, the name from the addition passed here.
    auto m = ConnectMetadata(request, {adapter::inbound::WithInName("mieru-in")});
    EXPECT_EQ(m.Type, Type::MIERU);
    EXPECT_EQ(m.NetWork, NetWork::TCP);
    EXPECT_EQ(m.Host, c.wantHost);
    EXPECT_EQ(m.DstIP, c.wantIP);
    EXPECT_EQ(m.DstPort, 443);
    EXPECT_EQ(m.InUser, "bob");
    EXPECT_EQ(m.InName, "mieru-in");
    EXPECT_EQ(m.SrcIP, IpAddr::V4(192, 0, 2, 7));
    EXPECT_EQ(m.SrcPort, 5555);
    EXPECT_EQ(m.InPort, 2000);
  }
}

}  // namespace
}  // namespace krav::listener::mieru
