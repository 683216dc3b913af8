// The app controller's two heavy paths. `applyProfile` of a 10,000-proxy
// profile (the core's getConfig, the build, YAML, encryption, the write,
// setupConfig, the group refresh) against the core's own setupConfig of the
// same config.yaml; and computeGroups for a 1,000-member group sorted by
// delay (each member's selection followed through nested groups) against
// sorting by name. And the QR pick's decode of a photo-sized image against
// ZXing's bare ReadBarcodes over the same grey buffer.
#include "core/app_controller/groups.hpp"
#include "core/app_controller/qr_code.hpp"
#include "core/tests/app_testing.hpp"

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8 1
#endif
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

namespace {

namespace f = tarvix::foundation;
using namespace tarvix::core;

struct World final : tarvix::core::testing::AppWorld {
  void TestBody() override {}
  void start() {
    SetUp();
    std::string doc = "proxies:\n";
    std::string names;
    for (int i = 0; i < 10000; ++i) {
      doc += "  - {name: node-" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
             std::to_string(1024 + i) + "}\n";
      names += (i ? ", node-" : "node-") + std::to_string(i);
    }
    doc += "proxy-groups:\n  - {name: Proxies, type: select, proxies: [" + names + "]}\n";
    doc += "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,Proxies\n";
    document = doc;
    storeProfile("Big", doc);
    h.container.notifier(tarvix::state::currentProfileIdProvider)
        .setState(h.container.read(tarvix::state::profilesProvider).front().id);
    startCore();
  }
  // The profile's file rewritten with a comment of its own: the next apply
  // reads a profile it has not read before.
  void changeProfile() {
    auto path = *h.paths.profilesDirPath() + "/" +
                std::to_string(h.container.read(tarvix::state::profilesProvider).front().id) + ".yaml";
    std::string changed = document + "# " + std::to_string(++changes) + "\n";
    if (!tarvix::profiles::writeFileAtomically(path, *codec->encode(changed))) std::abort();
  }
  bool apply() {
    bool ok = h.run(app->applyProfile(ApplyOptions{.force = true, .silence = true}), std::chrono::minutes(2));
    return ok && app->setupStage() == "done";
  }
  bool getConfigOnly() {
    auto path = *h.paths.profilesDirPath() + "/" +
                std::to_string(h.container.read(tarvix::state::profilesProvider).front().id) + ".yaml";
    auto r = h.run(controller->getProfileConfig(path), std::chrono::minutes(2));
    return r && r->type == f::ResultType::success;
  }
  bool getProxiesOnly() {
    auto r = h.run(controller->getProxies(), std::chrono::minutes(2));
    return r && *r && (*r)->proxies.size() > 10000;
  }
  std::string document;
  int changes = 0;
  bool setupOnly() {
    auto reply = h.run(controller->setupConfig(f::SetupParams{}), std::chrono::minutes(2));
    return reply && *reply && (*reply)->empty();
  }
};

World& world() {
  static World* w = [] {
    auto* created = new World;
    created->start();
    return created;
  }();
  return *w;
}

void BM_ApplyProfile10kProxies(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.apply()) state.SkipWithError("applyProfile did not reach done");
  }
}
BENCHMARK(BM_ApplyProfile10kProxies)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same with the profile changed before every apply (a new download of
// the subscription): nothing of the last read of it can be used.
void BM_ApplyProfile10kProxiesChangedEachTime(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.changeProfile();
    state.ResumeTiming();
    if (!w.apply()) state.SkipWithError("applyProfile did not reach done");
  }
}
BENCHMARK(BM_ApplyProfile10kProxiesChangedEachTime)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CoreSetupConfigOfTheSameFile(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.setupOnly()) state.SkipWithError("setupConfig failed");
  }
}
BENCHMARK(BM_CoreSetupConfigOfTheSameFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The two side by side, one of each per iteration, so that a machine whose
// load drifts weighs on both alike: the apply's time, setupConfig's and
// their ratio as counters: of the means, of the quickest of each (the run
// least disturbed by other work on a loaded machine) and the median of the
// pairs' own ratios (a burst of load spoils a pair, not the figure).
void BM_ApplyProfileBesideSetupConfig(benchmark::State& state) {
  World& w = world();
  double applied = 0, setUp = 0, quickestApply = 1e18, quickestSetup = 1e18;
  std::vector<double> pairs;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!w.apply()) state.SkipWithError("applyProfile did not reach done");
    auto t1 = std::chrono::steady_clock::now();
    if (!w.setupOnly()) state.SkipWithError("setupConfig failed");
    auto t2 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double s = std::chrono::duration<double, std::milli>(t2 - t1).count();
    applied += a;
    setUp += s;
    quickestApply = std::min(quickestApply, a);
    quickestSetup = std::min(quickestSetup, s);
    if (s > 0) pairs.push_back(a / s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["apply_ms"] = applied / n;
  state.counters["setup_ms"] = setUp / n;
  state.counters["ratio"] = setUp > 0 ? applied / setUp : 0;
  state.counters["apply_min_ms"] = quickestApply;
  state.counters["setup_min_ms"] = quickestSetup;
  state.counters["ratio_min"] = quickestApply / quickestSetup;
  if (!pairs.empty()) {
    std::sort(pairs.begin(), pairs.end());
    state.counters["ratio_median"] = pairs[pairs.size() / 2];
  }
}
BENCHMARK(BM_ApplyProfileBesideSetupConfig)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// Two of the pipeline's core actions alone: the profile read (getConfig)
// and the group refresh's getProxies.
void BM_CoreGetConfigOfTheProfile(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (!w.getConfigOnly()) state.SkipWithError("getConfig failed");
}
BENCHMARK(BM_CoreGetConfigOfTheProfile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CoreGetProxies(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (!w.getProxiesOnly()) state.SkipWithError("getProxies failed");
}
BENCHMARK(BM_CoreGetProxies)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- computeGroups ----

struct GroupsInput {
  f::ProxiesData data;
  f::DelayMap delays;
  f::OrderedMap<std::string, std::string> selected;
};

// n proxies in all: 90 % plain proxies, 10 % nested selector groups of three.
GroupsInput makeGroupsInput(int n) {
  GroupsInput g;
  boost::json::array all;
  f::OrderedMap<std::string, std::optional<std::int64_t>> byName;
  const int plain = n * 9 / 10, nested = n / 10;
  for (int i = 0; i < plain; ++i) {
    std::string name = "proxy-" + std::to_string((i * 7919) % plain);
    g.data.proxies.set(name, f::Json(boost::json::value(boost::json::object{{"name", name}, {"type", "Socks5"}})));
    byName.set(name, (i % 10 == 0) ? std::int64_t{-1} : (i % 10 == 1) ? std::int64_t{0} : std::int64_t{20 + i % 500});
    all.emplace_back(boost::json::string(name));
  }
  for (int k = 0; k < nested; ++k) {
    std::string name = "sub-" + std::to_string(k);
    boost::json::array members{boost::json::string("proxy-" + std::to_string(k)),
                               boost::json::string("proxy-" + std::to_string(k + nested)),
                               boost::json::string("proxy-" + std::to_string(k + 2 * nested))};
    g.data.proxies.set(name, f::Json(boost::json::value(boost::json::object{
                                 {"name", name}, {"type", "Selector"}, {"all", members}, {"now", members[0]}})));
    g.data.all.push_back(name);
    g.selected.set(name, "proxy-" + std::to_string(k + nested));
    all.emplace_back(boost::json::string(name));
  }
  g.data.proxies.set("Main", f::Json(boost::json::value(boost::json::object{{"name", "Main"}, {"type", "Selector"}, {"all", all}})));
  g.data.all.insert(g.data.all.begin(), "Main");
  g.delays.set("http://test.example/", byName);
  return g;
}

const GroupsInput& groupsInput() {
  static const GroupsInput in = makeGroupsInput(1000);
  return in;
}

void BM_ComputeGroupsByDelay1000(benchmark::State& state) {
  const auto& in = groupsInput();
  for (auto _ : state) {
    auto r = computeGroups(in.data, f::ProxiesSortType::delay, "http://test.example/", in.delays, in.selected);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeGroupsByDelay1000)->Unit(benchmark::kMillisecond);

void BM_ComputeGroupsByName1000(benchmark::State& state) {
  const auto& in = groupsInput();
  for (auto _ : state) {
    auto r = computeGroups(in.data, f::ProxiesSortType::name, "http://test.example/", in.delays, in.selected);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeGroupsByName1000)->Unit(benchmark::kMillisecond);

void BM_ComputeGroupsAsConfigured1000(benchmark::State& state) {
  const auto& in = groupsInput();
  for (auto _ : state) {
    auto r = computeGroups(in.data, f::ProxiesSortType::none, "http://test.example/", in.delays, in.selected);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeGroupsAsConfigured1000)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- The QR pick over a 4000 x 3000 image ----
namespace {

// A photo's size: grey noise with a 600-pixel code off its centre.
const QImage& photo() {
  static const QImage img = [] {
    QImage canvas(4000, 3000, QImage::Format_RGB32);
    std::uint32_t seed = 7;
    for (int y = 0; y < canvas.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
      for (int x = 0; x < canvas.width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int v = 96 + int((seed >> 24) % 64);
        line[x] = qRgb(v, v, v);
      }
    }
    auto m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(
        std::string("https://sub.example/api/v1/client/subscribe?token=0123456789abcdef"), 600, 600);
    QImage code(m.width(), m.height(), QImage::Format_RGB32);
    for (int y = 0; y < m.height(); ++y)
      for (int x = 0; x < m.width(); ++x) code.setPixel(x, y, m.get(x, y) ? qRgb(20, 20, 20) : qRgb(235, 235, 235));
    QPainter(&canvas).drawImage(2300, 1700, code);
    return canvas;
  }();
  return img;
}

void BM_QrPickOfAPhoto(benchmark::State& state) {
  const QImage& img = photo();
  for (auto _ : state) {
    auto text = firstQrCodeText(img);
    if (!text) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_QrPickOfAPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the grey buffer made once, ZXing alone.
void BM_BareReadBarcodesOfTheSameGrey(benchmark::State& state) {
  const QImage grey = photo().convertToFormat(QImage::Format_Grayscale8);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              int(grey.bytesPerLine()));
  for (auto _ : state) {
    auto results = ZXing::ReadBarcodes(view, hints);
    if (results.empty()) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_BareReadBarcodesOfTheSameGrey)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole pick from the file's bytes (PNG decode within the bounds).
void BM_QrPickOfThePhotoFile(benchmark::State& state) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  photo().save(&buf, "PNG");
  const std::string file = bytes.toStdString();
  for (auto _ : state) {
    auto text = firstQrCodeText(file);
    if (!text || !*text) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MB"] = double(file.size()) / 1e6;
}
BENCHMARK(BM_QrPickOfThePhotoFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A group of 10,000 as the proxies page gets it: computed off the interface
// thread (a worker thread per refresh, awaited), sorted by delay against by
// name.
void sortOffThread(benchmark::State& state, f::ProxiesSortType sort) {
  static const GroupsInput in = makeGroupsInput(10000);
  for (auto _ : state) {
    auto r = std::async(std::launch::async, [&] {
               return computeGroups(in.data, sort, "http://test.example/", in.delays, in.selected);
             }).get();
    if (!r || r->empty() || r->front().all.size() != 10000) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
void BM_DelaySort10000OffThread(benchmark::State& state) { sortOffThread(state, f::ProxiesSortType::delay); }
BENCHMARK(BM_DelaySort10000OffThread)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_NameSort10000OffThread(benchmark::State& state) { sortOffThread(state, f::ProxiesSortType::name); }
BENCHMARK(BM_NameSort10000OffThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
