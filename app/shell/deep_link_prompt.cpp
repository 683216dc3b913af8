/*
 * Shows the install confirmation as a QML dialog and acts on its answer. showInstallConfigPrompt
 * gives the dialog a prompt object holding the URL and the services; the user's choice comes later
 * through answer, so a true return means the dialog was made, not that the user agreed.
 */
#include "shell/deep_link_prompt.hpp"

#include "foundation/logging.hpp"
#include "shell/deep_link.hpp"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

namespace tarvix::shell {

QString InstallConfigPrompt::richText(const QString& lead, const QString& tail, const QString& color) const {
  return installConfirmationText(lead, url_, tail, color);
}

void InstallConfigPrompt::answer(bool confirmed) {
  // Only the first answer counts, so a second one cannot add the profile twice.
  if (answered_) return;
  answered_ = true;
  if (!confirmed) return;
  if (services_.popRoutes) services_.popRoutes();
  if (services_.setCurrentPageLabel) services_.setCurrentPageLabel(foundation::PageLabel::profiles);
  if (services_.addProfile) services_.addProfile(url_);
}

bool showInstallConfigPrompt(QQmlEngine& engine, QQuickItem& overlay, const QString& url,
                             InstallConfigServices services) {
  auto* prompt = new InstallConfigPrompt(url, std::move(services));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Shell/qml/InstallConfigDialog.qml")));
  QObject* dialog = component.isReady()
                        ? component.createWithInitialProperties(
                              {{"prompt", QVariant::fromValue(prompt)}, {"parent", QVariant::fromValue(&overlay)}})
                        : nullptr;
  if (!dialog) {
    foundation::AppLogger::instance().error("[link] the install-config dialog could not be made",
                                            component.errorString().toStdString());
    // No dialog owns the prompt yet, so it is freed by hand here.
    delete prompt;
    return false;
  }
  // From here the dialog owns the prompt: deleting the dialog after it closes frees both, as does
  // destroying the overlay.
  prompt->setParent(dialog);
  dialog->setParent(&overlay);
  QObject::connect(dialog, SIGNAL(closed()), dialog, SLOT(deleteLater()));
  QMetaObject::invokeMethod(dialog, "open");
  return true;
}

}  // namespace tarvix::shell
