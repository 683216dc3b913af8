// Messages with TSIG records: ldns keeps only the last TSIG record it reads
// and loses the ones before, so a message where it would read more than one
// is refused; one TSIG record still reads, truncates and packs.
#include "dns/msg.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krav::dns {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Header (id 0x1234, a response), the question "a." A IN, and the records.
std::vector<uint8_t> Message(uint16_t additional, const std::string& records) {
  return FromHex(fmt::format("12348180000100000000{:04x}01610000010001", additional) + records);
}

// A TSIG record: root owner, class ANY, algorithm "hmac.", empty MAC and
// other data (rdata of 22 bytes).
const std::string kTSIG = "0000fa00ff000000000016" "04686d616300" "000000000000" "012c" "0000" "1234" "0000" "0000";
const std::string kA = "00000100010000003c0004c0000201";

TEST(UnpackTSIG, MoreThanOneTSIGRecordIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool reads;
  };
  const Case cases[] = {
      {"one TSIG, last", Message(2, kA + kTSIG), true},
      // After the first TSIG the count drops by one: four declared, two read.
      {"two TSIG records", Message(4, kTSIG + kTSIG), false},
      {"two TSIG records apart", Message(5, kTSIG + kA + kTSIG), false},
      // The bytes of the TSIG type in an address are no record.
      {"type bytes in data", Message(1, "00000100010000003c000400fa00fa"), true},
      // What the fuzzer found (its first two bytes are the size limit).
      {"fuzzer input",
       FromHex("1234818000010002000000080001c00c0000fffffbff003d0135000000000000000000003c0000003c3000000000000000"
               "0000000000000000000000000000faff000000000000000000faff00000000000000000000faff00000000000000000000"
               "00000000000000000000df000000003000000000"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Msg::Unpack(c.wire);
    ASSERT_EQ(m.ok(), c.reads) << (m.ok() ? "" : m.error().Message());
    if (!m.ok()) {
      EXPECT_EQ(m.error().Message(), "dns: unpack message: more than one TSIG record");
      continue;
    }
    // Truncating to less than the message drops the other records and
    // leaves one that packs.
    m->Truncate(20);
    auto packed = m->Pack();
    ASSERT_TRUE(packed.ok());
    EXPECT_TRUE(Msg::Unpack(*packed).ok());
  }
}

}  // namespace
}  // namespace krav::dns
