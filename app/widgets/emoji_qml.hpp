// EmojiRuns: EmojiText's helper for QML (the runs, their rich text, the
// emoji fonts loaded with the first use).
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtGui/QFont>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class EmojiRuns : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool fontsLoaded READ fontsLoaded CONSTANT)
  Q_PROPERTY(QStringList emojiFamilies READ emojiFamilies CONSTANT)

 public:
  explicit EmojiRuns(QObject* parent = nullptr);

  bool fontsLoaded() const { return fontsLoaded_; }
  QStringList emojiFamilies() const;
  // [{text, emoji}] in order.
  Q_INVOKABLE QVariantList runs(const QString& text) const;
  Q_INVOKABLE QString richText(const QString& text) const;
  Q_INVOKABLE bool hasEmoji(const QString& text) const;
  // The height of the first maxLines lines of the rich text at width (Qt
  // 6.4's Text neither counts nor cuts rich text lines).
  Q_INVOKABLE double linesHeight(const QString& text, const QFont& font, double width, int maxLines) const;

 private:
  bool fontsLoaded_;
};

}  // namespace tarvix::widgets
