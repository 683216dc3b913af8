// Emoji text on the Qt side: a QString's runs (emoji_runs.hpp), the rich
// text that draws each emoji run in the emoji fonts, and those fonts.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tarvix::widgets {

// The names the emoji runs ask for. Both resolve to the colour emoji font
// the app ships (Noto Color Emoji: country flags included).
inline constexpr const char* kEmojiFamily = "Twemoji";
inline constexpr const char* kEmojiFlagFamily = "TwemojiCountryFlags";

struct TextRun {
  QString text;
  bool emoji = false;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

QList<TextRun> emojiTextRuns(const QString& text);

// The runs as rich text: HTML-escaped, each emoji run in a span with the
// families "Twemoji", "TwemojiCountryFlags" and without the variation
// selectors inside it (Qt 6.4 would draw a keycap as a digit and an empty
// key); line breaks kept.
QString emojiRichText(const QString& text);

// Loads the emoji font once and maps both family names to it. The file:
// $TARVIX_EMOJI_FONT, else fonts/NotoColorEmoji.ttf beside the program or
// under ../share/tarvix, else Debian's fonts-noto-color-emoji. False when
// none loads (the runs then fall back to the system's fonts).
bool loadEmojiFonts();

}  // namespace tarvix::widgets
