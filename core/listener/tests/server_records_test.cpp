// The JSON texts of the protocol-server records: field order, omitted
// keys, sorted maps, and the nested records that are always written.
#include "listener/config/servers.hpp"
#include "listener/config/tun.hpp"

#include <gtest/gtest.h>

namespace krav::listener::config {
namespace {

// Compares each record's String() with a full literal, then checks which differences between two
// records the text brings out. Most fields are left unset on purpose, so the literals pin down
// what an untouched field looks like as well as what a filled one does. A change to a key name,
// the field order or an omission rule breaks a literal here, even when the values are the same.
// Nothing is shared between the tests, and no server is started.
TEST(ServerRecords, GoldenTexts) {
  TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:10443";
  // Users goes in as zed, amy and must come out as amy, zed, so the text does not depend on the
  // order of insertion.
  AnyTLSServer any;
  any.Enable = true;
  any.Listen = "0.0.0.0:0";
  any.Users = {{"zed", "p1"}, {"amy", "p2"}};
  // Only five fields are set, yet shadow-tls, kcp-tun and simple-obfs are expected in full with
  // their zero values. Key spelling is mixed within this one record ("Enable" beside
  // "mux-option"), and the literal fixes that too.
  ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:8388";
  ss.Password = "pw";
  ss.Cipher = "aes-128-gcm";
  // Users is a list of objects here, not a name-to-password object as in AnyTLSServer.
  TrojanServer trojan;
  trojan.Users = {{"u", "p"}};
  Hysteria2Server hy;
  hy.ALPN = {"h3"};
  // With Up set, brutal gains an "up" key after "enabled"; the other records' literals show that
  // an empty one leaves no key.
  hy.MuxOption.Brutal.Up = "10 Mbps";
  SudokuServer sudoku;
  // An explicit zero has to appear as "padding-min":0, so zero must not be treated as absent.
  sudoku.PaddingMin = 0;
  // Left untouched: five keys are written even when empty, and unlike most records here it has no
  // mux-option.
  TrustTunnelServer tt;
  // The empty lists Users, ShortID and ServerNames must be written as [], not as null or left out.
  VlessServer vless;
  VmessServer vmess;
  vmess.Users = {{"a", "uuid", 1}};
  Hysteria2RealmServer realm;
  // One more than 16 bits can hold: a 16-bit field would wrap it to 0 and the literal would not
  // match.
  realm.MaxRealms = 65536;
  SnellConfig snell;
  struct Case {
    std::string got, want;
  } cases[] = {
      {tuic.String(),
       R"({"enable":true,"listen":"127.0.0.1:10443","certificate":"","private-key":"","ech-key":"","mux-option":{"brutal":{"enabled":false}}})"},
      {any.String(), 
       R"({"enable":true,"listen":"0.0.0.0:0","users":{"amy":"p2","zed":"p1"},"certificate":"","private-key":""})"},
      {ss.String(), 
       R"({"Enable":true,"Listen":"127.0.0.1:8388","Password":"pw","Cipher":"aes-128-gcm","Udp":false,"mux-option":{"brutal":{"enabled":false}},"shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":[],"Handshake":{"Dest":"","Proxy":""},"HandshakeForServerName":{},"StrictMode":false,"WildcardSNI":""},"kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,"autoexpire":0,"scavengettl":0,"mtu":0,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,"dscp":0,"nocomp":false,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,"nc":0,"sockbuf":0,"smuxver":0,"smuxbuf":0,"framesize":0,"streambuf":0,"keepalive":0},"simple-obfs":{"Enable":false,"Mode":""}})"},
      {trojan.String(), 
       R"({"Enable":false,"Listen":"","Users":[{"Username":"u","Password":"p"}],"WsPath":"","GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":false,"RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],"MaxTimeDifference":0,"Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},"LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},"MuxOption":{"brutal":{"enabled":false}},"TrojanSSOption":{"Enabled":false,"Method":"","Password":""}})"},
      {hy.String(), 
       R"({"enable":false,"listen":"","certificate":"","private-key":"","alpn":["h3"],"mux-option":{"brutal":{"enabled":false,"up":"10 Mbps"}},"realm-opts":{}})"},
      {sudoku.String(), 
       R"({"enable":false,"listen":"","key":"","padding-min":0,"mux-option":{"brutal":{"enabled":false}}})"},
      {tt.String(), 
       R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":""})"},
      {vless.String(), 
       R"({"Enable":false,"Listen":"","Users":[],"Decryption":"","WsPath":"","XHTTPConfig":{"Path":"","Host":"","Mode":"","XPaddingBytes":"","XPaddingObfsMode":false,"XPaddingKey":"","XPaddingHeader":"","XPaddingPlacement":"","XPaddingMethod":"","UplinkHTTPMethod":"","SessionPlacement":"","SessionKey":"","SeqPlacement":"","SeqKey":"","UplinkDataPlacement":"","UplinkDataKey":"","UplinkChunkSize":"","NoSSEHeader":false,"ScStreamUpServerSecs":"","ScMaxBufferedPosts":"","ScMaxEachPostBytes":""},"GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":false,"RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],"MaxTimeDifference":0,"Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},"LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},"mux-option":{"brutal":{"enabled":false}}})"},
      {vmess.String(), 
       R"({"Enable":false,"Listen":"","Users":[{"Username":"a","UUID":"uuid","AlterID":1}],"WsPath":"","GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],"MaxTimeDifference":0,"Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},"LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},"mux-option":{"brutal":{"enabled":false}}})"},
      {realm.String(), 
       R"({"enable":false,"listen":"","token":"","max-realms":65536,"certificate":"","private-key":""})"},
      {snell.String(), 
       R"({"Listen":"","Psk":"","Version":0,"UDP":false,"ObfsMode":"","ObfsHost":""})"},
  };
  // EXPECT rather than ASSERT, so one wrong record does not hide the results of the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ServerRecords, TextsCompareListsByOrderAndMapsByContent) {
  // The same two users in opposite order give different texts, because a list is written as it
  // stands. Code that compares records by their text therefore sees a reordered list as a change.
  TrojanServer a, b;
  a.Users = {{"u", "p"}, {"v", "q"}};
  b.Users = {{"v", "q"}, {"u", "p"}};
  EXPECT_NE(a.String(), b.String());
  // The same swap in a map gives equal texts, since the keys are sorted on output.
  AnyTLSServer x, y;
  x.Users = {{"u", "p"}, {"v", "q"}};
  y.Users = {{"v", "q"}, {"u", "p"}};
  EXPECT_EQ(x.String(), y.String());
  TuicServer t;
  t.MuxOption.Padding = true;
  // Padding is false in the golden text and has no key there; when true it comes before brutal.
  // Only this fragment is searched for, so the rest of the record does not matter here.
  EXPECT_NE(t.String().find(R"("mux-option":{"padding":true,"brutal":{"enabled":false}})"), std::string::npos)
      << t.String();
}

}  // namespace
}  // namespace krav::listener::config
