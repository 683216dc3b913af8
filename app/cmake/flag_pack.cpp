// Build step: the country flags the app ships, scaled from Debian's ISO flag
// pictures to the size the node cards draw (twice their 28-pixel avatar):
//   tarvix_flag_pack FROM_DIR TO_DIR WIDTH HEIGHT CODE...
// writes TO_DIR/<code>.png for every code. A picture that cannot be read
// fails the build: a missing flag would only show later as a default icon.
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QImage>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 5) {
    std::fprintf(stderr, "usage: tarvix_flag_pack FROM_DIR TO_DIR WIDTH HEIGHT CODE...\n");
    return 2;
  }
  const QDir from(args[1]), to(args[2]);
  const QSize size(args[3].toInt(), args[4].toInt());
  if (!QDir().mkpath(to.path()) || size.isEmpty()) return 2;
  for (qsizetype i = 5; i < args.size(); ++i) {
    const QString name = args[i] + ".png";
    const QImage in(from.filePath(name));
    if (in.isNull()) {
      std::fprintf(stderr, "tarvix_flag_pack: cannot read %s\n", qPrintable(from.filePath(name)));
      return 1;
    }
    // Cover the box, cropped about the centre, as the cards show it.
    const QImage scaled = in.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage out = scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2,
                                   size.width(), size.height());
    if (!out.save(to.filePath(name), "PNG")) {
      std::fprintf(stderr, "tarvix_flag_pack: cannot write %s\n", qPrintable(to.filePath(name)));
      return 1;
    }
  }
  return 0;
}
