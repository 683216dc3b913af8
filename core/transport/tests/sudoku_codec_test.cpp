// The Sudoku hint codec and the packed downlink: wire sizes at padding 0 and
// 100 %, the threshold's clamps, varying encodings, hints and groups split
// across reads with padding inside, small caller buffers served from the
// pending bytes, map misses, the recording, the end of the stream, the
// packed form's prefix, tails and marker, and round trips over loopback TCP
// and in-memory pipes in every layout.
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/packed.hpp"

#include "net/deadline/pipe.hpp"
#include "sudoku_conns.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <set>

namespace krav::transport::sudoku {
namespace {

using testing::ChunkConn;
using testing::Pattern;
using testsupport::Await;

// Throws instead of asserting, because the fatal gtest assertions can only be used in functions
// that return void. The test that called it is then reported as failed.
TablePtr Tab(const char* mode = "prefer_entropy", const char* pattern = "") {
  auto t = NewTableWithCustom("codec key", mode, pattern);
  if (!t.ok()) throw std::runtime_error(t.error().Message());
  return *t;
}

// Reads until n bytes came (or an error), in reads of at most bufSize.
awaitable<Result<std::vector<uint8_t>>> ReadN(StreamConnPtr c, size_t n, size_t bufSize) {
  std::vector<uint8_t> out, buf(bufSize);
  while (out.size() < n) {
    auto r = co_await c->Read(buf);
    if (!r.ok()) co_return r.error();
    // Keeps everything a read returned, even past n, so surplus decoded bytes show up when the
    // caller compares the result with its data.
    out.insert(out.end(), buf.begin(), buf.begin() + long(*r));
  }
  co_return out;
}

// Owns its copy of the data in the coroutine frame, so a temporary vector can be passed in.
awaitable<Result<size_t>> WriteOn(StreamConnPtr c, std::vector<uint8_t> data) { co_return co_await c->Write(data); }

TEST(SudokuCodec, WireSizesAtPaddingZeroAndFull) {
  struct Case {
    int min, max;
    size_t perByte, extra;
  } cases[] = {{0, 0, 4, 0}, {100, 100, 9, 1}, {-5, 0, 4, 0}, {150, 300, 9, 1}};
  // At padding 0 a byte costs its four hints, so 1000 bytes give 4000. At 100 % there is one
  // padding byte before each hint, one more per input byte and one at the end: 1000 * 9 + 1 =
  // 9001. The last two rows give the same sizes because out-of-range percentages are clamped to 0
  // and 100.
  auto table = Tab();
  for (const auto& c : cases) {
    auto raw = std::make_shared<ChunkConn>();
    auto conn = NewConn(raw, table, c.min, c.max, false);
    auto data = Pattern(1000);
    ASSERT_TRUE(Await(WriteOn(conn, data)).ok());
    auto wire = raw->Written();
    EXPECT_EQ(wire.size(), data.size() * c.perByte + c.extra) << c.min << "-" << c.max;
    // The reader is set to padding 0 in all cases: it tells padding from hints by the byte itself,
    // so it need not know the writer's range.
    auto back = NewConn(std::make_shared<ChunkConn>(std::vector{wire}), table, 0, 0, false);
    auto got = Await(ReadN(back, data.size(), 4096));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, data);
  }
}

// The reused buffer grows with the output, block by block, not to nine
// times every input.
TEST(SudokuCodec, EncodeBufferFollowsTheOutput) {
  auto table = Tab();
  auto rng = newSeededRand();
  std::vector<uint8_t> out;
  auto data = Pattern(100000);
  // The result is a view into out, which can be larger than the encoded data; it must not be used
  // after the next call that writes to out.
  auto wire = encodeSudokuPayloadNoPadding(out, *table, rng, data);
  EXPECT_EQ(wire.size(), 400000u);
  // The slack is the worst case for one block of 4096 input bytes, 9 * 4096 + 1 = 36865. The limit
  // of 436865 is thus far below the 900001 that sizing for full padding would take.
  EXPECT_LE(out.size(), 400000u + 9 * 4096 + 1);
  padDecider always(kAlwaysPad, table->PaddingPool);
  // Reuses the buffer of the first call, so it must grow and overwrite the old output: 9 * 100000
  // + 1 bytes with padding at each chance.
  wire = encodeSudokuPayload(out, *table, rng, always, data);
  EXPECT_EQ(wire.size(), 900001u);
  auto back = NewConn(std::make_shared<ChunkConn>(std::vector<uint8_t>(wire.begin(), wire.end())), table, 0, 0, false);
  auto got = Await(ReadN(back, data.size(), 65536));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
}

TEST(SudokuCodec, PaddingThresholdClamps) {
  struct Case {
    int min, max;
    uint64_t lo, hi;
  } cases[] = {
      {-5, 0, 0, 0},
      {0, 0, 0, 0},
      {50, 10, kAlwaysPad / 2, kAlwaysPad / 2},
      {150, 200, kAlwaysPad, kAlwaysPad},
      {10, 30, 10 * kAlwaysPad / 100, 30 * kAlwaysPad / 100},
  };
  auto rng = newSeededRand();
  for (const auto& c : cases) {
    // The threshold is drawn at random between the two bounds, so one draw would prove little.
    for (int i = 0; i < 50; ++i) {
      uint64_t t = pickPaddingThreshold(rng, c.min, c.max);
      EXPECT_GE(t, c.lo);
      EXPECT_LE(t, c.hi);
    }
  }
}

TEST(SudokuCodec, SameByteVariesOnTheWire) {
  auto table = Tab();
  auto raw = std::make_shared<ChunkConn>();
  auto conn = NewConn(raw, table, 0, 0, false);
  ASSERT_TRUE(Await(WriteOn(conn, std::vector<uint8_t>(400, 0x41))).ok());
  auto wire = raw->Written();
  ASSERT_EQ(wire.size(), 1600u);
  // One set holds the groups in wire order, the other holds them sorted, so that groups which
  // differ only in order count once.
  std::set<std::vector<uint8_t>> seen, sets;
  for (size_t i = 0; i < wire.size(); i += 4) {
    std::vector<uint8_t> g(wire.begin() + long(i), wire.begin() + long(i) + 4);
    // Without padding each run of four bytes is one complete group, and all of them must decode to
    // the same byte.
    EXPECT_EQ(table->Lookup(g[0], g[1], g[2], g[3]), 0x41);
    seen.insert(g);
    std::sort(g.begin(), g.end());
    sets.insert(g);
  }
  EXPECT_GT(sets.size(), 5u);
  // More ordered groups than sorted ones means that the order of the hints varies too, not just
  // the choice of hints.
  EXPECT_GT(seen.size(), sets.size());
}

TEST(SudokuCodec, HintsSplitAcrossReadsWithPadding) {
  auto table = Tab();
  // Any entry of the byte would do. Its hints are sent below in the order 2, 0, 3, 1 over three
  // chunks, so the decoder has to keep a partial group between reads and may not depend on the
  // order.
  const Entry& e = table->EncodeTable[0x5A][0];
  uint8_t pad = table->PaddingPool[3];
  auto raw = std::make_shared<ChunkConn>(
      std::vector<std::vector<uint8_t>>{{pad, e[2], pad}, {e[0], pad, pad}, {e[3], pad, e[1], pad}});
  auto conn = NewConn(raw, table, 0, 0, false);
  auto got = Await(ReadN(conn, 1, 16));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<uint8_t>{0x5A});
}

TEST(SudokuCodec, SmallBufferServedFromPending) {
  auto table = Tab();
  // 12 bytes make 48 raw bytes at padding 0. The caller takes them one at a time, so eleven of the
  // twelve reads must be served from bytes already decoded.
  auto data = Pattern(12);
  auto enc = std::make_shared<ChunkConn>();
  ASSERT_TRUE(Await(WriteOn(NewConn(enc, table, 0, 0, false), data)).ok());
  auto raw = std::make_shared<ChunkConn>(std::vector{enc->Written()});
  auto conn = NewConn(raw, table, 0, 0, false);
  auto got = Await(ReadN(conn, data.size(), 1));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  EXPECT_EQ(raw->reads, 1u);  // 48 raw bytes fit the first bounded read (5 + 64)
}

TEST(SudokuCodec, UnknownHintsFailTheRead) {
  auto table = Tab();
  // Four copies of one hint byte are no entry, in the fast path or split.
  for (auto chunks : {std::vector<std::vector<uint8_t>>{{0x01, 0x01, 0x01, 0x01}},
                      std::vector<std::vector<uint8_t>>{{0x01, 0x80}, {0x01, 0x01, 0x01}}}) {
    // In the second case 0x80 is passed over as padding, which again leaves four copies of 0x01,
    // this time completed only by the second chunk.
    auto conn = NewConn(std::make_shared<ChunkConn>(chunks), table, 0, 0, false);
    auto got = Await(ReadN(conn, 1, 16));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ErrMapMiss());
    EXPECT_EQ(got.error().Message(), "INVALID_SUDOKU_MAP_MISS");
  }
}

TEST(SudokuCodec, RecordingKeepsRawBytesUntilStopped) {
  auto table = Tab("prefer_ascii");
  auto enc = std::make_shared<ChunkConn>();
  // Written with padding, so the comparison below shows that the recording holds the raw wire
  // bytes and not the decoded data.
  ASSERT_TRUE(Await(WriteOn(NewConn(enc, table, 50, 50, false), Pattern(40))).ok());
  auto wire = enc->Written();
  size_t half = wire.size() / 2;
  // Two chunks, so that the first read sees only the first half and the second half arrives after
  // recording has stopped. The cut may fall inside a group.
  auto raw = std::make_shared<ChunkConn>(std::vector<std::vector<uint8_t>>{
      {wire.begin(), wire.begin() + long(half)}, {wire.begin() + long(half), wire.end()}});
  auto conn = NewConn(raw, table, 0, 0, true);
  std::vector<uint8_t> buf(4096);
  ASSERT_TRUE(Await(conn->Read(buf)).ok());
  EXPECT_EQ(conn->GetBufferedAndRecorded(), std::vector<uint8_t>(wire.begin(), wire.begin() + long(half)));
  // Stopping also discards what was recorded, so a caller that needs the bytes has to fetch them
  // first.
  conn->StopRecording();
  EXPECT_TRUE(conn->GetBufferedAndRecorded().empty());
  ASSERT_TRUE(Await(conn->Read(buf)).ok());
  EXPECT_TRUE(conn->GetBufferedAndRecorded().empty());
  // Created with the recording flag off, so it stays empty from the start.
  auto plain = NewConn(std::make_shared<ChunkConn>(std::vector{wire}), table, 0, 0, false);
  ASSERT_TRUE(Await(plain->Read(buf)).ok());
  EXPECT_TRUE(plain->GetBufferedAndRecorded().empty());
}

TEST(SudokuCodec, BytesBeforeTheEndThenTheEnd) {
  auto table = Tab();
  auto enc = std::make_shared<ChunkConn>();
  ASSERT_TRUE(Await(WriteOn(NewConn(enc, table, 20, 20, false), Pattern(5))).ok());
  auto conn = NewConn(std::make_shared<ChunkConn>(std::vector{enc->Written()}), table, 0, 0, false);
  // Five decoded bytes are read through a buffer of three: 3, then 2, then the end. The end of the
  // stream must not hide the bytes still pending.
  std::vector<uint8_t> buf(3);
  auto a = Await(conn->Read(buf));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 3u);
  auto b = Await(conn->Read(buf));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 2u);
  auto c = Await(conn->Read(buf));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrEof()));
}

TEST(SudokuCodec, WithoutConnectionOrTable) {
  // Construction accepts a null connection or table; the error comes only from Read and Write, and
  // it is the one a closed pipe gives.
  auto missing = NewConn(nullptr, Tab(), 0, 0, false);
  auto noTable = NewConn(std::make_shared<ChunkConn>(), nullptr, 0, 0, false);
  std::vector<uint8_t> buf(4);
  for (const auto& c : {missing, noTable}) {
    EXPECT_EQ(Await(c->Read(buf)).error(), net::deadline::ErrClosedPipe());
    EXPECT_EQ(Await(WriteOn(c, {1})).error(), net::deadline::ErrClosedPipe());
  }
  auto packed = NewPackedConn(nullptr, Tab(), 0, 0);
  EXPECT_EQ(Await(packed->Read(buf)).error().Message(), "io: read/write on closed pipe");
}

// Both layer kinds over loopback TCP and a pipe, in every layout, with one
// task writing while the other reads.
TEST(SudokuCodec, RoundTripsInEveryLayout) {
  struct Case {
    const char* mode;
    const char* pattern;
    bool packed;
  } cases[] = {
      {"prefer_entropy", "", false}, {"prefer_ascii", "", false}, {"prefer_entropy", "vvxpxpvv", false},
      {"prefer_entropy", "", true},  {"prefer_ascii", "", true},  {"prefer_entropy", "pvxvvxvp", true},
  };
  for (const auto& c : cases) {
    for (bool tcp : {true, false}) {
      auto table = Tab(c.mode, c.pattern);
      StreamConnPtr a, b;
      if (tcp) {
        auto p = testsupport::MakeTcpPair();
        a = p.client, b = p.server;
      } else {
        // An in-memory pipe keeps little or nothing between its ends, so writes here depend on a
        // reader that runs at the same time.
        std::tie(a, b) = net::deadline::Pipe();
      }
      // Only the writer's end has a padding range; the reader's is 0, since it governs what a side
      // sends and not what it accepts.
      StreamConnPtr w = c.packed ? StreamConnPtr(NewPackedConn(a, table, 10, 30))
                                 : StreamConnPtr(NewConn(a, table, 10, 30, false));
      StreamConnPtr r = c.packed ? StreamConnPtr(NewPackedConn(b, table, 0, 0))
                                 : StreamConnPtr(NewConn(b, table, 0, 0, false));
      std::vector<uint8_t> all;
      auto writes = [](StreamConnPtr w, std::vector<uint8_t>* all) -> awaitable<Status> {
        // Covers tails of one and two bytes, the edge of the 14-byte prefix, and 4097, one more
        // than a 4096-byte block. In packed form a write such as 1 or 2 bytes ends in the middle
        // of a triple, so the reader has to drop the fill and start cleanly with the next write.
        for (size_t n : {1, 2, 3, 14, 15, 16, 17, 300, 4097, 100000}) {
          auto d = Pattern(n, uint8_t(n));
          all->insert(all->end(), d.begin(), d.end());
          auto r = co_await w->Write(d);
          if (!r.ok()) co_return r.error();
        }
        co_return Status();
      };
      size_t total = 1 + 2 + 3 + 14 + 15 + 16 + 17 + 300 + 4097 + 100000;
      // Started before the writes: the total of 104465 bytes need not fit into the buffers in
      // between, and the writer would then wait forever without a reader.
      auto reader = testsupport::Start(ReadN(r, total, 1000));
      ASSERT_TRUE(Await(writes(w, &all)).ok());
      auto got = testsupport::Get(reader);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, all) << c.mode << " " << c.pattern << " packed " << c.packed << " tcp " << tcp;
      (void)w->Close();
      (void)r->Close();
    }
  }
}

// The symbols, the padding and the markers of a packed write.
struct Census {
  // Padding includes the leading bytes, which are those before the first symbol; markers are
  // counted apart from both.
  size_t symbols = 0, leading = 0, padding = 0, markers = 0;
  size_t lastPadAfter = 0;  // symbols before the last padding byte
};

Census Count(const Table& t, const std::vector<uint8_t>& wire) {
  Census c;
  for (uint8_t b : wire) {
    // Symbols are tested first, and the marker is separated from the other non-symbols because it
    // tells the reader to drop held bits, while padding is simply skipped.
    if (t.layout().hintTable[b]) {
      ++c.symbols;
    } else if (b == t.layout().padMarker) {
      ++c.markers;
    } else {
      ++c.padding;
      if (c.symbols == 0) ++c.leading;
      c.lastPadAfter = c.symbols;
    }
  }
  return c;
}

TEST(SudokuPacked, ProtectedPrefixAndBulk) {
  auto table = Tab();
  // The amount and the places of the padding are random, so the bounds are checked over several
  // runs.
  for (int run = 0; run < 20; ++run) {
    auto raw = std::make_shared<ChunkConn>();
    auto w = NewPackedConn(raw, table, 0, 0);
    auto data = Pattern(300);
    ASSERT_TRUE(Await(WriteOn(w, data)).ok());
    auto wire = raw->Written();
    auto c = Count(*table, wire);
    // Six bits per symbol: 300 * 8 / 6 = 400. As 300 is divisible by 3 there is no fill, and so no
    // marker.
    EXPECT_EQ(c.symbols, 400u);
    EXPECT_EQ(c.markers, 0u);
    // The prefix is padded even though the configured range is 0: one or two bytes in front, then
    // 7 to 14 more among the first groups.
    EXPECT_GE(c.leading, 1u);
    EXPECT_LE(c.leading, 2u);
    EXPECT_GE(c.padding - c.leading, 7u);
    EXPECT_LE(c.padding - c.leading, 14u);
    // 14 bytes are 112 bits, which reach into the 19th group of six.
    EXPECT_LE(c.lastPadAfter, 19u);  // among the groups of the first 14 bytes
    auto back = NewPackedConn(std::make_shared<ChunkConn>(std::vector{wire}), table, 0, 0);
    auto got = Await(ReadN(back, data.size(), 4096));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, data);
  }
}

TEST(SudokuPacked, ShortTailsEndWithTheMarker) {
  struct Case {
    size_t n;
    unsigned zeroMask;  // bits of the last group that are fill
  } cases[] = {{1, 0x0F}, {2, 0x03}, {4, 0x0F}, {5, 0x03}};
  // One byte is 8 bits: a full group, then 2 data bits and 4 fill bits, hence the mask 0x0F. Two
  // bytes are 16 bits: two full groups, then 4 data bits and 2 fill bits, hence 0x03. Lengths 4
  // and 5 put a whole triple in front.
  auto table = Tab("prefer_ascii");
  for (const auto& c : cases) {
    auto raw = std::make_shared<ChunkConn>();
    auto w = NewPackedConn(raw, table, 0, 0);
    // All data bits are ones, so any zero in the last group is fill; for one byte that group is
    // 110000.
    std::vector<uint8_t> data(c.n, 0xFF);
    ASSERT_TRUE(Await(WriteOn(w, data)).ok());
    auto wire = raw->Written();
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire.back(), table->layout().padMarker);
    uint8_t last = wire[wire.size() - 2];
    ASSERT_TRUE(table->layout().hintTable[last]);
    EXPECT_EQ(table->layout().decodeGroup[last] & c.zeroMask, 0u);
    EXPECT_NE(table->layout().decodeGroup[last], 0u);
    auto back = NewPackedConn(std::make_shared<ChunkConn>(std::vector{wire}), table, 0, 0);
    std::vector<uint8_t> buf(64);
    auto got = Await(back->Read(buf));
    ASSERT_TRUE(got.ok());
    // The length is compared too: fill bits that were not dropped at the marker could turn into
    // extra output later.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(*got)), data);
    auto end = Await(back->Read(buf));
    EXPECT_TRUE(end.error().Is(ErrEof()));
  }
}

TEST(SudokuPacked, ReaderSkipsPaddingAndDropsFillAtMarker) {
  auto table = Tab("prefer_entropy", "xpxvvpvv");
  const auto& l = table->layout();
  uint8_t pad = table->PaddingPool.back();
  auto sym = [&](unsigned g) { return l.encodeGroup[g]; };
  // "abc" = 011000 010110 001001 100011, padding inside the triple; before
  // it one group and the marker, whose bits are dropped.
  auto raw = std::make_shared<ChunkConn>(std::vector<std::vector<uint8_t>>{
      {sym(0x3F), l.padMarker, sym(0x18), pad, sym(0x16)}, {pad, sym(0x09), sym(0x23), pad}});
  auto r = NewPackedConn(raw, table, 0, 0);
  // A buffer of two for three decoded bytes, so the last one has to come from the pending bytes.
  auto got = Await(ReadN(r, 3, 2));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<uint8_t>{'a', 'b', 'c'}));
  // Bits held at the end of the stream are dropped.
  auto cut = NewPackedConn(std::make_shared<ChunkConn>(std::vector<std::vector<uint8_t>>{{sym(0x18)}}), table, 0, 0);
  std::vector<uint8_t> buf(8);
  EXPECT_TRUE(Await(cut->Read(buf)).error().Is(ErrEof()));
}

TEST(SudokuPacked, SmallBufferAndFlush) {
  auto table = Tab();
  auto raw = std::make_shared<ChunkConn>();
  auto w = NewPackedConn(raw, table, 0, 0);
  auto data = Pattern(30);
  ASSERT_TRUE(Await(WriteOn(w, data)).ok());
  ASSERT_TRUE(Await(w->Flush()).ok());
  EXPECT_EQ(raw->writes.size(), 1u);  // nothing to flush at padding 0
  auto in = std::make_shared<ChunkConn>(std::vector{raw->Written()});
  auto r = NewPackedConn(in, table, 0, 0);
  auto got = Await(ReadN(r, data.size(), 2));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  // Fifteen reads of two bytes, but only one from the connection below.
  EXPECT_EQ(in->reads, 1u);

  auto raw2 = std::make_shared<ChunkConn>();
  // At full padding the write leaves one padding byte to Flush, which sends it as a write of its
  // own.
  auto full = NewPackedConn(raw2, table, 100, 100);
  ASSERT_TRUE(Await(WriteOn(full, data)).ok());
  ASSERT_TRUE(Await(full->Flush()).ok());
  ASSERT_EQ(raw2->writes.size(), 2u);
  ASSERT_EQ(raw2->writes[1].size(), 1u);
  EXPECT_FALSE(table->layout().hintTable[raw2->writes[1][0]]);
  // The marker would not be harmless here, as it makes the reader discard bits it still holds.
  EXPECT_NE(raw2->writes[1][0], table->layout().padMarker);
}

TEST(SudokuPacked, ServerDownlinkWriterForms) {
  auto table = Tab("up_ascii_down_entropy");
  // The two directions use different layouts in this mode, so writer and reader must both take the
  // downlink's table.
  TablePtr down = Opposite(table);
  for (bool pure : {true, false}) {
    auto raw = std::make_shared<ChunkConn>();
    auto [writer, flush] = NewServerDownlinkWriter(raw, down, 10, 30, pure);
    // The hint form has nothing left to send after a write and returns no flush function; the
    // packed form returns one, which has to be called after the data.
    EXPECT_EQ(flush.size(), pure ? 0u : 1u);
    auto data = Pattern(1000);
    ASSERT_TRUE(Await(writer->Write(data)).ok());
    for (auto& f : flush) ASSERT_TRUE(Await(f()).ok());
    auto in = std::make_shared<ChunkConn>(std::vector{raw->Written()});
    // The reader must be of the same form as the writer, since the two encode bytes differently
    // over the same table.
    StreamConnPtr r = pure ? StreamConnPtr(NewConn(in, down, 0, 0, false)) : StreamConnPtr(NewPackedConn(in, down, 0, 0));
    auto got = Await(ReadN(r, data.size(), 512));
    ASSERT_TRUE(got.ok()) << pure;
    EXPECT_EQ(*got, data);
  }
}

}  // namespace
}  // namespace krav::transport::sudoku
