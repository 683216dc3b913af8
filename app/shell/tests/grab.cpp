// Saves a screenshot of the X screen (or of one window, by id) in the
// format its name ends with (.ppm for the tests' readers, .png to look at):
// grab OUT [WINDOW-ID].
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grab OUT.ppm|OUT.png [WINDOW-ID]\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  WId window = argc > 2 ? WId(std::strtoull(argv[2], nullptr, 0)) : 0;
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
  if (shot.isNull() || !shot.toImage().convertToFormat(QImage::Format_RGB888).save(QString::fromLocal8Bit(argv[1]))) return 1;
  return 0;
}
