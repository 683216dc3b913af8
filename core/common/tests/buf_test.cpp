#include "common/buf/allocator.hpp"
#include "common/buf/buffer.hpp"
#include "common/buf/bytes_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace krav::buf {
namespace {

TEST(Allocator, GetPicksTheClass) {
  auto alloc = NewAllocator();
  struct Case {
    std::ptrdiff_t size;
    std::size_t cap;
  };
  for (auto c : std::vector<Case>{{1, 64}, {64, 64}, {65, 128}, {128, 128}, {3000, 4096},
                                  {16384, 16384}, {65535, 65536}, {65536, 65536}, {65537, 65537}}) {
    Block b = alloc->Get(c.size);
    ASSERT_TRUE(b) << c.size;
    EXPECT_EQ(b.len, static_cast<std::size_t>(c.size));
    EXPECT_EQ(b.cap, c.cap) << c.size;
    std::memset(b.data, 0xab, b.cap);
    EXPECT_FALSE(alloc->Put(b));
  }
  EXPECT_EQ(ClassOf(65536), 10u);
  EXPECT_EQ(ClassOf(64), 0u);
  EXPECT_EQ(ClassOf(65), 1u);

  Block none = alloc->Get(0);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.cap, 0u);
  try {
    (void)alloc->Get(-1);
    FAIL() << "no fatal failure";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "alloc.Get: len out of range");
  }
}

TEST(Allocator, NewBlocksAreZeroed) {
  auto alloc = NewAllocator();
  Block b = alloc->Get(1000);
  for (std::size_t i = 0; i < b.cap; ++i) ASSERT_EQ(b.data[i], 0) << i;
  EXPECT_FALSE(alloc->Put(b));
}

TEST(Allocator, PutChecksTheCapacity) {
  auto alloc = NewAllocator();
  // Not a power of two: refused, the block stays ours.
  auto* odd = static_cast<std::uint8_t*>(std::malloc(100));
  Error err = alloc->Put({odd, 100, 100});
  EXPECT_EQ(err, ErrIncorrectBufferSize());
  EXPECT_EQ(err.Message(), "allocator Put() incorrect buffer size");

  // Below 64: ignored and not kept; Get never hands it out.
  auto* small = static_cast<std::uint8_t*>(std::malloc(32));
  EXPECT_FALSE(alloc->Put({small, 32, 32}));
  Block b = alloc->Get(32);
  EXPECT_NE(b.data, small);
  EXPECT_EQ(b.cap, 64u);
  EXPECT_FALSE(alloc->Put(b));
  std::free(small);
  std::free(odd);

  // Capacity 0 is ignored; a plain block above the classes is freed, not kept.
  EXPECT_FALSE(alloc->Put({}));
  Block big = alloc->Get(131072);
  EXPECT_EQ(big.cap, 131072u);
  EXPECT_FALSE(alloc->Put(big));
  for (unsigned c = 0; c < kClassCount; ++c) EXPECT_EQ(alloc->StockCount(c), 0u);
}

TEST(Allocator, ShortenedBlockIsReusedByCapacity) {
  auto alloc = NewAllocator();
  Block b = alloc->Get(4096);
  std::uint8_t* data = b.data;
  b.len = 10;
  EXPECT_FALSE(alloc->Put(b));
  Block again = alloc->Get(3000);
  EXPECT_EQ(again.data, data);
  EXPECT_EQ(again.len, 3000u);
  EXPECT_EQ(again.cap, 4096u);
  // Other classes do not see it.
  Block other = alloc->Get(2048);
  EXPECT_NE(other.data, data);
  EXPECT_FALSE(alloc->Put(again));
  EXPECT_FALSE(alloc->Put(other));
}

TEST(Allocator, ExitingThreadHandsBlocksBack) {
  auto alloc = NewAllocator();
  std::vector<std::uint8_t*> seen;
  std::thread([&] {
    std::vector<Block> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(alloc->Get(4096));
    for (auto& b : blocks) {
      seen.push_back(b.data);
      EXPECT_FALSE(alloc->Put(b));
    }
  }).join();
  EXPECT_EQ(alloc->StockCount(ClassOf(4096)), 8u);
  Block b = alloc->Get(4096);
  EXPECT_NE(std::find(seen.begin(), seen.end(), b.data), seen.end());
  EXPECT_FALSE(alloc->Put(b));
  alloc->FreeIdle();
  EXPECT_EQ(alloc->StockCount(ClassOf(4096)), 0u);
}

TEST(Allocator, OverflowGoesToTheSharedStock) {
  auto alloc = NewAllocator();
  std::vector<Block> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(alloc->Get(256));
  for (auto& b : blocks) EXPECT_FALSE(alloc->Put(b));
  // The thread cache keeps a few dozen, the rest is shared.
  EXPECT_GE(alloc->StockCount(ClassOf(256)), 200u - 32u);
}

TEST(Allocator, ManyAllocatorsOnOneThread) {
  // More allocators than a thread has cache slots; destroyed ones are
  // dropped from the cache without touching freed memory.
  std::vector<std::unique_ptr<defaultAllocator>> allocs;
  for (int i = 0; i < 7; ++i) {
    allocs.push_back(NewAllocator());
    EXPECT_FALSE(allocs.back()->Put(allocs.back()->Get(512)));
  }
  allocs.erase(allocs.begin(), allocs.begin() + 3);
  for (auto& a : allocs) {
    Block b = a->Get(512);
    EXPECT_EQ(b.cap, 512u);
    EXPECT_FALSE(a->Put(b));
  }
}

TEST(Allocator, ConcurrentUseNeverHandsABlockOutTwice) {
  auto& alloc = Global();
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<Block> held;
      for (int i = 0; i < 4000; ++i) {
        Block b = alloc.Get(static_cast<std::ptrdiff_t>(1 + rng() % 20000));
        std::memset(b.data, t + 1, b.cap);
        held.push_back(b);
        if (held.size() > 40 || rng() % 3 == 0) {
          std::size_t k = rng() % held.size();
          Block out = held[k];
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
          for (std::size_t j = 0; j < out.cap; j += 61)
            if (out.data[j] != t + 1) {
              ++failures;
              break;
            }
          if (alloc.Put(out)) ++failures;
        }
      }
      for (auto& b : held) (void)alloc.Put(b);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Buffer, Makers) {
  std::uint8_t raw[10] = {1, 2, 3};
  struct Case {
    const char* name;
    Buffer b;
    std::size_t cap, len;
    bool managed;
  };
  Case cases[] = {
      {"packet", Buffer::NewPacket(), 16384, 0, true},
      {"size 0", Buffer::NewSize(0), 0, 0, false},
      {"size 100", Buffer::NewSize(100), 100, 0, true},
      {"size 65535", Buffer::NewSize(65535), 65535, 0, true},
      {"size 65536", Buffer::NewSize(65536), 65536, 0, false},
      {"with", Buffer::With(raw), 10, 0, false},
      {"as", Buffer::As(raw), 10, 10, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.b.Cap(), c.cap) << c.name;
    EXPECT_EQ(c.b.Len(), c.len) << c.name;
    EXPECT_EQ(c.b.Start(), 0u) << c.name;
    EXPECT_EQ(c.b.IsManaged(), c.managed) << c.name;
    EXPECT_EQ(c.b.FreeLen(), c.cap - c.len) << c.name;
  }
  EXPECT_EQ(cases[6].b.Bytes().data(), raw);
  EXPECT_EQ(cases[6].b.Bytes()[2], 3);
}

TEST(Buffer, Positions) {
  Buffer b = Buffer::NewSize(64);
  b.Reserve(8);
  auto payload = b.Extend(5);
  std::memcpy(payload.data(), "hello", 5);
  EXPECT_EQ(b.Start(), 8u);
  EXPECT_EQ(b.Len(), 5u);
  EXPECT_EQ(b.FreeLen(), 64u - 13u);

  auto header = b.ExtendHeader(2);
  header[0] = 'H';
  header[1] = ':';
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "H:hello");
  EXPECT_THROW(b.ExtendHeader(7), std::out_of_range);

  b.Advance(2);
  b.Truncate(4);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "hell");
  EXPECT_THROW(b.Advance(5), std::out_of_range);
  EXPECT_THROW(b.Extend(b.FreeLen() + 1), std::out_of_range);
  EXPECT_THROW(b.Truncate(b.Cap()), std::out_of_range);
  EXPECT_EQ(b.Len(), 4u);  // failed calls change nothing

  // Reserve moves existing data back to make room.
  b.Reserve(20);
  EXPECT_EQ(b.Start(), 20u);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "hell");
  EXPECT_THROW(b.Reserve(61), std::out_of_range);

  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.FreeBytes().size(), 64u);
  // A read into the free room committed with Truncate.
  std::memcpy(b.FreeBytes().data(), "abc", 3);
  b.Truncate(3);
  EXPECT_EQ(b.Len(), 3u);
}

TEST(Buffer, ReleaseGivesManagedBlocksBack) {
  auto& alloc = Global();
  Buffer b = Buffer::NewSize(3000);
  std::uint8_t* data = b.Bytes().data();
  b.IncRef();
  b.Release();  // held by an extra reference: left alone
  EXPECT_EQ(b.Cap(), 3000u);
  b.DecRef();
  b.DecRef();  // unbalanced: stays at zero
  EXPECT_EQ(b.References(), 0);
  b.Release();
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_FALSE(b.IsManaged());
  Block again = alloc.Get(4096);
  EXPECT_EQ(again.data, data);
  EXPECT_FALSE(alloc.Put(again));

  std::uint8_t raw[8] = {};
  Buffer borrowed = Buffer::As(raw);
  borrowed.Release();
  EXPECT_EQ(borrowed.Len(), 8u);
  Buffer plain = Buffer::NewSize(100000);
  plain.Release();
  EXPECT_EQ(plain.Cap(), 100000u);

  std::vector<Buffer> list;
  list.push_back(Buffer::NewPacket());
  list.push_back(Buffer::With(raw));
  ReleaseMulti(list);
  EXPECT_EQ(list[0].Cap(), 0u);
  EXPECT_EQ(list[1].Cap(), 8u);
}

TEST(Buffer, MoveTransfersTheBlock) {
  Buffer a = Buffer::NewPacket();
  a.Extend(3);
  Buffer b = std::move(a);
  EXPECT_EQ(a.Cap(), 0u);
  EXPECT_EQ(b.Len(), 3u);
  a = std::move(b);
  EXPECT_EQ(a.Len(), 3u);
  a = Buffer::NewSize(10);  // the old block goes back
  EXPECT_EQ(a.Cap(), 10u);
}

TEST(GrowBuffer, PooledAndEmptied) {
  GrowBuffer* raw = nullptr;
  {
    auto b = GetBuffer();
    raw = b.get();
    b->Write(std::string_view("head"));
    b->WriteByte('!');
    auto f = b->Extend(2);
    f[0] = 0x01;
    EXPECT_EQ(b->Len(), 7u);
    std::uint8_t out[3];
    EXPECT_EQ(b->Read(out), 3u);
    EXPECT_EQ(b->Next(2).size(), 2u);
    EXPECT_EQ(b->Len(), 2u);
    EXPECT_THROW(b->Truncate(3), std::out_of_range);
    b->Truncate(1);
    EXPECT_EQ(b->Bytes()[0], 0x01);
    PutBuffer(std::move(b));
  }
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_GE(again->Cap(), 7u);  // memory kept
}

}  // namespace
}  // namespace krav::buf
