/*
 * Checks what is read out of HTTPS records: a short text summary for logs and the raw ECH
 * configuration list. The helpers build a list byte by byte and encode it as base64, the form in
 * which a record's ech parameter is written. HttpsReply turns such record texts into a reply,
 * which the tests read directly and after packing and unpacking.
 */
#include "dns/msg.hpp"
#include "dns/tests/dns_testing.hpp"

#include <gtest/gtest.h>

namespace krav::dns {
namespace {

using namespace testing;

// An ECHConfigList with one entry whose public name is public.example.
std::vector<uint8_t> OneEchConfig(const std::string& publicName = "public.example") {
  std::vector<uint8_t> contents = {7, 0x00, 0x20, 0x00, 0x20};  // config id, KEM X25519, key length 32
  contents.insert(contents.end(), 32, 0xab);
  contents.insert(contents.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01});  // HKDF-SHA256, AES-128-GCM
  contents.push_back(0);                                                 // maximum name length
  // The length is a single byte, so the name may have at most 255 characters.
  contents.push_back(uint8_t(publicName.size()));
  contents.insert(contents.end(), publicName.begin(), publicName.end());
  contents.insert(contents.end(), {0x00, 0x00});  // no extensions
  // Lengths are big-endian and nest. With the default name the contents are 61 bytes, the entry
  // with its 4-byte head 65, and the list with its own 2-byte length 67.
  std::vector<uint8_t> entry = {0xfe, 0x0d, uint8_t(contents.size() >> 8), uint8_t(contents.size())};
  entry.insert(entry.end(), contents.begin(), contents.end());
  std::vector<uint8_t> list = {uint8_t(entry.size() >> 8), uint8_t(entry.size())};
  list.insert(list.end(), entry.begin(), entry.end());
  return list;
}

std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Missing bytes at the end count as zero and their characters become '='. The 67-byte list
    // leaves one byte over, so its text ends in "==".
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                 (i + 2 < b.size() ? b[i + 2] : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += i + 1 < b.size() ? a[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? a[v & 63] : '=';
  }
  return out;
}

Msg HttpsReply(std::vector<std::string> answers) {
  // The question stays HTTPS whatever the answers are, which allows the case with a lone A record.
  return Reply(Query("svc.example.", TypeHTTPS), std::move(answers));
}

TEST(HttpsRecord, SummaryOfTheAnswer) {
  struct Case {
    std::vector<std::string> answers;
    std::string want;
  };
  const std::string ech = Base64(OneEchConfig());
  // The parts come in a fixed order, whichever record supplies them. In the third case ALPN is
  // from record 2, the public name from record 3 and the hint from record 1; "AAA=" is two zero
  // bytes, a list of length 0, and is passed over.
  for (const auto& c : std::vector<Case>{
           {{"svc.example. 60 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1"}, "alpn:h2,h3;ipv4hint"},
           {{"svc.example. 60 IN HTTPS 1 . ech=" + ech + " ipv6hint=2001:db8::1"}, "pn:public.example;ipv6hint"},
           // The first non-empty ALPN list and the first ECH list that parses.
           {{"svc.example. 60 IN HTTPS 1 . ipv4hint=192.0.2.1", "svc.example. 60 IN HTTPS 2 . alpn=h3 ech=AAA=",
             "svc.example. 60 IN HTTPS 3 . alpn=h2 ech=" + ech},
            "alpn:h3;pn:public.example;ipv4hint"},
           {{"svc.example. 60 IN HTTPS 0 target.example."}, ""},
           {{"svc.example. 60 IN A 192.0.2.1"}, ""},
       }) {
    auto r = HttpsReply(c.answers);
    EXPECT_EQ(msgToHTTPSRRInfo(r), c.want) << c.answers.front();
    // The same after the wire: the reply as a client receives it.
    auto wire = r.Pack();
    ASSERT_TRUE(wire.ok());
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(msgToHTTPSRRInfo(*back), c.want) << c.answers.front();
  }
  EXPECT_EQ(msgToLogString(HttpsReply({"svc.example. 60 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1"})),
            "[alpn:h2,h3;ipv4hint] HTTPS");
}

TEST(HttpsRecord, TheEchListOfTheFirstRecordThatCarriesOne) {
  const auto list = OneEchConfig();
  auto r = HttpsReply({"svc.example. 60 IN HTTPS 1 . alpn=h2", "svc.example. 60 IN HTTPS 2 . ech=" + Base64(list),
                       "svc.example. 60 IN HTTPS 3 . ech=AAA="});
  auto got = msgToECHConfigList(*Msg::Unpack(*r.Pack()));
  ASSERT_TRUE(got);
  // The bytes must come back unchanged, outer length included. The later "AAA=" has no influence,
  // as the first list found is taken.
  EXPECT_EQ(*got, list);
  EXPECT_FALSE(msgToECHConfigList(HttpsReply({"svc.example. 60 IN HTTPS 1 . alpn=h2"})));
}

}  // namespace
}  // namespace krav::dns
