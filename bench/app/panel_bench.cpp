// The panel's answer decoding at the size of a large account sync (a
// 2 MiB payload: node list and core configuration) against its anchor in
// the same run: bare EVP AES-256-CBC decryption of the same bytes plus a
// Boost.JSON parse of the plain text.
#include "panel/api_helper.hpp"
#include "panel/envelope.hpp"
#include "panel/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace {

using tarvix::panel::PanelKey;

PanelKey key() {
  PanelKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// A sync payload of about 2 MiB: the user info and a long encrypted-looking
// node list and configuration.
std::string syncPayload() {
  boost::json::object o{{"msg", "ok"}, {"planName", "Pro"}, {"days", "30"}, {"token", "t0k3n"}};
  std::string nodes;
  while (nodes.size() < (1u << 20)) nodes += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk";
  o["configsNodes"] = nodes;
  o["vorta"] = nodes;
  return boost::json::serialize(o);
}

struct Fixture {
  PanelKey k = key();
  std::string plain = syncPayload();
  std::string sealed = *tarvix::panel::encryptText(plain, k);
  boost::json::object answer{{"status", 1}, {"data", sealed}};
  std::string bytes = *tarvix::panel::base64DecodeLoose(sealed);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecodeEnvelopeSync2MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto out = tarvix::panel::decodeEnvelope(f.answer, f.k);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain.size()));
}
BENCHMARK(BM_DecodeEnvelopeSync2MiB)->Unit(benchmark::kMillisecond);

// The anchor: the same bytes decrypted with bare EVP and parsed.
void BM_RawEvpAndJsonParse2MiB(benchmark::State& state) {
  auto& f = fixture();
  std::string out(f.bytes.size(), '\0');
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, f.k.data(), reinterpret_cast<const unsigned char*>(f.bytes.data()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(f.bytes.data()) + 16, static_cast<int>(f.bytes.size() - 16));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    auto v = boost::json::parse(std::string_view(out.data(), static_cast<std::size_t>(n + m)));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain.size()));
}
BENCHMARK(BM_RawEvpAndJsonParse2MiB)->Unit(benchmark::kMillisecond);

// A login request as the sign-in screen builds it: the endpoint (the action
// name and 32 random hex digits, encrypted) and the encrypted parameters,
// against its anchor: the same two plain texts through bare EVP
// AES-256-CBC with a fresh IV each.
void BM_LoginRequestBuild(benchmark::State& state) {
  tarvix::panel::ApiHelper api;
  api.setKey(key());
  api.setBaseUrl(std::string("https://panel.example.com"), true);
  const boost::json::object params{{"email", "user@example.com"}, {"password", "correct horse battery"},
                                   {"safeVersion", "3.0"}};
  for (auto _ : state) {
    auto url = api.apiEndpoint("login");
    auto body = api.encryptParams(params);
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_LoginRequestBuild)->Unit(benchmark::kMicrosecond);

void BM_RawEvpLoginTexts(benchmark::State& state) {
  const PanelKey k = key();
  const std::string texts[] = {"login|0123456789abcdef0123456789abcdef",
                               R"({"email":"user@example.com","password":"correct horse battery","safeVersion":"3.0"})"};
  std::string out(256, '\0');
  for (auto _ : state) {
    for (const std::string& t : texts) {
      unsigned char iv[16];
      RAND_bytes(iv, sizeof iv);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n = 0, m = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), iv);
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
      EVP_CIPHER_CTX_free(ctx);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_RawEvpLoginTexts)->Unit(benchmark::kMicrosecond);

// The order history's search over 10,000 orders (trade number, plan name,
// period and status labels, lower-cased once when the list arrives) against
// its anchor: a bare substring scan of the same lower-cased UTF-8 texts.
struct Orders {
  std::vector<tarvix::panel::OrderRow> rows;
  std::vector<std::string> texts;
  Orders() {
    const char* plans[] = {"Basic", "Pro", "Gold", "Family"};
    const char* periods[] = {"monthly", "quarterly", "yearly", "onetime"};
    const char* statuses[] = {"pending", "processing", "cancelled", "completed", "discounted"};
    for (int i = 0; i < 10000; ++i) {
      tarvix::panel::OrderRow r;
      r.order.tradeNo = "2024" + std::to_string(1000000000 + i * 7919);
      r.order.planName = std::string(plans[i % 4]) + " " + std::to_string(i % 37);
      r.periodLabel = QString::fromUtf8(periods[i % 4]);
      r.statusLabel = QString::fromUtf8(statuses[i % 5]);
      r.haystack = (QString::fromStdString(r.order.tradeNo) + QLatin1Char('\n') + QString::fromStdString(r.order.planName) +
                    QLatin1Char('\n') + r.periodLabel + QLatin1Char('\n') + r.statusLabel)
                       .toLower()
                       .toStdString();
      texts.push_back(r.haystack);
      rows.push_back(std::move(r));
    }
  }
};
Orders& orders() {
  static Orders o;
  return o;
}

void BM_OrderHistoryFilter10k(benchmark::State& state) {
  auto& o = orders();
  const QString query = QStringLiteral("GOLD 3");
  for (auto _ : state) {
    auto hits = tarvix::panel::matchingOrders(o.rows, query);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * o.rows.size()));
}
BENCHMARK(BM_OrderHistoryFilter10k)->Unit(benchmark::kMicrosecond);

void BM_BareSubstringScan10k(benchmark::State& state) {
  auto& o = orders();
  const std::string query = "gold 3";
  for (auto _ : state) {
    std::vector<int> hits;
    hits.reserve(o.texts.size());
    for (std::size_t i = 0; i < o.texts.size(); ++i)
      if (o.texts[i].find(query) != std::string::npos) hits.push_back(static_cast<int>(i));
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * o.texts.size()));
}
BENCHMARK(BM_BareSubstringScan10k)->Unit(benchmark::kMicrosecond);

}  // namespace
