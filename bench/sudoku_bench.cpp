// The Sudoku layers beside bare OpenSSL EVP ChaCha20-Poly1305 seal and open
// of the same 65,507-byte buffers, timed in one loop so that each ratio
// compares runs on the same machine state (the counter "vs_evp" is the
// layer's throughput over the bare figure):
//   - record layer Write plus Read (ChaCha20-Poly1305) against seal plus
//     open: at least 0.9;
//   - packed downlink encode and decode (padding 10-30 %) against seal: at
//     least 0.25 each;
//   - hint codec encode and decode (padding 10-30 %) against seal: at least
//     0.05 each;
// and one table build, the process's cell-set set-up included, against the
// literal method (every one of the 1,820 cell sets of every byte tested
// against the grids): the counter "literal_over_ours" must be above 100.
//
// The layers run over an in-memory stream whose Write keeps a view of the
// caller's bytes and whose Read copies them out: one copy per record, as a
// socket's receive would make.
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/packed.hpp"
#include "transport/sudoku/record.hpp"
#include "transport/sudoku/table.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

namespace sd = krav::transport::sudoku;
using krav::awaitable;
using krav::Result;
using Clock = std::chrono::steady_clock;
constexpr size_t kBuf = 65507;

class MemConn final : public krav::StreamConn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ == view_.size()) co_return krav::ErrEof();
    size_t n = std::min(b.size(), view_.size() - off_);
    std::memcpy(b.data(), view_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  // Keeps a view: the writer's buffer outlives the next read here.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (keep_) {
      owned_.assign(b.begin(), b.end());
      view_ = owned_;
    } else {
      view_ = b;
    }
    off_ = 0;
    co_return b.size();
  }
  krav::Error Close() override { return {}; }
  // Later writes are copied (for input that is encoded once, read often).
  void Keep() { keep_ = true; }
  void Rewind() { off_ = 0; }

 private:
  std::span<const uint8_t> view_;
  std::vector<uint8_t> owned_;
  size_t off_ = 0;
  bool keep_ = false;
};

class SinkConn final : public krav::StreamConn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return krav::ErrEof(); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  krav::Error Close() override { return {}; }
};

// Bare EVP on one buffer in place, as bench/shadowsocks_bench.cpp does.
struct Evp {
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 7), buf = std::vector<uint8_t>(kBuf + 16, 1);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t nonce[12] = {};
  Evp() {
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  }
  ~Evp() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void Seal() {
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, nullptr, &len, nonce, 12);
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), int(kBuf));
    EVP_EncryptFinal_ex(enc, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kBuf);
  }
  bool Open() {
    int len = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, nullptr, &len, nonce, 12);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), int(kBuf));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + kBuf);
    bool ok = EVP_DecryptFinal_ex(dec, buf.data() + len, &len) == 1;
    ++nonce[0];
    return ok;
  }
};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs body(state) as one coroutine on the core's runtime: the layers' I/O
// completes inline on the in-memory streams.
template <class F>
void RunLoop(benchmark::State& state, F body) {
  krav::RunSync(body(&state));
}

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> v(kBuf);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 131 + (i >> 9));
  return v;
}

sd::TablePtr BenchTable() {
  static sd::TablePtr t = *sd::NewTableWithCustom("bench key", "prefer_entropy", "");
  return t;
}

void BM_SudokuRecordWriteRead(benchmark::State& state) {
  RunLoop(state, [](benchmark::State* st) -> awaitable<void> {
    Evp evp;
    auto mem = std::make_shared<MemConn>();
    std::vector<uint8_t> k1(32, 1), k2(32, 2);
    auto w = *sd::NewRecordConn(mem, "chacha20-poly1305", k1, k2);
    auto r = *sd::NewRecordConn(mem, "chacha20-poly1305", k2, k1);
    auto data = Payload();
    std::vector<uint8_t> out(kBuf);
    double bare = 0, ours = 0;
    for (auto _ : *st) {
      auto t0 = Clock::now();
      evp.Seal();
      benchmark::DoNotOptimize(evp.Open());
      bare += Since(t0);
      auto t1 = Clock::now();
      auto wr = co_await w->Write(data);
      auto rd = co_await r->Read(out);
      double t = Since(t1);
      ours += t;
      st->SetIterationTime(t);
      if (!wr.ok() || !rd.ok() || *rd != kBuf) st->SkipWithError("record round trip failed");
    }
    st->counters["vs_evp"] = bare / ours;
    st->SetBytesProcessed(int64_t(st->iterations()) * int64_t(kBuf));
  });
}
BENCHMARK(BM_SudokuRecordWriteRead)->UseManualTime();

// Encode (Write) and decode (Read) of one layer against a bare seal.
template <class Make>
awaitable<void> EncodeDecode(benchmark::State* st, Make make, bool decode) {
  Evp evp;
  auto table = BenchTable();
  auto data = Payload();
  auto sink = std::make_shared<SinkConn>();
  auto writer = make(sink, table, 10, 30);
  // The decoder's input: one encoding, read again each time.
  auto mem = std::make_shared<MemConn>();
  mem->Keep();
  auto enc = make(mem, table, 10, 30);
  (void)co_await enc->Write(data);
  auto reader = make(mem, table, 0, 0);
  std::vector<uint8_t> out(kBuf);
  double bare = 0, ours = 0;
  for (auto _ : *st) {
    auto t0 = Clock::now();
    evp.Seal();
    bare += Since(t0);
    ++evp.nonce[0];
    auto t1 = Clock::now();
    bool ok = true;
    if (decode) {
      mem->Rewind();
      size_t got = 0;
      while (got < kBuf) {
        auto n = co_await reader->Read(std::span<uint8_t>(out).subspan(got));
        if (!n.ok()) {
          ok = false;
          break;
        }
        got += *n;
      }
    } else {
      auto wr = co_await writer->Write(data);
      ok = wr.ok();
    }
    double t = Since(t1);
    ours += t;
    st->SetIterationTime(t);
    if (!ok) st->SkipWithError("codec failed");
  }
  if (decode && out != data) st->SkipWithError("decoded bytes differ");
  st->counters["vs_evp"] = bare / ours;
  st->SetBytesProcessed(int64_t(st->iterations()) * int64_t(kBuf));
}

auto MakePacked = [](krav::StreamConnPtr c, sd::TablePtr t, int lo, int hi) { return sd::NewPackedConn(c, t, lo, hi); };
auto MakeHints = [](krav::StreamConnPtr c, sd::TablePtr t, int lo, int hi) {
  return sd::NewConn(c, t, lo, hi, false);
};

void BM_SudokuPackedEncode(benchmark::State& state) {
  RunLoop(state, [](benchmark::State* st) { return EncodeDecode(st, MakePacked, false); });
}
void BM_SudokuPackedDecode(benchmark::State& state) {
  RunLoop(state, [](benchmark::State* st) { return EncodeDecode(st, MakePacked, true); });
}
void BM_SudokuHintEncode(benchmark::State& state) {
  RunLoop(state, [](benchmark::State* st) { return EncodeDecode(st, MakeHints, false); });
}
void BM_SudokuHintDecode(benchmark::State& state) {
  RunLoop(state, [](benchmark::State* st) { return EncodeDecode(st, MakeHints, true); });
}
BENCHMARK(BM_SudokuPackedEncode)->UseManualTime();
BENCHMARK(BM_SudokuPackedDecode)->UseManualTime();
BENCHMARK(BM_SudokuHintEncode)->UseManualTime();
BENCHMARK(BM_SudokuHintDecode)->UseManualTime();

// The table as the literal method builds it: for every byte and every one
// of the 1,820 cell sets, the grids with the same values at those cells are
// counted, stopping at the second.
size_t LiteralTable(std::string_view key) {
  const auto& grids = sd::GenerateAllGrids();
  std::vector<sd::Grid> shuffled = grids;
  sd::tableRand rng(sd::tableSeed(key));
  for (uint32_t i = 287; i >= 1; --i) std::swap(shuffled[i], shuffled[rng.Int31n(i + 1)]);
  auto layout = sd::newEntropyLayout();
  std::array<std::vector<sd::Entry>, 256> encode;
  sd::DecodeMap decode;
  for (int b = 0; b < 256; ++b) {
    const sd::Grid& g = shuffled[size_t(b)];
    for (uint8_t c0 = 0; c0 < 16; ++c0)
      for (uint8_t c1 = c0 + 1; c1 < 16; ++c1)
        for (uint8_t c2 = c1 + 1; c2 < 16; ++c2)
          for (uint8_t c3 = c2 + 1; c3 < 16; ++c3) {
            int matches = 0;
            for (const sd::Grid& other : grids) {
              if (other[c0] == g[c0] && other[c1] == g[c1] && other[c2] == g[c2] && other[c3] == g[c3] &&
                  ++matches > 1)
                break;
            }
            if (matches != 1) continue;
            sd::Entry e = {layout.encodeHint[g[c0] - 1u][c0], layout.encodeHint[g[c1] - 1u][c1],
                           layout.encodeHint[g[c2] - 1u][c2], layout.encodeHint[g[c3] - 1u][c3]};
            encode[size_t(b)].push_back(e);
            decode.Set(sd::hintKey(layout.cellKey.data(), e[0], e[1], e[2], e[3]), uint8_t(b));
          }
  }
  return decode.size();
}

void BM_SudokuTableBuild(benchmark::State& state) {
  auto t0 = Clock::now();
  size_t literal = LiteralTable("bench key");
  double literalTime = Since(t0);
  double ours = 0;
  size_t entries = 0;
  for (auto _ : state) {
    auto t1 = Clock::now();
    auto sets = sd::computeCellSets();  // the process's set-up, each time
    benchmark::DoNotOptimize(sets.identifying[0].data());
    auto t = sd::newSingleDirectionTable("bench key", "prefer_entropy", "");
    double took = Since(t1);
    ours += took;
    state.SetIterationTime(took);
    entries = t->DecodeMap.size();
  }
  if (entries != literal) state.SkipWithError("the two methods disagree");
  state.counters["literal_ms"] = literalTime * 1e3;
  state.counters["literal_over_ours"] = literalTime / (ours / double(state.iterations()));
}
BENCHMARK(BM_SudokuTableBuild)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
