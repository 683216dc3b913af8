// The sudoku entries as the parser builds them: the server address, the
// construction checks (the protocol configuration is checked at once), the
// padding defaults, the httpmask mapping over the flat keys, the text
// normalisations, the per-dial configuration, and Close.
#include "adapter/outbound/sudoku.hpp"
#include "common/structure/structure.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

// The extra text follows a valid "key", so a case can repeat that key; the blank-key case relies
// on the later value winning. Decoding errors and construction errors both come back as the
// result's error.
Result<std::shared_ptr<Sudoku>> SudokuFrom(const std::string& extra, const std::string& server = "127.0.0.1",
                                           int port = 443) {
  auto v = structure::ParseJSON(
      fmt::format(R"({{"name":"s","server":"{}","port":{},"key":"the key"{}}})", server, port, extra));
  if (!v.ok()) return v.error();
  SudokuOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewSudoku(o, "");
}

// No case here touches the network: a bad entry has to fail in NewSudoku itself. The ports check
// both edges, with 65535 accepted and 0 and 65536 refused. AES-128-GCM in capitals is refused, so
// the method name is matched by case.
TEST(SudokuAdapter, ConstructionChecksAndAddress) {
  struct Case {
    std::string extra, server;
    int port;
    std::string err;   // empty: built
    std::string addr;  // when built
  };
  const Case cases[] = {
      {"", "2001:db8::1", 443, "", "[2001:db8::1]:443"},
      {"", "example.com", 443, "", "example.com:443"},
      {"", "10.0.0.1", 65535, "", "10.0.0.1:65535"},
      {"", "10.0.0.1", 0, "invalid port: 0", ""},
      {"", "10.0.0.1", 65536, "invalid port: 65536", ""},
      {"", "", 443, "server is required", ""},
      {R"(,"key":"  ")", "10.0.0.1", 443, "key is required", ""},
      {R"(,"table-type":"sideways")", "10.0.0.1", 443, "table-type must be prefer_ascii", ""},
      {R"(,"custom-table":"xx")", "10.0.0.1", 443, "build table(s) failed: ", ""},
      {R"(,"aead-method":"AES-128-GCM")", "10.0.0.1", 443,
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none", ""},
      {R"(,"padding-min":40,"padding-max":20)", "10.0.0.1", 443, "padding-max (20) must be >= padding-min (40)", ""},
      {R"(,"http-mask-mode":"tube")", "10.0.0.1", 443, "invalid http-mask-mode: tube", ""},
      {R"(,"path-root":"a/b")", "10.0.0.1", 443, "invalid http-mask-path-root", ""},
      {R"(,"http-mask-multiplex":"sometimes")", "10.0.0.1", 443, "invalid http-mask-multiplex: sometimes", ""},
      {R"(,"aead-method":"none")", "10.0.0.1", 443, "", "10.0.0.1:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.extra);
    auto s = SudokuFrom(c.extra, c.server, c.port);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.ok());
      // Only the start of the message is compared, because the table error goes on with details
      // after "build table(s) failed: ".
      EXPECT_EQ(s.error().Message().rfind(c.err, 0), 0u) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->Addr(), c.addr);
    // The protocol configuration has to carry the same joined address as the adapter, with the
    // brackets around an IPv6 server.
    EXPECT_EQ((*s)->BaseConf().ServerAddress, c.addr);
    EXPECT_EQ((*s)->Type(), AdapterType::Sudoku);
    EXPECT_TRUE((*s)->SupportUDP());
    EXPECT_TRUE((*s)->SupportUOT());
  }
}

// Without keys the padding is 10 to 30. A lone padding-max of 5 is below the default minimum and
// gives 5 and 5; a lone padding-min of 40 is above the default maximum and gives 40 and 40. So one
// key never leaves the range inverted, while two contradictory keys are an error in the test
// above.
TEST(SudokuAdapter, PaddingAndMaskSettings) {
  struct Case {
    std::string extra;
    int min, max;
    bool maskOff;
    std::string mode, root, multiplex;
  };
  // For the path root the flat key still counts when the mapping has none: " top " beside an
  // httpmask with only multiplex becomes "top". Multiplex does not fall back this way.
  const Case cases[] = {
      {"", 10, 30, false, "legacy", "", "off"},
      {R"(,"padding-max":5)", 5, 5, false, "legacy", "", "off"},
      {R"(,"padding-min":40)", 40, 40, false, "legacy", "", "off"},
      {R"(,"padding-min":20,"padding-max":25)", 20, 25, false, "legacy", "", "off"},
      {R"(,"http-mask":false,"http-mask-mode":"stream")", 10, 30, true, "stream", "", "off"},
      // The mapping turns the mask on unless it says disable.
      {R"(,"http-mask":false,"httpmask":{})", 10, 30, false, "legacy", "", "off"},
      {R"(,"httpmask":{"disable":true})", 10, 30, true, "legacy", "", "off"},
      // Without its own multiplex the mapping gives "off" over the flat key.
      {R"(,"http-mask-multiplex":"on","httpmask":{"mode":"poll","path-root":" r "})", 10, 30, false, "poll", "r",
       "off"},
      {R"(,"path-root":" top ","httpmask":{"multiplex":" auto "})", 10, 30, false, "legacy", "top", "auto"},
      // Kept as written, normalised at every use.
      {R"(,"http-mask-multiplex":"  ON ")", 10, 30, false, "legacy", "", "  ON "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto s = SudokuFrom(c.extra);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const auto& conf = (*s)->BaseConf();
    EXPECT_EQ(conf.PaddingMin, c.min);
    EXPECT_EQ(conf.PaddingMax, c.max);
    // The option says "http-mask" but the configuration stores the opposite, so maskOff is true
    // where the entry turns the mask off.
    EXPECT_EQ(conf.DisableHTTPMask, c.maskOff);
    EXPECT_EQ(conf.HTTPMaskMode, c.mode);
    EXPECT_EQ(conf.HTTPMaskPathRoot, c.root);
    // This one is compared with its blanks and capitals kept, since normalizeHTTPMaskMultiplex is
    // applied later, where the value is used.
    EXPECT_EQ(conf.HTTPMaskMultiplex, c.multiplex);
    // No case sets these two, so they check the defaults: chacha20-poly1305 and the pure downlink
    // on.
    EXPECT_EQ(conf.AEADMethod, "chacha20-poly1305");
    EXPECT_TRUE(conf.EnablePureDownlink);
  }
}

// Both helpers trim blanks and ignore case. An unknown multiplex word becomes "off" here, although
// the constructor refuses it, so the helper has a fixed answer for any text.
TEST(SudokuAdapter, TextNormalisations) {
  const std::pair<std::string, std::string> multiplex[] = {
      {"on", "on"}, {"  ON ", "on"}, {"Auto", "auto"}, {"", "off"}, {"off", "off"}, {"sometimes", "off"}};
  for (const auto& [in, want] : multiplex) EXPECT_EQ(normalizeHTTPMaskMultiplex(in), want) << in;
  // Only the tunnel modes count as enabled; legacy, an empty mode and an unknown word all give
  // false.
  const std::pair<std::string, bool> modes[] = {{"stream", true}, {" POLL ", true}, {"auto", true}, {"ws", true},
                                                {"legacy", false}, {"", false}, {"tube", false}};
  for (const auto& [in, want] : modes) EXPECT_EQ(httpTunnelModeEnabled(in), want) << in;
}

// Each dial gets a configuration of its own from buildConfig, carrying that connection's
// destination, while BaseConf describes the server.
TEST(SudokuAdapter, PerDialConfiguration) {
  auto s = SudokuFrom("");
  ASSERT_TRUE(s.ok());
  Metadata byName;
  byName.Host = "example.com";
  byName.DstPort = 80;
  auto c = (*s)->buildConfig(&byName);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The host name goes into the target as it stands, without being resolved on this side.
  EXPECT_EQ(c->TargetAddress, "example.com:80");
  Metadata v6;
  v6.DstIP = *IpAddr::Parse("2001:db8::2");
  v6.DstPort = 53;
  // An IPv6 destination is bracketed so that the port can be told from the address.
  EXPECT_EQ((*s)->buildConfig(&v6)->TargetAddress, "[2001:db8::2]:53");
  Metadata none;
  none.DstPort = 80;
  Metadata noPort;
  noPort.Host = "example.com";
  // Three ways to have no usable destination: no metadata at all, a port without host or address,
  // and a host with port 0. All share one message.
  const std::vector<const Metadata*> bads = {nullptr, &none, &noPort};
  for (const Metadata* m : bads) {
    auto bad = (*s)->buildConfig(m);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "invalid metadata for sudoku outbound");
  }
  // Fails before any network activity.
  auto d = testsupport::Await((*s)->DialContext(Context::Background(), none));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "invalid metadata for sudoku outbound");
}

// Close drops the shared clients and always succeeds; the adapter still
// dials afterwards (here to a closed port, so the dial's own error shows).
TEST(SudokuAdapter, CloseTwiceThenDial) {
  // Nothing listens on this port, so the connection is refused at once and the test needs no
  // server.
  const uint16_t closedPort = testsupport::FreeLoopbackPort();
  // The three entries cover multiplexing off, on with the legacy mode, and auto with a tunnel
  // mode, so Close runs with different client settings.
  for (std::string extra : {std::string(), std::string(R"(,"http-mask-multiplex":"on")"),
                            std::string(R"(,"http-mask-mode":"stream","http-mask-multiplex":"auto")")}) {
    SCOPED_TRACE(extra);
    auto s = SudokuFrom(extra, "127.0.0.1", closedPort);
    ASSERT_TRUE(s.ok());
    // An Error converts to false when there is none, so these lines expect success. Closing a
    // second time must be harmless.
    EXPECT_FALSE((*s)->Close());
    EXPECT_FALSE((*s)->Close());
    Metadata m;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = 80;
    auto d = testsupport::Await((*s)->DialContext(Context::Background(), m));
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().Message().find(fmt::format("127.0.0.1:{} connect error", closedPort)), std::string::npos)
        << d.error().Message();
    EXPECT_FALSE((*s)->Close());
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
