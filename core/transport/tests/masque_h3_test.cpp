// The tunnel's own HTTP/3: QPACK header blocks through nghttp3, and the
// CONNECT-IP request against scripted servers on our QUIC layer.
#include "transport/masque/h3.hpp"
#include "transport/masque/wire.hpp"
#include "transport/tests/quic_loopback.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace krav::transport::masque {
namespace {

using testsupport::Await;

TEST(MasqueH3, HeaderBlocksRoundTrip) {
  // The 3000-byte value pushes the frame length past what a one-byte varint can hold, so the
  // longer length form is exercised too.
  const std::vector<Field> fields = {{":method", "CONNECT"},           {":protocol", "cf-connect-ip"},
                                     {":scheme", "https"},            {":path", "/?a=b"},
                                     {":authority", "m.example:8443"}, {"capsule-protocol", "?1"},
                                     {"x-long", std::string(3000, 'v')}};
  auto frame = EncodeHeadersFrame(4, fields);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  WireFrame f;
  auto used = ReadH3Frame(*frame, f);
  ASSERT_TRUE(used.ok());
  // The frame reader must consume the header and the whole payload, with no bytes left over.
  EXPECT_EQ(*used, frame->size());
  EXPECT_EQ(f.type, kH3FrameHeaders);
  // Dynamic table off: the prefix is two zero bytes (required insert count
  // 0, base 0).
  ASSERT_GE(f.value.size(), 2u);
  EXPECT_EQ(f.value[0], 0);
  EXPECT_EQ(f.value[1], 0);
  auto back = DecodeFieldSection(4, f.value);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, fields);
  // A block that refers to a dynamic table entry, and a cut one.
  const std::vector<uint8_t> dynamic = {0x02, 0x00, 0x80};
  // The first byte announces a required insert count of 1, and 0x80 refers to a dynamic table
  // entry. With the table off that entry can never arrive, so decoding has to fail and not wait.
  EXPECT_FALSE(DecodeFieldSection(4, dynamic).ok());
  std::vector<uint8_t> cut(f.value.begin(), f.value.begin() + 10);
  EXPECT_FALSE(DecodeFieldSection(4, cut).ok());
}

// A server that opens its control stream with the given SETTINGS (none
// when empty) and answers nothing else.
struct MasqueH3SettingsPeer {
  explicit MasqueH3SettingsPeer(std::vector<Setting> s) : settings(std::move(s)), loop(config()) {}
  // Both ends use this config. The control stream that the server opens needs the client's
  // allowance for unidirectional streams, and the client's own streams need the server's.
  static quic::Config config() {
    quic::Config c;
    c.MaxDatagramFrameSize = 65535;
    c.PeerUniStreams = 3;
    return c;
  }
  // Returns the client's end and keeps the server's in accepted. The handshake is awaited before
  // the control stream is opened, and an error at any step is returned in place of the connection.
  Result<quic::ConnPtr> Dial() {
    auto c = loop.Dial(config());
    if (!c.ok()) return c;
    auto server = loop.Accept();
    if (!server.ok()) return server.error();
    accepted = *server;
    if (!Await(accepted->HandshakeDone(Context::Background())).ok()) return errorf("handshake");
    if (!settings.empty()) {
      auto control = accepted->OpenUniStream();
      if (!control.ok()) return control.error();
      // A unidirectional HTTP/3 stream starts with its type, and SETTINGS must be the first frame
      // on a control stream. Both go out in one send, in that order.
      std::vector<uint8_t> prefix;
      AppendVarint(prefix, kH3StreamControl);
      auto frame = SettingsFrame(settings);
      prefix.insert(prefix.end(), frame.begin(), frame.end());
      (void)(*control)->Send(prefix, false);
      accepted->Flush();
      // Held in a member so that the handle outlives this call. HTTP/3 treats a closed control
      // stream as a connection error.
      stream = *control;
    }
    return c;
  }
  std::vector<Setting> settings;
  quic::testing::Accepting loop;
  quic::ConnPtr accepted;
  quic::StreamPtr stream;
};

TEST(MasqueH3, DialRefusesServersWithoutTheSettings) {
  struct Case {
    std::string name;
    std::vector<Setting> settings;
    bool skipExtendedConnect;
    std::string error;
  };
  // Each server lacks one thing the request needs. The last case sends the datagram setting with
  // value 0, which must count the same as leaving it out.
  const Case cases[] = {
      {"NoDatagrams", {{kSettingExtendedConnect, 1}}, false, "connect-ip: server didn't enable datagrams"},
      {"NoExtendedConnect", {{kSettingH3Datagram, 1}}, false, "connect-ip: server didn't enable Extended CONNECT"},
      {"DatagramsOff", {{kSettingExtendedConnect, 1}, {kSettingH3Datagram, 0}}, true,
       "connect-ip: server didn't enable datagrams"},
  };
  for (const Case& c : cases) {
    MasqueH3SettingsPeer peer(c.settings);
    auto conn = peer.Dial();
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().Message();
    auto t = H3ClientTransport::Bind(*conn);
    ASSERT_TRUE(t.ok()) << c.name;
    // The refusal should come from the settings. The ten seconds only keep a missed one from
    // hanging the test.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = Await(DialEx(ctx, *t, "https://m.example/", "cf-connect-ip", {}, c.skipExtendedConnect));
    cancel(Error());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    (*t)->Close();
  }
}

TEST(MasqueH3, TheDialContextBoundsTheWaitForSettings) {
  MasqueH3SettingsPeer peer({});  // never sends SETTINGS
  auto conn = peer.Dial();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // With no SETTINGS on the way, this deadline is the one thing that ends the wait.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = Await(ConnectTunnel(ctx, *conn, "https://m.example/"));
  cancel(Error());
  ASSERT_FALSE(r.ok());
  // ConnectTunnel puts its own prefix before the cause. DialEx, called directly in the test above,
  // returns the bare text.
  EXPECT_EQ(r.error().Message(), "failed to dial connect-ip: context deadline exceeded");
  // A template with a variable fails before anything is asked.
  MasqueH3SettingsPeer ready({{kSettingH3Datagram, 1}});
  auto conn2 = ready.Dial();
  ASSERT_TRUE(conn2.ok());
  // The background context has no deadline, so the error here has to come from the template
  // itself.
  auto v = Await(ConnectTunnel(Context::Background(), *conn2, "https://m.example/{target}"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "failed to dial connect-ip: connect-ip: IP flow forwarding not supported");
}

}  // namespace
}  // namespace krav::transport::masque
