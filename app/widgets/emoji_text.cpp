/*
 * Turns a string into rich text in which emoji carry their own font families, and loads the font
 * behind those names. emojiRuns gives offsets, which become string pieces that are escaped and
 * joined in order. The font is loaded separately, through substitutions on the same two names, so
 * neither half calls the other.
 */
#include "widgets/emoji_text.hpp"

#include "widgets/emoji_runs.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtGui/QFont>
#include <QtGui/QFontDatabase>

#include <mutex>

namespace tarvix::widgets {

QList<TextRun> emojiTextRuns(const QString& text) {
  QList<TextRun> out;
  const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
  for (const auto& run : emojiRuns(view))
    out.push_back({text.mid(qsizetype(run.start), qsizetype(run.length)), run.emoji});
  return out;
}

namespace {

// Qt 6.4 breaks the emoji font's ligatures (keycaps, ZWJ flags) at a
// variation selector inside a sequence; the emoji font presents them as
// emoji without it. One at the end still selects the emoji form.
QString withoutInnerSelectors(QString run) {
  // Starts at the last unit but one, so a closing selector stays: 0031 FE0F 20E3 becomes 0031
  // 20E3, while 2764 FE0F is kept. Going backwards, a removal shifts only units already checked.
  for (qsizetype i = run.size() - 2; i >= 0; --i)
    if (run[i] == QChar(0xFE0F)) run.remove(i, 1);
  return run;
}

}  // namespace

QString emojiRichText(const QString& text) {
  QString html;
  html.reserve(text.size() * 2);
  for (const auto& run : emojiTextRuns(text)) {
    QString escaped = (run.emoji ? withoutInnerSelectors(run.text) : run.text).toHtmlEscaped();
    // Has to follow the escaping, which would otherwise turn the tag into visible text.
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    if (run.emoji)
      html += QStringLiteral("<span style=\"font-family:'%1','%2'\">%3</span>")
                  .arg(QLatin1String(kEmojiFamily), QLatin1String(kEmojiFlagFamily), escaped);
    else
      html += escaped;
  }
  return html;
}

bool loadEmojiFonts() {
  static bool loaded = false;
  static std::once_flag once;
  // Runs once per process: a first call that finds no font is remembered as false and not tried
  // again.
  std::call_once(once, [] {
    QStringList candidates;
    if (const QString env = qEnvironmentVariable("TARVIX_EMOJI_FONT"); !env.isEmpty()) candidates << env;
    const QString dir = QCoreApplication::applicationDirPath();
    candidates << dir + QStringLiteral("/fonts/NotoColorEmoji.ttf")
               << dir + QStringLiteral("/../share/tarvix/fonts/NotoColorEmoji.ttf")
               << QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
    for (const auto& path : candidates) {
      if (!QFileInfo(path).isFile()) continue;
      const int id = QFontDatabase::addApplicationFont(path);
      const QStringList families = QFontDatabase::applicationFontFamilies(id);
      // A file that exists but yields no family is passed over for the next candidate.
      if (id < 0 || families.isEmpty()) continue;
      QFont::insertSubstitutions(QLatin1String(kEmojiFamily), families);
      QFont::insertSubstitutions(QLatin1String(kEmojiFlagFamily), families);
      loaded = true;
      return;
    }
  });
  return loaded;
}

}  // namespace tarvix::widgets
