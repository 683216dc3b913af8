// RichContentModel: the rendering behind RichContentText. It renders again
// on every change of the text or of a colour; a tapped href goes to
// openLinkText only.
#pragma once

#include "widgets/rich_text.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class RichContentModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY rendered)
  Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY rendered)
  Q_PROPERTY(QColor headingColor READ headingColor WRITE setHeadingColor NOTIFY rendered)
  Q_PROPERTY(QColor primary READ primary WRITE setPrimary NOTIFY rendered)
  Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY rendered)
  // "html", "markdown" or "plain".
  Q_PROPERTY(QString format READ format NOTIFY rendered)
  Q_PROPERTY(QString html READ html NOTIFY rendered)
  // The links of the last plain rendering: made anew by each plain
  // rendering, kept until then, cleared when the view goes.
  Q_PROPERTY(QStringList linkRecognizers READ linkRecognizers NOTIFY rendered)
  // Off in tests: a tap then only emits linkOpened.
  Q_PROPERTY(bool opensBrowser MEMBER opensBrowser_)

 public:
  using QObject::QObject;
  ~RichContentModel() override;
  // Made from QML, it renders once all its first values are set.
  void classBegin() override { building_ = true; }
  void componentComplete() override;

  QString text() const { return text_; }
  void setText(const QString& text);
  QColor textColor() const { return style_.text; }
  void setTextColor(const QColor& c) { setColour(style_.text, c); }
  QColor headingColor() const { return style_.onSurface; }
  void setHeadingColor(const QColor& c) { setColour(style_.onSurface, c); }
  QColor primary() const { return style_.primary; }
  void setPrimary(const QColor& c) { setColour(style_.primary, c); }
  QColor background() const { return style_.background; }
  void setBackground(const QColor& c) { setColour(style_.background, c); }
  QString format() const;
  QString html() const { return rendering_.html; }
  QStringList linkRecognizers() const { return linkRecognizers_; }

  // A link tap: its link text to openLinkText, nothing for an unknown or
  // empty href.
  Q_INVOKABLE void activate(const QString& href);
  // Clears the recognisers (the view's release).
  Q_INVOKABLE void release();

 signals:
  void rendered();
  // Each text handed to openLinkText.
  void linkOpened(const QString& link);

 private:
  void setColour(QColor& field, const QColor& c);
  void render();

  QString text_;
  RichTextStyle style_;
  RichRendering rendering_;
  QStringList linkRecognizers_;
  bool opensBrowser_ = true;
  bool building_ = false;
};

}  // namespace tarvix::widgets
