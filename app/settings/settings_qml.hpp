// The settings pages' QML side: the hub the shell fills and the ports
// dialog's model. The editors' model is editor_qml.hpp.
#pragma once

#include "foundation/helpers.hpp"
#include "pages/actions/action_ui.hpp"
#include "profiles/webdav.hpp"
#include "settings/editor_qml.hpp"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>

namespace tarvix::state {
class Container;
}
namespace tarvix::core {
class Notices;
}
namespace tarvix::profiles {
class Backups;
}

namespace tarvix::settings {

// What the settings pages act on: the container is set with the window,
// the actions once the app's page actions exist.
struct SettingsHub {
  static SettingsHub& instance();
  state::Container* container = nullptr;
  std::function<void(pages::actions::PageContext dialog)> resetPorts;
  // The core controller's secret (made on first use); unset: none.
  std::function<std::string()> controllerSecret;

  // ---- Scripts page: the page actions' save and leave question ----
  std::function<void(std::string title, std::string text, std::optional<foundation::Script> script,
                     pages::actions::PageContext editor)>
      saveScript;
  std::function<QCoro::Task<bool>(std::string title, std::string text, std::string openingText,
                                  std::optional<foundation::Script> script, pages::actions::PageContext editor)>
      leaveScriptEditor;
  // The backup page: the backup tasks, where their messages go, the save
  // and open dialogs of the local operations, the WebDAV time-outs.
  profiles::Backups* backups = nullptr;
  core::Notices* notices = nullptr;
  foundation::SaveDialog saveDialog;
  foundation::OpenDialog openDialog;
  profiles::DavTimeouts davTimeouts;
};

class PortsDialogModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList texts READ texts NOTIFY textsChanged)

 public:
  explicit PortsDialogModel(QObject* parent = nullptr);
  ~PortsDialogModel() override;
  QStringList texts() const { return texts_; }

  // The five fields' texts from the stored patch.
  Q_INVOKABLE void load();
  // The field's message ("" when valid) against the other four texts.
  Q_INVOKABLE QString check(int field, const QString& label, const QStringList& texts) const;
  // Stores the five ports; false (nothing stored) when one is not a number.
  Q_INVOKABLE bool submit(const QStringList& texts);
  // Asks, then stores the defaults and closes the dialog (closeRequested).
  Q_INVOKABLE void reset();

 signals:
  void textsChanged();
  void closeRequested();

 private:
  QStringList texts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::settings
