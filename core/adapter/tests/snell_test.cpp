// The snell and gost-relay entries as the parser builds them: versions,
// reuse and UDP rules, settings errors, the server address, the warning
// about exposed relay credentials; and what the Snell layers write over a
// recorded connection behind simple-obfs.
#include "adapter/outbound/gost_relay.hpp"
#include "adapter/outbound/snell.hpp"
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "common/structure/value.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/recording_conn.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// Goes from JSON text to a decoded option and then an adapter. A failure at either of the first
// two steps comes back as an error, so a test sees every outcome in one Result. The text must be a
// JSON object, because IfMap() is dereferenced unchecked. No "type" key is needed, since the
// parser is not involved.
template <class Option, class Made>
Result<Made> Build(const std::string& json, Result<Made> (*make)(const Option&, std::string)) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  Option o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  // A function pointer carries no default arguments, so the second argument has to be given here.
  return make(o, "");
}

// The extra text is spliced in right after the psk field, so it must be empty or begin with a
// comma: ,"version":2 ends the entry as "psk":"k","version":2}. Doubled braces in the format
// string come out as single ones.
Result<std::shared_ptr<Snell>> SnellFrom(const std::string& extra, const std::string& server = "127.0.0.1",
                                         int port = 443) {
  return Build<SnellOption, std::shared_ptr<Snell>>(
      fmt::format(R"({{"name":"s","server":"{}","port":{},"psk":"k"{}}})", server, port, extra), &NewSnell);
}

TEST(SnellAdapter, VersionsReuseAndUDP) {
  struct Case {
    std::string extra;
    // When this is set, construction must fail with exactly this message, and the version and
    // reuse columns are not looked at.
    std::string err;
    // The version the adapter ends up with, not the one written: 0 or a missing one gives 1, and 5
    // gives 4.
    int version;
    // The effective reuse: version 2 has it even with "reuse":false, version 3 lacks it even with
    // "reuse":true, and version 4 follows the setting.
    bool reuse;
  };
  const std::vector<Case> cases = {
      {"", "", 1, false},
      {R"(,"version":0)", "", 1, false},
      {R"(,"version":2)", "", 2, true},
      {R"(,"version":2,"reuse":false)", "", 2, true},
      {R"(,"version":3,"reuse":true)", "", 3, false},
      {R"(,"version":3,"udp":true)", "", 3, false},
      {R"(,"version":4)", "", 4, false},
      {R"(,"version":4,"reuse":true)", "", 4, true},
      {R"(,"version":5,"reuse":true,"udp":true)", "", 4, true},
      {R"(,"version":6)", "snell version error: 6", 0, false},
      {R"(,"version":-1)", "snell version error: -1", 0, false},
      {R"(,"version":2,"udp":true)", "snell version 2 not support UDP", 0, false},
      {R"(,"udp":true)", "snell version 1 not support UDP", 0, false},
      {R"(,"obfs-opts":{"mode":"websocket"})", "snell 127.0.0.1:443 obfs mode error: websocket", 0, false},
      {R"(,"obfs-opts":{"mode":"tls"})", "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto s = SnellFrom(c.extra);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.err);
      // A failed result holds no adapter, so the checks below, which dereference it, must be
      // passed over.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->Version(), c.version);
    EXPECT_EQ((*s)->Reuse(), c.reuse);
    // Holds for every accepted row, including versions 1 and 2, which reject "udp":true.
    EXPECT_TRUE((*s)->SupportUOT());
    EXPECT_EQ((*s)->Type(), AdapterType::Snell);
  }
  // No host is given here, so the one read back is the default filled in for tls mode.
  auto tls = SnellFrom(R"(,"obfs-opts":{"mode":"tls"})");
  EXPECT_EQ((*tls)->ObfsOption().Host, "bing.com");
  auto v6 = SnellFrom("", "2001:db8::1", 443);
  ASSERT_TRUE(v6.ok());
  // An IPv6 server is bracketed, so that its own colons cannot be confused with the one before the
  // port.
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:443");

  // The parser's row.
  auto v = structure::ParseJSON(R"({"name":"s","type":"snell","server":"127.0.0.1","port":1,"psk":"k"})");
  // Unlike SnellFrom, this goes through ParseProxy, so the entry needs its "type" to select the
  // adapter.
  auto p = ParseProxy(*v->IfMap());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Type(), AdapterType::Snell);
}

Metadata Target() {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = 80;
  return m;
}

// The session ticket extension's data length in a simple-obfs ClientHello.
size_t TicketLength(const std::vector<uint8_t>& hello) {
  // Searches for the extension type 0x0023 byte by byte instead of parsing the hello. The two
  // bytes after it are the big-endian length: 00 23 00 10 gives 16. The i + 4 bound keeps both the
  // type and the length inside the buffer.
  for (size_t i = 0; i + 4 <= hello.size(); ++i)
    if (hello[i] == 0x00 && hello[i + 1] == 0x23) {
      size_t n = size_t(hello[i + 2]) << 8 | hello[i + 3];
      // A match with a zero length, or one that runs past the end, is passed over and the search
      // goes on. That leaves 0 to mean that no ticket with data was found.
      if (i + 4 + n <= hello.size() && n > 0) return n;
    }
  return 0;
}

TEST(SnellAdapter, SimpleObfsCarriesTheFirstWrites) {
  // Versions 1 to 3: the chunk stream writes its salt alone, so the
  // ticket holds the 16 bytes and the header follows in a record.
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto s = SnellFrom(fmt::format(R"(,"version":{},"obfs-opts":{{"mode":"tls","host":"obfs.test"}})", version));
    ASSERT_TRUE(s.ok());
    // A fresh recorder for each version, so that the write count and the indexes below start from
    // zero.
    auto rec = std::make_shared<RecordingConn>();
    auto c = Await((*s)->StreamConnContext(Context::Background(), rec, Target()));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // Exactly two writes: the ClientHello carrying the salt, then the record with the header. The
    // count is asserted first because both are indexed below.
    ASSERT_EQ(rec->writes.size(), 2u);
    EXPECT_EQ(TicketLength(rec->writes[0]), 16u);
    EXPECT_EQ(rec->writes[1][0], 0x17);  // application data
    // 54 bytes in all, of which the first 5 are the TLS record header.
    EXPECT_EQ(rec->writes[1].size(), 5u + 2 + 16 + 15 + 16);
  }
  // Version 4: salt, first frame and its padding in one write, the ticket.
  auto s = SnellFrom(R"(,"version":4,"obfs-opts":{"mode":"tls","host":"obfs.test"})");
  auto rec = std::make_shared<RecordingConn>();
  ASSERT_TRUE(Await((*s)->StreamConnContext(Context::Background(), rec, Target())).ok());
  // One write here against two above: nothing may follow the ClientHello, as the whole first frame
  // travels in its ticket.
  ASSERT_EQ(rec->writes.size(), 1u);
  const size_t n = TicketLength(rec->writes[0]);
  // The padding length varies, so a range is checked: 326 bytes with 256 of padding, up to 581
  // with 511. The other terms are the same in both bounds.
  EXPECT_GE(n, 16u + 23 + 256 + 15 + 16);
  EXPECT_LE(n, 16u + 23 + 511 + 15 + 16);

  // HTTP mode to a server on port 80 names the bare host.
  auto h = SnellFrom(R"(,"obfs-opts":{"mode":"http","host":"obfs.test"})", "127.0.0.1", 80);
  auto hr = std::make_shared<RecordingConn>();
  ASSERT_TRUE(Await((*h)->StreamConnContext(Context::Background(), hr, Target())).ok());
  ASSERT_FALSE(hr->writes.empty());
  std::string head(hr->writes[0].begin(), hr->writes[0].end());
  // The line end belongs to the search text: "Host: obfs.test:80" would not match, which is how
  // the missing port is proved.
  EXPECT_NE(head.find("Host: obfs.test\r\n"), std::string::npos) << head.substr(0, 200);
}

TEST(GostRelayAdapter, SettingsAndExposedCredentials) {
  auto relay = [](const std::string& extra, int port = 8443) {
    return Build<GostRelayOption, std::shared_ptr<GostRelay>>(
        fmt::format(R"({{"name":"g","server":"127.0.0.1","port":{}{}}})", port, extra), &NewGostRelay);
  };
  // 0 and 65536 are the nearest values outside the valid range 1 to 65535. The message carries the
  // entry's name, g.
  for (int port : {0, 65536, -1}) {
    auto g = relay("", port);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Message(), "gost-relay g requires a valid server and port");
  }
  auto noServer = Build<GostRelayOption, std::shared_ptr<GostRelay>>(R"({"name":"g","server":"","port":1})",
                                                                     &NewGostRelay);
  ASSERT_FALSE(noServer.ok());
  struct Case {
    std::string extra;
    bool exposed;
  };
  // One warning per adapter made, naming the entry, never the secret.
  {
    // Must exist before the adapter is made, since the warning is logged during construction.
    LogCapture logs;
    auto g = relay(R"(,"username":"u","password":"hunter2")");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(logs.Count("[GostRelay] g: the user name and password travel without TLS", log::LogLevel::WARNING), 1);
    EXPECT_FALSE(logs.Has("hunter2"));
    auto safe = relay(R"(,"username":"u","password":"p","tls":true)");
    ASSERT_TRUE(safe.ok());
    // Searches by the tag alone, so any further relay warning would raise the count. It stays at
    // 1, from the first adapter, because the one with TLS adds none.
    EXPECT_EQ(logs.Count("[GostRelay]", log::LogLevel::WARNING), 1);
  }
  // Exposed means that a user name or password is set and the link does not protect it: either
  // there is no TLS, or the certificate check is off with no fingerprint to replace it. The last
  // row has unverified TLS but no credentials, so there is nothing to expose.
  for (const auto& c : std::vector<Case>{
           {"", false},
           {R"(,"username":"u")", true},
           {R"(,"password":"p")", true},
           {R"(,"username":"u","tls":true)", false},
           {R"(,"username":"u","tls":true,"skip-cert-verify":true)", true},
           {R"(,"username":"u","tls":true,"skip-cert-verify":true,"fingerprint":"ab")", false},
           {R"(,"tls":true,"skip-cert-verify":true)", false},
       }) {
    SCOPED_TRACE(c.extra);
    auto g = relay(c.extra);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ((*g)->CredentialsExposed(), c.exposed);
  }
  // Both settings belong to the general proxy information, so they are read back through
  // ProxyInfo().
  auto mux = relay(R"(,"mux":true,"dialer-proxy":"other")");
  ASSERT_TRUE(mux.ok());
  EXPECT_TRUE((*mux)->ProxyInfo().SMUX);
  EXPECT_EQ((*mux)->ProxyInfo().DialerProxy, "other");
  EXPECT_EQ((*mux)->Type(), AdapterType::GostRelay);
  auto v6 = Build<GostRelayOption, std::shared_ptr<GostRelay>>(R"({"name":"g","server":"::1","port":9})",
                                                               &NewGostRelay);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)->Addr(), "[::1]:9");
}

}  // namespace
}  // namespace krav::adapter::outbound
