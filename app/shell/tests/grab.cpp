// Screenshots and readings of the X screen for the GUI test scripts.
//
//   grab OUT [WINDOW-ID]: one screenshot of the screen (or of one window) in
//   the format OUT's name ends with (.ppm for the tests' readers, .png to
//   look at).
//
//   grab --serve IN OUT READY: answers the requests written a line at a
//   time to the fifo IN, each with one line on the fifo OUT. One
//   process for a whole test: a Qt program and tesseract started per
//   reading cost more than the readings (tesseract loads its model in
//   about 0.2 CPU s), and a poll on a page that does not change reads a
//   picture it has read before from memory.
//
// Requests (fields split on blanks; a request's paths have none):
//   shot OUT WIN            the window saved as OUT -> "ok"
//   pixel WIN X Y           -> "ok R G B" of the window's point
//   read PREFIX WIN X Y W H FLAGS
//       the window (or the box X Y W H of it; W 0: all of it; WIN may be a
//       screenshot's path instead) as grey at twice the size, the lowest
//       channel, so white on red reads as well as black on grey. A light
//       picture becomes plain paper (every grey from 150 up white: the
//       app's gradient and tinted cards then make one paper, where
//       tesseract otherwise passes over words it reads in a crop) and is
//       read a second time as it is (the paper also takes grey labels).
//       A window is read once its box rests (two grabs 60 ms apart alike,
//       six tries at most).
//       Written: PREFIX.ppm (the window), PREFIX.pgm (and PREFIX.plain.pgm)
//       and PREFIX.txt, a word a line of every reading: "x y w h word" in
//       window coordinates, of those tesseract is sure of at all. -> "ok"
//       FLAGS, "-" for none, else joined by commas:
//         invert   light text on dark
//         asis     no paper: one reading of the grey as it is
//         first    only the first picture read
//         text     PREFIX.txt holds tesseract's text of the readings
//         psm=N    tesseract's page segmentation (11, sparse text, else)
//         lang=L   its language (eng else)
// A failed request answers "fail WHY".
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtCore/QThread>

#include <tesseract/baseapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

QImage grabWindowImage(WId window) {
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
  if (shot.isNull()) return {};
  return shot.toImage().convertToFormat(QImage::Format_RGB888);
}

struct GreyPicture {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height bytes
};

// The box of the window as the lowest channel of each pixel.
GreyPicture lowestChannel(const QImage& image, int x0, int y0, int w, int h, bool invert) {
  GreyPicture grey{w, h, std::string(std::size_t(w) * h, '\0')};
  for (int y = 0; y < h; ++y) {
    const uchar* px = image.constScanLine(y0 + y) + std::size_t(x0) * 3;
    char* out = grey.pixels.data() + std::size_t(y) * w;
    for (int x = 0; x < w; ++x, px += 3) {
      uchar v = std::min(px[0], std::min(px[1], px[2]));
      out[x] = char(invert ? 255 - v : v);
    }
  }
  return grey;
}

// Light: the mean of every seventh pixel of every seventh row above 128.
bool isLight(const GreyPicture& grey) {
  std::uint64_t sum = 0, count = 0;
  for (int y = 0; y < grey.height; y += 7)
    for (int x = 0; x < grey.width; x += 7, ++count) sum += std::uint8_t(grey.pixels[std::size_t(y) * grey.width + x]);
  return count > 0 && sum > 128 * count;
}

GreyPicture onPaper(GreyPicture grey) {
  for (char& c : grey.pixels)
    if (std::uint8_t(c) >= 150) c = char(255);
  return grey;
}

// Twice the size, each pixel a block of four.
GreyPicture doubled(const GreyPicture& grey) {
  GreyPicture big{2 * grey.width, 2 * grey.height, std::string(std::size_t(4) * grey.width * grey.height, '\0')};
  for (int y = 0; y < grey.height; ++y) {
    const char* in = grey.pixels.data() + std::size_t(y) * grey.width;
    char* row = big.pixels.data() + std::size_t(2 * y) * big.width;
    for (int x = 0; x < grey.width; ++x) row[2 * x] = row[2 * x + 1] = in[x];
    std::copy(row, row + big.width, row + big.width);
  }
  return big;
}

bool writePgm(const std::string& path, const GreyPicture& grey) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P5\n" << grey.width << ' ' << grey.height << "\n255\n";
  out.write(grey.pixels.data(), std::streamsize(grey.pixels.size()));
  return bool(out);
}

struct ReadingKind {
  std::string lang = "eng";
  int psm = tesseract::PSM_SPARSE_TEXT;
  bool text = false;
};

// tesseract kept loaded (once per language), and its readings kept by the
// picture read.
class Reader {
 public:
  // tesseract's TSV of the picture (without its header line), or its text;
  // empty when the language cannot be loaded.
  int fresh = 0;  // readings made by tesseract, not taken from those kept

  const std::string& reading(const GreyPicture& grey, const ReadingKind& kind) {
    std::uint64_t key = std::hash<std::string_view>{}(grey.pixels) ^ (std::uint64_t(grey.width) << 32 | grey.height) ^
                        std::hash<std::string>{}(kind.lang + ' ' + std::to_string(kind.psm) + (kind.text ? " text" : ""));
    auto kept = readings_.find(key);
    if (kept != readings_.end()) return kept->second;
    std::string got;
    ++fresh;
    if (tesseract::TessBaseAPI* api = loaded(kind.lang)) {
      api->SetPageSegMode(tesseract::PageSegMode(kind.psm));
      api->SetImage(reinterpret_cast<const unsigned char*>(grey.pixels.data()), grey.width, grey.height, 1, grey.width);
      if (api->Recognize(nullptr) == 0) {
        std::unique_ptr<char[]> out(kind.text ? api->GetUTF8Text() : api->GetTSVText(0));
        if (out) got = out.get();
      }
      api->Clear();
    }
    return readings_.emplace(key, std::move(got)).first->second;
  }

 private:
  tesseract::TessBaseAPI* loaded(const std::string& lang) {
    auto& api = apis_[lang];
    if (!api) {
      api = std::make_unique<tesseract::TessBaseAPI>();
      // The readings' notes ("Estimating resolution as ...") are not ours.
      api->SetVariable("debug_file", "/dev/null");
      if (api->Init(nullptr, lang.c_str()) != 0) {
        std::fprintf(stderr, "grab: tesseract cannot load %s\n", lang.c_str());
        api.reset();
      }
    }
    return api.get();
  }

  std::unordered_map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> apis_;
  std::unordered_map<std::uint64_t, std::string> readings_;
};

// The words of a reading at twice the size: "x y w h word" in window
// coordinates, for those with a confidence above 0.
void appendWords(std::string& out, const std::string& tsv, int x0, int y0) {
  std::istringstream lines(tsv);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> f;
    std::string_view rest(line);
    for (;;) {
      auto tab = rest.find('\t');
      f.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (f.size() < 12 || f[11].empty() || std::strtod(std::string(f[10]).c_str(), nullptr) <= 0) continue;
    auto half = [&](int i) { return std::atoi(std::string(f[i]).c_str()) / 2; };
    out += std::to_string(half(6) + x0) + ' ' + std::to_string(half(7) + y0) + ' ' + std::to_string(half(8)) + ' ' +
           std::to_string(half(9)) + ' ' + std::string(f[11]) + '\n';
  }
}

// The box, W 0 for the whole picture, made whole; false when it leaves it.
bool inside(const QImage& image, int& x0, int& y0, int& w, int& h) {
  if (w == 0) {
    x0 = y0 = 0;
    w = image.width();
    h = image.height();
  }
  return x0 >= 0 && y0 >= 0 && w > 0 && h > 0 && x0 + w <= image.width() && y0 + h <= image.height();
}

std::string outside(const QImage& image) {
  return "fail the box is not inside the " + std::to_string(image.width()) + "x" + std::to_string(image.height()) +
         " picture";
}

bool sameBox(const QImage& a, const QImage& b, int x0, int y0, int w, int h) {
  for (int y = y0; y < y0 + h; ++y)
    if (std::memcmp(a.constScanLine(y) + std::size_t(x0) * 3, b.constScanLine(y) + std::size_t(x0) * 3, std::size_t(w) * 3))
      return false;
  return true;
}

std::string answerRead(Reader& reader, std::istringstream& request) {
  std::string prefix, source, flags;
  int x0 = 0, y0 = 0, w = 0, h = 0;
  if (!(request >> prefix >> source >> x0 >> y0 >> w >> h >> flags)) return "fail bad read request";
  bool invert = false, asIs = false, firstOnly = false;
  ReadingKind kind;
  std::istringstream flagList(flags);
  for (std::string flag; std::getline(flagList, flag, ',');) {
    if (flag == "invert") invert = true;
    else if (flag == "asis") asIs = true;
    else if (flag == "first") firstOnly = true;
    else if (flag == "text") kind.text = true;
    else if (flag.rfind("psm=", 0) == 0) kind.psm = std::atoi(flag.c_str() + 4);
    else if (flag.rfind("lang=", 0) == 0) kind.lang = flag.substr(5);
    else if (flag != "-") return "fail unknown flag " + flag;
  }
  QImage image;
  if (source.rfind('/', 0) == 0) {
    image = QImage(QString::fromStdString(source)).convertToFormat(QImage::Format_RGB888);
    if (image.isNull()) return "fail cannot load " + source;
  } else {
    WId window = WId(std::strtoull(source.c_str(), nullptr, 0));
    image = grabWindowImage(window);
    if (image.isNull()) return "fail no screenshot of window " + source;
    if (!inside(image, x0, y0, w, h)) return outside(image);
    // A page still moving (a slide, a dialog coming in) is read once it
    // rests: the words' places then hold for the click that follows. A
    // spinner never rests: after a few tries the last picture is read.
    for (int tries = 0; tries < 6; ++tries) {
      QThread::msleep(60);
      QImage again = grabWindowImage(window);
      if (again.isNull() || again.size() != image.size()) break;
      bool same = sameBox(image, again, x0, y0, w, h);
      image = again;
      if (same) break;
    }
    image.save(QString::fromStdString(prefix + ".ppm"));
  }
  if (!inside(image, x0, y0, w, h)) return outside(image);
  GreyPicture grey = lowestChannel(image, x0, y0, w, h, invert);
  bool paper = !asIs && isLight(grey);
  std::vector<GreyPicture> pictures;
  pictures.push_back(doubled(paper ? onPaper(grey) : grey));
  std::remove((prefix + ".plain.pgm").c_str());
  if (!writePgm(prefix + ".pgm", pictures.back())) return "fail cannot write " + prefix + ".pgm";
  if (paper) {
    pictures.push_back(doubled(grey));
    writePgm(prefix + ".plain.pgm", pictures.back());
  }
  if (firstOnly) pictures.resize(1);
  std::string out;
  for (const GreyPicture& big : pictures) {
    const std::string& got = reader.reading(big, kind);
    if (kind.text) out += got;
    else appendWords(out, got, x0, y0);
  }
  std::ofstream(prefix + ".txt", std::ios::trunc) << out;
  return "ok";
}

std::string answer(Reader& reader, const std::string& line) {
  std::istringstream request(line);
  std::string kind;
  request >> kind;
  if (kind == "read") return answerRead(reader, request);
  if (kind == "shot") {
    std::string out;
    unsigned long long window = 0;
    if (!(request >> out >> window)) return "fail bad shot request";
    QImage image = grabWindowImage(WId(window));
    if (image.isNull() || !image.save(QString::fromStdString(out))) return "fail no screenshot";
    return "ok";
  }
  if (kind == "pixel") {
    unsigned long long window = 0;
    int x = 0, y = 0;
    if (!(request >> window >> x >> y)) return "fail bad pixel request";
    QImage image = grabWindowImage(WId(window));
    if (image.isNull() || !image.valid(x, y)) return "fail no such point";
    const uchar* px = image.constScanLine(y) + std::size_t(x) * 3;
    return "ok " + std::to_string(px[0]) + ' ' + std::to_string(px[1]) + ' ' + std::to_string(px[2]);
  }
  return "fail unknown request " + kind;
}

// The fifos are opened for reading and writing both, so neither open waits
// for the script's end; READY, made once they are open, tells the script
// it can open its ends. The script ends the server (it never sees the end
// of IN, holding a writer itself).
int serve(const char* in, const char* out, const char* ready, int argc, char** argv) {
  std::fstream requests(in, std::ios::in | std::ios::out);
  std::fstream answers(out, std::ios::in | std::ios::out);
  if (!requests || !answers) return 1;
  QGuiApplication app(argc, argv);
  Reader reader;
  if (!std::ofstream(ready)) return 1;
  // The log: each request with its answer and the readings it took.
  for (std::string line; std::getline(requests, line);) {
    int before = reader.fresh;
    std::string said = answer(reader, line);
    std::fprintf(stderr, "%s -> %s (%d read)\n", line.c_str(), said.c_str(), reader.fresh - before);
    answers << said << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3], argv[4], argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: grab OUT.ppm|OUT.png [WINDOW-ID] | grab --serve IN OUT READY\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  WId window = argc > 2 ? WId(std::strtoull(argv[2], nullptr, 0)) : 0;
  QImage shot = grabWindowImage(window);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]))) return 1;
  return 0;
}
