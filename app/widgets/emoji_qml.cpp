#include "widgets/emoji_qml.hpp"

#include "widgets/emoji_text.hpp"

namespace tarvix::widgets {

EmojiRuns::EmojiRuns(QObject* parent) : QObject(parent), fontsLoaded_(loadEmojiFonts()) {}

QStringList EmojiRuns::emojiFamilies() const {
  return {QLatin1String(kEmojiFamily), QLatin1String(kEmojiFlagFamily)};
}

QVariantList EmojiRuns::runs(const QString& text) const {
  QVariantList out;
  for (const auto& run : emojiTextRuns(text))
    out.push_back(QVariantMap{{QStringLiteral("text"), run.text}, {QStringLiteral("emoji"), run.emoji}});
  return out;
}

QString EmojiRuns::richText(const QString& text) const { return emojiRichText(text); }

}  // namespace tarvix::widgets
