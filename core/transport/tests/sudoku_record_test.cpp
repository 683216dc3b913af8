// The Sudoku record layer: record sizes and counters, the epoch step after
// 32 MiB, the reader's position checks (with epochs that wrap), wrong keys,
// short frames, empty records, method "none", unknown methods, rekeying, and
// the curve operations. Records the tests build themselves are sealed with
// OpenSSL directly from the wire format (HMAC-SHA-256 epoch keys, header as
// nonce and additional data).
#include "transport/sudoku/record.hpp"

#include "sudoku_conns.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace krav::transport::sudoku {
namespace {

using testing::ChunkConn;
using testing::Pattern;
using testsupport::Await;

// The first key has exactly the 32 bytes a base key must have at least, the second is longer. Seal
// feeds a key to the HMAC at its full length.
const std::vector<uint8_t> kKeyA(32, 0xA1), kKeyB(40, 0xB2);

// The casts come before the shifts because a byte would otherwise be promoted to signed int, where
// shifting 0xA1 by 24 leaves its range.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) << 32 | U32(p + 4); }

// One record as a peer would seal it.
std::vector<uint8_t> Seal(const std::string& method, const std::vector<uint8_t>& base, uint32_t epoch, uint64_t seq,
                          const std::vector<uint8_t>& plain) {
  // The method name is part of the HMAC input, so the same base key gives unrelated record keys
  // for the two ciphers. The "other method's key" case below rests on this.
  std::string label = "sudoku-record:" + method;
  std::vector<uint8_t> msg(label.begin(), label.end());
  // The epoch follows the label as four big-endian bytes: 7 becomes 00 00 00 07.
  for (int s = 24; s >= 0; s -= 8) msg.push_back(uint8_t(epoch >> s));
  // The HMAC fills 32 bytes. ChaCha20-Poly1305 uses them all; AES-128 reads the first 16.
  uint8_t key[32];
  unsigned klen = 0;
  HMAC(EVP_sha256(), base.data(), int(base.size()), msg.data(), msg.size(), key, &klen);
  // Epoch in four bytes, then sequence number in eight, both big-endian. As this is also the
  // nonce, a pair of the two must not come twice under one base key.
  uint8_t header[12];
  for (int i = 0; i < 4; ++i) header[i] = uint8_t(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) header[4 + i] = uint8_t(seq >> (56 - 8 * i));
  const EVP_CIPHER* c = method == "aes-128-gcm" ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, key, header);
  int len = 0;
  // With a null output pointer OpenSSL takes the input as additional data: the header is
  // authenticated but travels in the clear.
  EVP_EncryptUpdate(ctx, nullptr, &len, header, 12);
  std::vector<uint8_t> out(2 + 12 + plain.size() + 16);
  // The length prefix counts header, ciphertext and tag but not its own two bytes. For "hi" it is
  // 12 + 2 + 16 = 30, in a record of 32 bytes.
  size_t L = 12 + plain.size() + 16;
  out[0] = uint8_t(L >> 8), out[1] = uint8_t(L);
  std::copy(header, header + 12, out.begin() + 2);
  // Ciphertext starts at 14, after the prefix and the header. Both ciphers keep the length of the
  // plaintext, so the tag's place is known beforehand.
  EVP_EncryptUpdate(ctx, out.data() + 14, &len, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 14 + plain.size(), &len);
  // OpenSSL can give the tag only once the final call is done.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 14 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Sends with kKeyB and receives with kKeyA, so records sealed under kKeyA open here. It throws on
// failure because a gtest ASSERT needs a function returning void.
RecordConnPtr Reader(std::shared_ptr<ChunkConn> raw, const std::string& method = "chacha20-poly1305") {
  auto r = NewRecordConn(raw, method, kKeyB, kKeyA);
  if (!r.ok()) throw std::runtime_error(r.error().Message());
  return *r;
}

awaitable<Result<size_t>> RecordWriteOn(StreamConnPtr c, std::vector<uint8_t> data) { co_return co_await c->Write(data); }

// Makes a single read and cuts the buffer to what came, so the result's size shows how much one
// call gave.
awaitable<Result<std::vector<uint8_t>>> ReadOnce(StreamConnPtr c, size_t size) {
  std::vector<uint8_t> b(size);
  auto n = co_await c->Read(b);
  if (!n.ok()) co_return n.error();
  b.resize(*n);
  co_return b;
}

TEST(SudokuRecord, LargeWriteIsTwoRecords) {
  auto raw = std::make_shared<ChunkConn>();
  // An empty method name selects chacha20-poly1305.
  auto w = *NewRecordConn(raw, "", kKeyA, kKeyB);
  EXPECT_EQ(w->Method(), "chacha20-poly1305");
  auto data = Pattern(100000);
  ASSERT_TRUE(Await(RecordWriteOn(w, data)).ok());
  ASSERT_EQ(raw->writes.size(), 2u);
  const auto& r0 = raw->writes[0];
  const auto& r1 = raw->writes[1];
  // The two-byte length allows 65535; less 12 for the header and 16 for the tag, 65507 bytes of
  // plaintext fit. The remaining 100000 - 65507 = 34493 go into the second record.
  EXPECT_EQ(r0.size(), 2 + 12 + 65507 + 16u);
  EXPECT_EQ(r1.size(), 2 + 12 + 34493 + 16u);
  EXPECT_EQ(size_t(r0[0]) << 8 | r0[1], 65535u);
  // Both records are in one epoch, with sequence numbers one apart.
  EXPECT_EQ(U32(&r0[2]), U32(&r1[2]));
  EXPECT_EQ(U64(&r0[6]) + 1, U64(&r1[6]));
  // The peer opens them, also into buffers smaller than a record.
  auto in = std::make_shared<ChunkConn>(std::vector{raw->Written()});
  auto r = Reader(in);
  std::vector<uint8_t> got;
  while (got.size() < data.size()) {
    // The buffer is smaller than either record, so the reader has to keep the rest of an opened
    // record for the following calls.
    auto part = Await(ReadOnce(r, 30000));
    ASSERT_TRUE(part.ok());
    got.insert(got.end(), part->begin(), part->end());
  }
  EXPECT_EQ(got, data);
  // Serving kept plaintext must not touch the connection, so the number of raw reads does not
  // depend on the buffer size.
  EXPECT_EQ(in->reads, 4u);  // a length and a body per record
}

TEST(SudokuRecord, EpochStepsAfter32MiB) {
  auto raw = std::make_shared<ChunkConn>();
  auto w = *NewRecordConn(raw, "aes-128-gcm", kKeyA, kKeyB);
  std::vector<uint8_t> block(1 << 20, 0x33);
  // The 32 writes add up to exactly 33554432 bytes of plaintext. Each is split into 16 records of
  // 65507 bytes and one of 464.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(Await(RecordWriteOn(w, block)).ok());
  ASSERT_TRUE(Await(RecordWriteOn(w, Pattern(10))).ok());
  const auto& first = raw->writes.front();
  // The ten bytes fit one record, so the last but one closes the 32nd block. It is still in the
  // first epoch: reaching the limit moves the record after it, not the one that reaches it.
  const auto& beforeStep = raw->writes[raw->writes.size() - 2];
  const auto& last = raw->writes.back();
  EXPECT_EQ(U32(&beforeStep[2]), U32(&first[2]));
  EXPECT_EQ(U32(&last[2]), U32(&first[2]) + 1);
  // The new epoch does not carry on the old count of sequence numbers.
  EXPECT_NE(U64(&last[6]), U64(&beforeStep[6]) + 1);
  auto r = Reader(std::make_shared<ChunkConn>(std::vector{raw->Written()}), "aes-128-gcm");
  size_t total = 0;
  std::vector<uint8_t> buf(65536);
  while (total < 32 * block.size() + 10) {
    auto n = Await(r->Read(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    total += *n;
  }
  // A read does not join two records, so the last one put just the ten bytes at the front of the
  // buffer.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), Pattern(10));
}

TEST(SudokuRecord, ReaderPositionChecks) {
  const std::string m = "chacha20-poly1305";
  auto rec = [&](uint32_t e, uint64_t s, std::vector<uint8_t> p = {'h', 'i'}) { return Seal(m, kKeyA, e, s, p); };
  // Epoch distance is counted modulo 2^32. From 0xFFFFFFFE to 3 it is 5 and passes, to 7 it is 9
  // and is refused. From 2 to 0xFFFFFFFF it would be 4294967293, which is taken as a step back.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> records;
    const char* error;  // of the last record; "" when all open
  } cases[] = {
      {"next in order", {rec(7, 100), rec(7, 101)}, ""},
      {"any start", {rec(0xFFFFFFFF, ~0ULL)}, ""},
      {"gap in sequence", {rec(7, 100), rec(7, 102)}, "out of order: epoch=7 got=102 want=101"},
      {"8 ahead", {rec(7, 100), rec(15, 5)}, ""},
      {"9 ahead", {rec(7, 100), rec(16, 5)}, "epoch jump too large: got=9 want<=8"},
      {"behind", {rec(7, 100), rec(6, 101)}, "replayed epoch: got 6 want >=7"},
      {"ahead across the wrap", {rec(0xFFFFFFFE, 1), rec(3, 9)}, ""},
      {"too far across the wrap", {rec(0xFFFFFFFE, 1), rec(7, 9)}, "epoch jump too large: got=9 want<=8"},
      {"behind across the wrap", {rec(2, 1), rec(0xFFFFFFFF, 9)}, "replayed epoch: got 4294967295 want >=2"},
      {"wrong key", {Seal(m, kKeyB, 9, 42, {'x'})}, "decryption failed: epoch=9 seq=42: message authentication failed"},
      {"other method's key", {Seal("aes-128-gcm", kKeyA, 9, 42, {'x'})},
       "decryption failed: epoch=9 seq=42: message authentication failed"},
      {"frame too short", {{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, "frame too short"},
      {"body shorter than a tag", {{0, 14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9}},
       "decryption failed: epoch=1 seq=1: message authentication failed"},
  };
  // A new reader per case, since the first record a reader opens sets the position that later ones
  // are held against.
  for (const auto& c : cases) {
    auto r = Reader(std::make_shared<ChunkConn>(c.records));
    for (size_t i = 0; i < c.records.size(); ++i) {
      auto got = Await(ReadOnce(r, 64));
      bool last = i + 1 == c.records.size();
      // Earlier records must open even in a failing case: they only bring the reader to its
      // position. Length 11 fails as shorter than the 12-byte header, while 14 leaves two bytes
      // after it, too few for a tag, and is reported as a failed decryption.
      if (last && *c.error) {
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().Message(), c.error) << c.name;
      } else {
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
        EXPECT_EQ(got->size(), 2u) << c.name;
      }
    }
  }
}

// Gives the bytes in the pieces listed; an empty piece is a read that
// times out (a passed deadline), after which the next read goes on.
class RecordCutConn final : public StreamConn {
 public:
  explicit RecordCutConn(std::vector<std::vector<uint8_t>> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pieces_.empty()) co_return ErrEof();
    auto& p = pieces_.front();
    // The empty piece is used up by its timeout, so the next call finds the bytes behind it.
    if (p.empty()) {
      pieces_.pop_front();
      co_return ErrTimeout();
    }
    // A read stays within one piece, so the cut falls exactly at the wanted offset however large
    // the buffer is.
    size_t n = std::min(b.size(), p.size());
    std::copy(p.begin(), p.begin() + long(n), b.begin());
    p.erase(p.begin(), p.begin() + long(n));
    // A used-up piece must go at once. Left in the queue it would be empty and look like a timeout
    // nobody asked for.
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error Close() override { return Error(); }

 private:
  std::deque<std::vector<uint8_t>> pieces_;
};

// A deadline that passes in the middle of a record (in its length, in its
// body) fails that read only: the next reads give the record whole.
TEST(SudokuRecord, ReadCutByADeadlineGoesOnInTheRecord) {
  const std::vector<uint8_t> plain = Pattern(300);
  const auto rec = Seal("chacha20-poly1305", kKeyA, 0, 7, plain);
  // The record has 2 + 12 + 300 + 16 = 330 bytes. Offset 1 is inside the length, 2 just after it,
  // 9 in the header, 200 in the ciphertext, and 329 leaves out the last byte of the tag.
  struct Case {
    std::vector<size_t> cuts;  // byte offsets where a read times out
  } cases[] = {{{1}}, {{2}}, {{9}}, {{1, 2, 200}}, {{rec.size() - 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cuts.front());
    std::vector<std::vector<uint8_t>> pieces;
    size_t at = 0;
    // Cuts must be in rising order. {1, 2, 200} gives pieces of 1, 1, 198 and 130 bytes with a
    // timeout between neighbours.
    for (size_t cut : c.cuts) {
      pieces.emplace_back(rec.begin() + long(at), rec.begin() + long(cut));
      pieces.emplace_back();
      at = cut;
    }
    pieces.emplace_back(rec.begin() + long(at), rec.end());
    auto r = NewRecordConn(std::make_shared<RecordCutConn>(pieces), "chacha20-poly1305", kKeyB, kKeyA);
    ASSERT_TRUE(r.ok());
    size_t timeouts = 0;
    std::vector<uint8_t> got;
    // The limit of ten ends the loop if the reader never recovers; the longest case needs three
    // timeouts and one read.
    for (int i = 0; i < 10 && got.size() < plain.size(); ++i) {
      auto part = Await(ReadOnce(*r, 4096));
      if (!part.ok()) {
        ASSERT_TRUE(part.error().Timeout()) << part.error().Message();
        ++timeouts;
        continue;
      }
      got.insert(got.end(), part->begin(), part->end());
    }
    // One timeout per cut: none is swallowed and none comes back on a later read.
    EXPECT_EQ(timeouts, c.cuts.size());
    EXPECT_EQ(got, plain);
  }
}

TEST(SudokuRecord, EmptyRecordIsSkipped) {
  const std::string m = "chacha20-poly1305";
  auto r = Reader(std::make_shared<ChunkConn>(
      std::vector{Seal(m, kKeyA, 3, 10, {}), Seal(m, kKeyA, 3, 11, {'o', 'k'})}));
  // The empty record must not come out as a read of 0 bytes, yet it counts for the position: the
  // record after it has sequence number 11.
  auto got = Await(ReadOnce(r, 64));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<uint8_t>{'o', 'k'}));
  auto end = Await(ReadOnce(r, 64));
  EXPECT_TRUE(end.error().Is(ErrEof()));
}

TEST(SudokuRecord, MethodsAndKeys) {
  auto raw = std::make_shared<ChunkConn>(std::vector<std::vector<uint8_t>>{{'r', 'a', 'w'}});
  // Method "none" passes bytes through unchanged both ways, and the key lengths, here 3 and 0, are
  // not checked.
  auto none = NewRecordConn(raw, "none", std::vector<uint8_t>(3), {});
  ASSERT_TRUE(none.ok());
  ASSERT_TRUE(Await(RecordWriteOn(*none, {1, 2, 3})).ok());
  EXPECT_EQ(raw->Written(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*Await(ReadOnce(*none, 8)), (std::vector<uint8_t>{'r', 'a', 'w'}));

  // An unknown method passes construction and fails at the first write.
  auto odd = NewRecordConn(std::make_shared<ChunkConn>(), "aes-256-gcm", kKeyA, kKeyA);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(Await(RecordWriteOn(*odd, {1})).error().Message(), "unsupported cipher: aes-256-gcm");
  // Method names are compared with their case.
  auto upper = NewRecordConn(std::make_shared<ChunkConn>(), "AES-128-GCM", kKeyA, kKeyA);
  EXPECT_EQ(Await(RecordWriteOn(*upper, {1})).error().Message(), "unsupported cipher: AES-128-GCM");

  EXPECT_EQ(NewRecordConn(std::make_shared<ChunkConn>(), "", std::vector<uint8_t>(5), kKeyA).error().Message(),
            "invalid send base key: need at least 32 bytes, got 5");
  EXPECT_EQ(NewRecordConn(std::make_shared<ChunkConn>(), "aes-128-gcm", kKeyA, std::vector<uint8_t>(31))
                .error()
                .Message(),
            "invalid recv base key: need at least 32 bytes, got 31");
  EXPECT_EQ(NewRecordConn(nullptr, "", kKeyA, kKeyA).error().Message(), "nil conn");
}

// Both methods over loopback TCP, both ways at once, then new keys on both
// sides at the same point.
TEST(SudokuRecord, RoundTripAndRekey) {
  for (const char* m : {"aes-128-gcm", "chacha20-poly1305"}) {
    auto p = testsupport::MakeTcpPair();
    // The keys are crossed: what one side sends with, the other receives with.
    auto a = *NewRecordConn(p.client, m, kKeyA, kKeyB);
    auto b = *NewRecordConn(p.server, m, kKeyB, kKeyA);
    auto data = Pattern(200000);
    auto pump = [](RecordConnPtr from, RecordConnPtr to, std::vector<uint8_t> d) -> Status {
      // The coroutine takes what it needs as parameters, which are copied into its frame; captures
      // would stay in the lambda object.
      auto reading = [](RecordConnPtr c, size_t n) -> awaitable<Result<std::vector<uint8_t>>> {
        std::vector<uint8_t> out, buf(7000);
        while (out.size() < n) {
          auto r = co_await c->Read(buf);
          if (!r.ok()) co_return r.error();
          out.insert(out.end(), buf.begin(), buf.begin() + long(*r));
        }
        co_return out;
      };
      // Reading starts before the write. With nobody reading, 200000 bytes could fill the socket
      // buffers and the write would never finish.
      auto f = testsupport::Start(reading(to, d.size()));
      auto w = Await(RecordWriteOn(from, d));
      if (!w.ok()) return w.error();
      auto got = testsupport::Get(f);
      if (!got.ok()) return got.error();
      if (*got != d) return errorf("data differ");
      return Status();
    };
    ASSERT_TRUE((pump(a, b, data)).ok()) << m;
    ASSERT_TRUE((pump(b, a, data)).ok()) << m;
    std::vector<uint8_t> k1(32, 1), k2(32, 2);
    // Both pumps have read their data to the end, so no record under the old keys is on the way
    // when the keys change. The new pair is crossed again between the sides.
    ASSERT_TRUE(Await(a->Rekey(k1, k2)).ok());
    ASSERT_TRUE(Await(b->Rekey(k2, k1)).ok());
    ASSERT_TRUE((pump(a, b, Pattern(5000, 3))).ok()) << m;
    ASSERT_TRUE((pump(b, a, Pattern(5000, 5))).ok()) << m;
    // Rekey holds new keys to the same minimum length as the constructor.
    EXPECT_EQ(Await(a->Rekey(std::vector<uint8_t>(8), k1)).error().Message(),
              "invalid send base key: need at least 32 bytes, got 8");
  }
}

TEST(SudokuRecord, RekeyDropsUnreadPlaintext) {
  const std::string m = "chacha20-poly1305";
  std::vector<uint8_t> k1(32, 1), k2(32, 2);
  // The second record is sealed under k2, the receive key in Rekey(k1, k2). Epoch 77 after epoch 1
  // would be refused as too large a jump, so it opens only if Rekey also forgets the position.
  auto r = Reader(std::make_shared<ChunkConn>(
      std::vector{Seal(m, kKeyA, 1, 1, Pattern(100)), Seal(m, k2, 77, 5, {'n', 'e', 'w'})}));
  // Takes 10 of the 100 bytes, so 90 are waiting in the reader when the keys change.
  auto part = Await(ReadOnce(r, 10));
  ASSERT_TRUE(part.ok());
  ASSERT_TRUE(Await(r->Rekey(k1, k2)).ok());
  // The rest of the old record is gone; the first new record opens at any
  // epoch and sequence number.
  EXPECT_EQ(*Await(ReadOnce(r, 64)), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

TEST(SudokuRecord, CurveOperations) {
  // Scalars are 32 bytes in hex, lowest byte first, so "01" and 62 zeros is the number one.
  std::string zero(64, '0'), one = "01" + std::string(62, '0');
  std::string two = "02" + std::string(62, '0'), three = "03" + std::string(62, '0');
  // l itself and 2^255 - 1 are not canonical scalars.
  std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  std::string lMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(one)), "58" + std::string(62, '6'));  // the base point
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(zero)), one);                           // the identity
  // A key of 128 digits holds two scalars that are added: 1 + 2 gives the same point as 3.
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(one + two)), EncodePoint(*RecoverPublicKey(three)));
  // (l - 1) + 1 = 0 (mod l): the identity.
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(lMinus1 + one)), one);
  // In a split key the message names the half that failed: r is the first, k the second. The 62
  // digits decode well but make only 31 bytes.
  struct Case {
    std::string key, error;
  } cases[] = {
      {order, "invalid scalar: non-canonical scalar"},
      {std::string(64, 'f'), "invalid scalar: non-canonical scalar"},
      {order + one, "invalid scalar r: non-canonical scalar"},
      {one + order, "invalid scalar k: non-canonical scalar"},
      {std::string(62, '1'), "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
      {"0g", "invalid hex: invalid byte 'g'"},
      {"abc", "invalid hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    auto p = RecoverPublicKey(c.key);
    ASSERT_FALSE(p.ok()) << c.key;
    EXPECT_EQ(p.error().Message(), c.error);
  }
  EXPECT_TRUE(RecoverPublicKey("0A" + std::string(62, '0')).ok());  // either case
}

}  // namespace
}  // namespace krav::transport::sudoku
