// Packing writes plain replies itself: every message, plain or not, packs to
// the very bytes the library's own writer gives.
#include "dns/msg.hpp"

#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace krav::dns {
namespace {

// ldns allocates the buffer and leaves it to the caller, so the bytes are copied into a vector and
// the buffer goes back through std::free. The expectation doesn't stop the test; with a null
// pointer and size 0 the result is simply an empty vector.
std::vector<uint8_t> PackTestLibraryWire(const Msg& m) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, m.raw(), &size), LDNS_STATUS_OK);
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

Msg PackTestQuery(const std::string& name, uint16_t type) {
  auto q = Msg::NewQuery(name, type);
  EXPECT_TRUE(q.ok());
  return *q;
}

// The reply starts as a copy of its query and SetReply turns it into the answer, so both carry the
// same question. A record text that doesn't parse is reported with that text, and the reply is
// still returned without it.
Msg PackTestReply(const std::string& name, uint16_t type, const std::vector<std::pair<Section, std::string>>& records) {
  Msg query = PackTestQuery(name, type);
  Msg r = query;
  r.SetReply(query);
  for (const auto& [s, text] : records) EXPECT_TRUE(r.AddRecord(s, text).ok()) << text;
  return r;
}

TEST(PackWire, EveryMessagePacksAsTheLibraryWritesIt) {
  struct Case {
    const char* name;
    // Messages are built through a function rather than in the table, so an expectation that fails
    // while building one is reported under the case's name.
    std::function<Msg()> make;
  };
  const Case cases[] = {
      {"query", [] { return PackTestQuery("a.example.", TypeA); }},
      {"one address",
       [] { return PackTestReply("a.example.", TypeA, {{Section::Answer, "a.example. 60 IN A 192.0.2.1"}}); }},
      {"owner in other letters",
       [] { return PackTestReply("a.Example.", TypeA, {{Section::Answer, "A.example. 60 IN A 192.0.2.1"}}); }},
      {"several addresses, v6",
       [] {
         return PackTestReply("b.example.", TypeAAAA,
                      {{Section::Answer, "b.example. 300 IN AAAA 2001:db8::1"},
                       {Section::Answer, "b.example. 300 IN AAAA 2001:db8::2"}});
       }},
      {"text", [] { return PackTestReply("t.example.", TypeTXT, {{Section::Answer, "t.example. 5 IN TXT \"x y\" \"z\""}}); }},
      {"empty answer", [] { return PackTestReply("e.example.", TypeA, {}); }},
      {"records of another owner",
       [] {
         return PackTestReply("c.example.", TypeA,
                      {{Section::Answer, "c.example. 60 IN A 192.0.2.1"},
                       {Section::Additional, "d.example. 60 IN A 192.0.2.2"}});
       }},
      {"a name in the data",
       [] {
         // The CNAME's data is itself a domain name, which DNS may write as a pointer to an
         // earlier name, while an address is always four raw bytes. The target is also the owner
         // of the next record.
         return PackTestReply("c.example.", TypeA,
                      {{Section::Answer, "c.example. 60 IN CNAME d.example."},
                       {Section::Answer, "d.example. 60 IN A 192.0.2.2"}});
       }},
      {"negative answer",
       [] {
         return PackTestReply("n.example.", TypeA,
                      {{Section::Authority, "example. 60 IN SOA ns.example. host.example. 1 2 3 4 5"}});
       }},
      {"flags and codes",
       [] {
         Msg r = PackTestReply("f.example.", TypeA, {{Section::Answer, "f.example. 60 IN A 192.0.2.9"}});
         r.SetRcode(RcodeServerFailure);
         r.SetTruncated(true);
         r.SetAuthoritative(true);
         r.SetRecursionAvailable(true);
         // The two bytes of the ID differ, so writing them in the wrong order would show.
         r.SetId(0xbeef);
         return r;
       }},
      {"unpacked with its OPT record",
       [] {
         Msg q = PackTestQuery("o.example.", TypeA);
         // A nonzero UDP size makes ldns write an OPT record. The query goes through the library's
         // writer and back through Unpack, so the message under test is one that was read from the
         // wire.
         ldns_pkt_set_edns_udp_size(q.raw(), 1232);
         auto back = Msg::Unpack(PackTestLibraryWire(q));
         EXPECT_TRUE(back.ok());
         return *back;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = c.make();
    auto packed = m.Pack();
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(*packed, PackTestLibraryWire(m));
    // And it reads back to the same message.
    auto back = Msg::Unpack(*packed);
    ASSERT_TRUE(back.ok());
    // Compares bytes instead of fields: whatever Unpack lost or changed would have to show in the
    // second packing.
    EXPECT_EQ(*back->Pack(), *packed);
  }
}

TEST(PackWire, EveryRcodeOpcodeAndFlagPacksAsTheLibraryWritesIt) {
  Msg base = PackTestReply("g.example.", TypeA, {{Section::Answer, "g.example. 1 IN A 192.0.2.3"}});
  // Each of the seven bits stands for one flag, so 0 to 127 covers every combination; with 3
  // opcodes and 5 rcodes that makes 1920 messages. For example, bits = 5 sets qr and tc only.
  for (int bits = 0; bits < 1 << 7; ++bits) {
    for (int rcode : {0, 2, 3, 5, 15}) {
      for (int opcode : {0, 2, 5}) {
        // Every flag, the rcode and the opcode are written in each round, so nothing carries over
        // from the round before.
        Msg m = base;
        ldns_pkt* p = m.raw();
        ldns_pkt_set_qr(p, bits & 1);
        ldns_pkt_set_aa(p, bits & 2);
        ldns_pkt_set_tc(p, bits & 4);
        ldns_pkt_set_rd(p, bits & 8);
        ldns_pkt_set_ra(p, bits & 16);
        ldns_pkt_set_ad(p, bits & 32);
        ldns_pkt_set_cd(p, bits & 64);
        m.SetRcode(rcode);
        m.SetOpcode(opcode);
        // An assertion, not an expectation, so the first mismatch ends the run and names its
        // flags, rcode and opcode.
        ASSERT_EQ(*m.Pack(), PackTestLibraryWire(m)) << bits << " " << rcode << " " << opcode;
      }
    }
  }
}

}  // namespace
}  // namespace krav::dns
