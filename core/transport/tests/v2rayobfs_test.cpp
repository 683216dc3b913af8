// The mux.cool session of v2ray-plugin: the frames it sends, and frames
// it passes over or fails on.
#include "transport/v2rayobfs/v2rayobfs.hpp"

#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace krav::transport::v2rayobfs {
namespace {

using namespace krav::testsupport;
using Buf = std::vector<uint8_t>;

TEST(V2rayMux, FirstWriteOpensTheSession) {
  auto p = MakeTcpPair();
  Mux mux(p.client);
  ASSERT_TRUE(Await(mux.Write(Buf(10, 'a'))));
  ASSERT_TRUE(Await(mux.Write(Buf(10, 'b'))));
  Buf got(32 + 18);
  ASSERT_TRUE(Await(net::ReadFull(*p.server, got)));
  EXPECT_EQ(Buf(got.begin(), got.begin() + 14), Buf(std::begin(kMuxNewFrame), std::end(kMuxNewFrame)));
  EXPECT_EQ(Buf(got.begin() + 14, got.begin() + 22), (Buf{0, 4, 0, 0, 2, 1, 0, 10}));
  EXPECT_EQ(Buf(got.begin() + 32, got.begin() + 40), (Buf{0, 4, 0, 0, 2, 1, 0, 10}));
  EXPECT_EQ(got.back(), 'b');
}

TEST(V2rayMux, ReaderPassesOverFramesWhole) {
  auto p = MakeTcpPair();
  Mux mux(p.client);
  Buf wire = {0, 4, 0, 0, 4, 1, 0, 3, 'k', 'k', 'k'};      // keep-alive carrying data
  wire.insert(wire.end(), {0, 6, 0, 0, 2, 0, 9, 9});       // keep without data, 2 extra header bytes
  wire.insert(wire.end(), {0, 4, 0, 0, 2, 1, 0x0B, 0xB8});  // 3000 bytes of data
  wire.insert(wire.end(), 3000, 'd');
  ASSERT_TRUE(Await(p.server->Write(wire)));
  Buf b(1024);
  size_t total = 0;
  int reads = 0;
  while (total < 3000) {
    auto n = Await(mux.Read(b));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(b[0], 'd');
    total += *n;
    ++reads;
  }
  EXPECT_EQ(total, 3000u);
  EXPECT_GE(reads, 3);
  Buf bad = {0x02, 0x01};
  ASSERT_TRUE(Await(p.server->Write(bad)));
  auto n = Await(mux.Read(b));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "invalid metalen");
}

// The gost plug-in's smux v1 stream: SYN then PSH frames on stream 3 (the
// first a client opens), against golden bytes; the reader keeps to its own
// stream, passes over others and ends at its FIN.
TEST(GostSmux, FramesOfOneStream) {
  auto p = MakeTcpPair();
  SmuxStream s(p.client);
  ASSERT_TRUE(Await(s.Open()));
  ASSERT_TRUE(Await(s.Write(Buf{'h', 'i'})));
  Buf big(SmuxStream::kMaxFrame + 5, 'z');
  ASSERT_TRUE(Await(s.Write(big)));
  Buf got(8 + 10 + 8 + SmuxStream::kMaxFrame + 8 + 5);
  ASSERT_TRUE(Await(net::ReadFull(*p.server, got)));
  EXPECT_EQ(Buf(got.begin(), got.begin() + 8), (Buf{1, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(Buf(got.begin() + 8, got.begin() + 18), (Buf{1, 2, 2, 0, 3, 0, 0, 0, 'h', 'i'}));
  EXPECT_EQ(Buf(got.begin() + 18, got.begin() + 26), (Buf{1, 2, 0, 0x80, 3, 0, 0, 0}));
  size_t second = 26 + SmuxStream::kMaxFrame;
  EXPECT_EQ(Buf(got.begin() + long(second), got.begin() + long(second) + 8), (Buf{1, 2, 5, 0, 3, 0, 0, 0}));

  Buf wire = {1, 3, 0, 0, 3, 0, 0, 0};                     // NOP
  wire.insert(wire.end(), {1, 2, 2, 0, 5, 0, 0, 0, 'x', 'x'});  // another stream's data
  wire.insert(wire.end(), {1, 2, 3, 0, 3, 0, 0, 0, 'a', 'b', 'c'});
  wire.insert(wire.end(), {1, 1, 0, 0, 3, 0, 0, 0});        // FIN
  ASSERT_TRUE(Await(p.server->Write(wire)));
  Buf b(2);
  std::string text;
  for (;;) {
    auto n = Await(s.Read(b));
    if (!n) {
      EXPECT_EQ(n.error(), ErrEof());
      break;
    }
    text.append(b.begin(), b.begin() + long(*n));
  }
  EXPECT_EQ(text, "abc");
}

}  // namespace
}  // namespace krav::transport::v2rayobfs
