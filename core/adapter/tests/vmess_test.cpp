// The vmess adapter's construction rules: packet encodings, cipher names,
// the address form, the TLS settings by network and the h2 default host.
#include "adapter/outbound/vmess.hpp"

#include "common/structure/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

// Runs an entry through parsing, decoding and NewVmess, and hands back the error of whichever
// stage fails. The extra text must be empty or begin with a comma. It may repeat a key, as the
// cipher tests do: they count on the later value replacing "auto".
Result<std::shared_ptr<Vmess>> MakeVmess(const std::string& extra, const std::string& server = "example.test") {
  auto v = structure::ParseJSON(R"({"name":"v","type":"vmess","server":")" + server +
                                R"(","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto")" +
                                extra + "}");
  if (!v.ok()) return v.error();
  VmessOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewVmess(o);
}

// When both encodings are requested XUDP wins and PacketAddr ends up false, so the two are not
// true together in any row. The flags are read back from the built adapter, after its constructor
// has settled them.
TEST(VmessAdapterTest, PacketEncodings) {
  struct Case {
    const char* name;
    const char* extra;
    bool xudp, packetAddr;
  } cases[] = {
      {"none", "", false, false},
      {"xudp encoding wins over packet-addr", R"(,"packet-encoding":"xudp","packet-addr":true)", true, false},
      {"packetaddr", R"(,"packet-encoding":"packetaddr")", false, true},
      {"packet", R"(,"packet-encoding":"packet")", false, true},
      {"xudp key wins", R"(,"xudp":true,"packet-addr":true)", true, false},
      {"packet-addr alone", R"(,"packet-addr":true)", false, true},
      {"other encodings are ignored", R"(,"packet-encoding":"other")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeVmess(c.extra);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ((*v)->Option().XUDP, c.xudp);
    EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr);
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
  }
}

TEST(VmessAdapterTest, Ciphers) {
  auto upper = MakeVmess(R"(,"cipher":"AES-128-GCM")");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ((*upper)->Engine().SecurityType(), transport::vmess::Security::AES128GCM);
  // MakeVmess can fail at three stages, so the message is compared to show that the cipher caused
  // the refusal.
  auto bad = MakeVmess(R"(,"cipher":"aes-256-gcm")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "vmess: unsupported security type: aes-256-gcm");
  auto padded = MakeVmess(R"(,"cipher":"chacha20-poly1305","global-padding":true,"authenticated-length":true)");
  ASSERT_TRUE(padded.ok());
  // Equality on the whole mask catches a stray flag as well as a missing one.
  EXPECT_EQ((*padded)->Engine().Option(),
            transport::vmess::kOptionChunkStream | transport::vmess::kOptionChunkMasking |
                transport::vmess::kOptionGlobalPadding | transport::vmess::kOptionAuthenticatedLength);
}

TEST(VmessAdapterTest, AddressAndTLS) {
  auto v6 = MakeVmess("", "2001:db8::1");
  ASSERT_TRUE(v6.ok());
  // The brackets belong to the host:port form only; the TLS host of the same adapter is the bare
  // address.
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(StreamTLSSettings((*v6)->Stream(), false).Host, "2001:db8::1");

  auto h2 = MakeVmess(R"(,"network":"h2","tls":true,"alpn":["http/1.1"])");
  ASSERT_TRUE(h2.ok());
  // No h2-opts are given, so the host list has to come from the default.
  EXPECT_EQ((*h2)->Stream().H2.Host, std::vector<std::string>{kDefaultH2Host});
  // For h2 the entry's own alpn of http/1.1 gives way to h2, while the plain TLS entry below keeps
  // it.
  EXPECT_EQ(StreamTLSSettings((*h2)->Stream(), true).NextProtos, std::vector<std::string>{"h2"});

  auto plain = MakeVmess(R"(,"tls":true,"alpn":["http/1.1"],"servername":"front.test")");
  ASSERT_TRUE(plain.ok());
  auto t = StreamTLSSettings((*plain)->Stream(), false);
  EXPECT_EQ(t.Host, "front.test");
  EXPECT_EQ(t.NextProtos, std::vector<std::string>{"http/1.1"});

  auto grpc = MakeVmess(R"(,"network":"grpc","tls":true)");
  ASSERT_TRUE(grpc.ok());
  // The gun client exists as soon as a grpc entry is built, before any dial; an entry without a
  // network has none.
  EXPECT_TRUE((*grpc)->GunClient());
  EXPECT_FALSE((*MakeVmess(""))->GunClient());
}

}  // namespace
}  // namespace krav::adapter::outbound
