// Adding profiles through the app controller: the QR pick over images the
// test draws, and the file and URL roads against the real core.
#include "app_testing.hpp"

#include "l10n/l10n_delegate.hpp"
#include "profiles/data_codec.hpp"

#include <QtCore/QBuffer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QTransform>

#ifndef ZX_USE_UTF8
// Has to come before the ZXing headers: it makes their text() return std::string, which bareFirst
// hands on as it is.
#define ZX_USE_UTF8 1
#endif
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <fstream>

namespace tarvix::core::testing {
namespace {

// Both roads add this same document, and the file road later compares the decoded stored profile
// with it byte for byte.
constexpr const char* kAddedSubscription =
    "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: pick, type: select, proxies: [DIRECT, s1]}\nrules:\n  - MATCH,pick\n";

// A QR code of `text`, `modules` pixels per module, on a white square.
QImage qrImage(const std::string& text, int size) {
  // `size` is the wished side of the whole picture in pixels, including a margin of two modules.
  // The writer may return a larger matrix if the code needs it, so the image takes its measures
  // from the matrix.
  auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(2).encode(text, size, size);
  QImage img(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
  for (int y = 0; y < matrix.height(); ++y)
    for (int x = 0; x < matrix.width(); ++x) img.setPixel(x, y, matrix.get(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  return img;
}

// Codes side by side on one white canvas.
QImage sideBySide(const std::vector<QImage>& codes) {
  // White space of 40 pixels surrounds each code: two codes of 180 give a canvas of 40 + 220 + 220
  // = 480 by 180 + 80 = 260. An empty list leaves a blank 40 by 80 canvas, which serves as the
  // picture without a code.
  int w = 40, h = 0;
  for (const auto& c : codes) w += c.width() + 40, h = std::max(h, c.height());
  QImage canvas(w, h + 80, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  QPainter p(&canvas);
  int x = 40;
  for (const auto& c : codes) p.drawImage(x, 40, c), x += c.width() + 40;
  return canvas;
}

// Codes one above the other.
QImage stacked(const QImage& top, const QImage& bottom) {
  // The 120 is 40 pixels above, between and below the codes, so the bottom one starts at its
  // neighbour's height plus 80.
  QImage canvas(std::max(top.width(), bottom.width()) + 80, top.height() + bottom.height() + 120, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  QPainter p(&canvas);
  p.drawImage(40, 40, top);
  p.drawImage(40, top.height() + 80, bottom);
  return canvas;
}

QImage rotated(const QImage& img, double degrees) {
  // The result grows to the box around the turned picture, so the canvas is sized from `out` and
  // not from `img`.
  QImage out = img.convertToFormat(QImage::Format_RGB32).transformed(QTransform().rotate(degrees), Qt::SmoothTransformation);
  // The corners the turn uncovers are white, as a photo's background.
  QImage canvas(out.size(), QImage::Format_RGB32);
  canvas.fill(Qt::white);
  // The unnamed painter ends with this statement, so nothing is still painting on the canvas when
  // it is returned.
  QPainter(&canvas).drawImage(0, 0, out);
  return canvas;
}

std::string png(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

// ZXing's own first answer over the same grey pixels.
std::optional<std::string> bareFirst(const QImage& img) {
  // ImageView only points at these pixels, so the grey copy must live until ReadBarcodes returns.
  // QImage pads its rows to multiples of four bytes, hence the explicit row length: a width of 30
  // takes 32 bytes per row.
  const QImage grey = img.convertToFormat(QImage::Format_Grayscale8);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  auto results = ZXing::ReadBarcodes(
      ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum, int(grey.bytesPerLine())),
      hints);
  if (results.empty()) return std::nullopt;
  return results.front().text();
}

class AddProfile : public AppWorld {
 protected:
  void SetUp() override {
    // The tests compare messages word for word, so the language is fixed before the rest is set
    // up.
    l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
    AppWorld::SetUp();
  }
  std::string writeFixture(const std::string& name, const std::string& bytes) {
    const fs::path p = h.dir / "picked" / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
    // path is used. Writing an existing name replaces its content, which lets the loops below
    // reuse one name.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Stands in for the file dialog: it answers with its own copy of the path, and an empty optional
  // means the user cancelled.
  f::OpenDialog picks(std::optional<std::string> path) {
    return [path] { return path; };
  }
  // Collects bare file names from all levels, so equal names in different folders count once. A
  // missing folder gives an empty set, the same as an empty one.
  std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  }
  std::string tempDir() { return fs::path(*h.paths.tempFilePath()).parent_path().string(); }
};

// Each case writes its bytes as a picked file, then expects either a failure whose text contains
// `error` or a success equal to `url`. With neither given, success must carry no value, which is
// how a cancelled pick answers.
TEST_F(AddProfile, QrPicks) {
  const std::string url = "https://sub.example/api?token=abc";
  const std::string invalid = "Please upload a valid QR code";
  const QImage urlCode = qrImage(url, 200), textCode = qrImage("just some words", 200);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: the pick is cancelled
    std::optional<std::string> url;    // the result when it passes
    std::optional<std::string> error;  // else the failure's text
    QrImageLimits limits = {};
  };
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, std::nullopt, std::nullopt},
      {"a URL", png(urlCode), url, std::nullopt},
      {"an ftp URL", png(qrImage("ftp://files.example/sub.yaml", 200)), "ftp://files.example/sub.yaml", std::nullopt},
      {"plain text", png(textCode), std::nullopt, invalid},
      {"a capital scheme", png(qrImage("HTTPS://sub.example/x", 200)), std::nullopt, invalid},
      {"no code", png(sideBySide({})), std::nullopt, invalid},
      {"rotated", png(rotated(urlCode, 30)), url, std::nullopt},
      {"upside down", png(rotated(urlCode, 180)), url, std::nullopt},
      {"small", png(qrImage(url, 60)), url, std::nullopt},
      {"not an image", std::string("proxies: []\n"), std::nullopt, invalid},
      {"a truncated PNG", png(urlCode).substr(0, 100), std::nullopt, invalid},
      {"over the file cap", png(urlCode), std::nullopt, "larger than", QrImageLimits{.maxFileBytes = 64}},
      {"over the pixel cap", png(urlCode), std::nullopt, invalid, QrImageLimits{.maxPixels = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> path;
    if (c.bytes) path = writeFixture("sub.png", *c.bytes);
    auto got = app->pickQrCodeUrl(picks(path), c.limits);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(*c.error), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      // Compares two optionals, so the cancelled case passes only if both are empty.
      EXPECT_EQ(*got, c.url);
    }
  }
}

// Several codes: only ZXing's first answer counts, even when a later one
// holds a URL.
TEST_F(AddProfile, OnlyTheFirstCodeCounts) {
  const std::string url = "https://sub.example/first";
  const QImage urlCode = qrImage(url, 180), textCode = qrImage("not a link", 180);
  // The longer text needs a denser code, which varies what the reader meets first.
  const QImage longText = qrImage("plain words, a longer note that is no link at all: 0123456789 abcdefghij", 240);
  bool sawTextFirst = false;
  for (const auto& img : {sideBySide({textCode, urlCode}), sideBySide({urlCode, textCode}),
                          sideBySide({longText, urlCode}), sideBySide({urlCode, longText}),
                          stacked(textCode, urlCode), stacked(urlCode, textCode), stacked(longText, urlCode),
                          stacked(urlCode, longText), sideBySide({textCode, qrImage(url, 120)}),
                          sideBySide({qrImage(url, 300), textCode})}) {
    // The expected outcome comes from the reader itself, since the place of a code in the picture
    // does not tell which one is answered first.
    auto first = bareFirst(img);
    ASSERT_TRUE(first);
    auto got = app->pickQrCodeUrl(picks(writeFixture("two.png", png(img))));
    if (*first == url) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, std::optional<std::string>(url));
    } else {
      sawTextFirst = true;
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "Please upload a valid QR code");
    }
  }
  // Without this the test could pass having never reached the refusal, if the URL came first in
  // every layout.
  EXPECT_TRUE(sawTextFirst) << "no layout put the text code first";
}

// The steps build on each other: `pops` and the profile list carry over, so their order matters.
// `pop` runs once for the file the core refuses and once for each profile added, but not for the
// oversized file or the cancelled pick.
TEST_F(AddProfile, FileAndUrlRoads) {
  startCore();
  int pops = 0;
  auto pop = [&pops] { ++pops; };

  // A file the core refuses: nothing stays behind, the core's text is shown.
  const auto tempBefore = filesIn(tempDir());
  // The list in this YAML is never closed. The outer result says that the call finished, the inner
  // bool whether a profile was added.
  auto refused = h.run(app->addProfileFromFile(picks(writeFixture("bad.yaml", "proxies: [1, 2\n")), pop), 60s);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(pops, 1);
  EXPECT_EQ(filesIn(tempDir()), tempBefore);
  EXPECT_TRUE(filesIn(*h.paths.profilesDirPath()).empty());
  // The condition never holds, so this just runs events for 200 ms, giving a late write the chance
  // to show up in the list.
  h.pumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(h.container.read(state::profilesProvider).empty());
  ASSERT_FALSE(h.notices.dialogs.empty());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(h.notices.dialogs.back().rfind("Add Profile|", 0), 0u) << h.notices.dialogs.back();

  // A file over the download cap is refused before it is read; nothing opens.
  const std::string big = writeFixture("big.yaml", "");
  // One byte over 64 MiB: 67,108,864 + 1. Resizing sets the length without the test having to
  // write the content.
  fs::resize_file(big, (std::uintmax_t(64) << 20) + 1);
  auto tooBig = h.run(app->addProfileFromFile(picks(big), pop), 10s);
  ASSERT_TRUE(tooBig);
  EXPECT_FALSE(*tooBig);
  EXPECT_EQ(pops, 1);
  ASSERT_FALSE(h.notices.notified.empty());
  EXPECT_NE(h.notices.notified.back().find("larger than"), std::string::npos);

  // A cancelled pick does nothing.
  auto cancelled = h.run(app->addProfileFromFile(picks(std::nullopt), pop), 10s);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(pops, 1);

  // The first profile: labelled with the file's whole name, no URL, current.
  auto added = h.run(app->addProfileFromFile(picks(writeFixture("home.conf.yaml", kAddedSubscription)), pop), 60s);
  ASSERT_TRUE(added && *added) << h.logText();
  EXPECT_EQ(pops, 2);
  settleProfiles(1);
  auto list = h.container.read(state::profilesProvider);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "home.conf.yaml");
  EXPECT_EQ(list[0].url, "");
  // No profile was current before, so the new one takes that place.
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), std::optional<std::int64_t>(list[0].id));
  EXPECT_EQ(h.container.read(state::currentPageLabelProvider), f::PageLabel::profiles);
  auto stored = readAll(fs::path(*h.paths.profilesDirPath()) / (std::to_string(list[0].id) + ".yaml"));
  // A failed decode becomes an empty string and so a plain mismatch, not an access to a missing
  // value.
  EXPECT_EQ(codec->decode(stored).value_or(""), kAddedSubscription) << "the profile file is the encrypted document";
  EXPECT_EQ(filesIn(tempDir()), tempBefore);
  // Kept apart because `list` is read anew below, and the later steps need this id to tell the
  // profiles apart.
  const std::int64_t first = list[0].id;

  // A URL answer without content-disposition: the id is the label; the
  // current profile stays.
  fetcher.response = profiles::HttpResponse{.status = 200, .body = kAddedSubscription, .headers = {}};
  auto byUrl = h.run(app->addProfileFromUrl("http://127.0.0.1:9/sub", pop), 60s);
  ASSERT_TRUE(byUrl && *byUrl) << h.logText();
  settleProfiles(2);
  list = h.container.read(state::profilesProvider);
  // Finds the new profile by its differing id, so the test does not depend on the order of the
  // list.
  auto second = std::find_if(list.begin(), list.end(), [&](const f::Profile& p) { return p.id != first; });
  ASSERT_NE(second, list.end());
  EXPECT_EQ(second->label, std::to_string(second->id));
  EXPECT_EQ(second->url, "http://127.0.0.1:9/sub");
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), std::optional<std::int64_t>(first));

  // A current id naming a deleted profile: the new one becomes current.
  h.container.notifier(state::currentProfileIdProvider).setState(std::optional<std::int64_t>(42));
  auto third = h.run(app->addProfileFromFile(picks(writeFixture("third.yaml", kAddedSubscription)), pop), 60s);
  ASSERT_TRUE(third && *third) << h.logText();
  settleProfiles(3);
  auto current = h.container.read(state::currentProfileIdProvider);
  ASSERT_TRUE(current);
  list = h.container.read(state::profilesProvider);
  // Goes from the current id to its profile: the label then proves that the third one took over,
  // not that the first came back.
  auto now = std::find_if(list.begin(), list.end(), [&](const f::Profile& p) { return p.id == *current; });
  ASSERT_NE(now, list.end());
  EXPECT_EQ(now->label, "third.yaml");
}

}  // namespace
}  // namespace tarvix::core::testing
