// ViewHelpers: the list-row and view helpers for QML.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class ViewHelpers : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // Rich text link taps: only http and https reach the browser.
  Q_INVOKABLE void openLinkText(const QString& text) const;
  // The group icon's bytes (an ArrayBuffer in QML), or null.
  Q_INVOKABLE QVariant decodeDataUrl(const QString& text) const;
  // Toolbar entries for a Repeater: {"view": v} and {"gap": 4 or 8}.
  Q_INVOKABLE QVariantList spacedChildren(const QVariantList& views) const;
  // The lifted item's scale at drag animation value t.
  Q_INVOKABLE double dragLiftScale(double t) const;
  // {left, top, right, bottom} of a section title at AppTheme's scale.
  Q_INVOKABLE QVariantMap sectionTitleInsets(bool scaleTitleTop = false) const;
};

}  // namespace tarvix::widgets
