// The install-config confirmation: a message dialog over the window; a
// confirmation closes what is open, shows the profiles page and adds the
// subscription.
#pragma once

#include "foundation/enums.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;
class QQuickItem;

namespace tarvix::shell {

struct InstallConfigServices {
  // Pops every route above the first one (open sheets and dialogs).
  std::function<void()> popRoutes;
  std::function<void(foundation::PageLabel)> setCurrentPageLabel;
  // The controller's addProfileFromUrl past its first two steps: download
  // under the safe-run wrapper, then store and select.
  std::function<void(const QString& url)> addProfile;
};

class InstallConfigPrompt : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the link handler")
  Q_PROPERTY(QString url READ url CONSTANT)
 public:
  InstallConfigPrompt(QString url, InstallConfigServices services, QObject* parent = nullptr)
      : QObject(parent), url_(std::move(url)), services_(std::move(services)) {}
  QString url() const { return url_; }
  // The dialog's content line with the URL escaped.
  Q_INVOKABLE QString richText(const QString& lead, const QString& tail, const QString& color) const;
  // The dialog's answer: true runs the add, anything else nothing.
  Q_INVOKABLE void answer(bool confirmed);

 private:
  QString url_;
  InstallConfigServices services_;
  bool answered_ = false;
};

// Shows the confirmation over `overlay` (the window's content item).
// False when the dialog could not be made (logged).
bool showInstallConfigPrompt(QQmlEngine& engine, QQuickItem& overlay, const QString& url,
                             InstallConfigServices services);

}  // namespace tarvix::shell
