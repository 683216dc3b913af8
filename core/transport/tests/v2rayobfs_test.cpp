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

}  // namespace
}  // namespace krav::transport::v2rayobfs
