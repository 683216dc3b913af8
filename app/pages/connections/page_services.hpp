// What the connections, requests and providers pages act on, installed by
// the shell once the core controller exists (the home shell and its pages
// are made before it). Until then the lists stay empty and the actions do
// nothing. The hub is also the pages' ActionUi: what the actions show goes
// out as signals that the shown page turns into dialogs.
#pragma once

#include "pages/actions/action_ui.hpp"
#include "pages/actions/page_actions.hpp"

#include "common/result.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace tarvix::state {
class Container;
class Scheduler;
}  // namespace tarvix::state
namespace tarvix::core {
class Throttler;
}

namespace tarvix::pages::connections {

struct ConnectionsPageServices {
  state::Container* container = nullptr;
  state::Scheduler* scheduler = nullptr;
  // The shared throttle (the requests page's 300 ms).
  core::Throttler* throttler = nullptr;
  // refreshConnections, closeConnectionAndRefresh and closeAllConnections
  // of the page actions (tests give their own).
  std::function<QCoro::Task<krav::Status>(actions::ConnectionsPage)> refresh;
  std::function<QCoro::Task<krav::Status>(actions::ConnectionsPage, std::string)> close;
  std::function<QCoro::Task<krav::Status>(actions::ConnectionsPage)> closeAll;
  // The providers page's actions.
  std::function<QCoro::Task<void>(foundation::ExternalProvider)> syncProvider;
  std::function<QCoro::Task<void>(foundation::ExternalProvider)> uploadProvider;
  std::function<QCoro::Task<void>()> updateAllProviders;
  // The app's error handler for failures nobody else reports.
  std::function<void(const std::string&)> reportError;
};

class PagesHub : public QObject, public actions::ActionUi {
  Q_OBJECT
 public:
  static PagesHub& instance();
  void install(std::shared_ptr<ConnectionsPageServices> services);
  void uninstall() { install(nullptr); }
  // None before the shell installed them.
  const ConnectionsPageServices* services() const { return services_.get(); }
  std::shared_ptr<ConnectionsPageServices> shared() const { return services_; }

  // The pages' ActionUi: these pages ask no questions; what they show is
  // a message, the failures dialog or a toast.
  QCoro::Task<bool> confirm(std::string message) override;
  void inform(std::string message) override;
  QCoro::Task<std::optional<std::string>> editText(actions::TextEditRequest request) override;
  QCoro::Task<std::optional<actions::KeyValueAnswer>> editKeyValue(actions::KeyValueEditRequest request) override;
  QCoro::Task<std::optional<foundation::Rule>> editRule(std::optional<foundation::Rule> rule) override;
  void openEditor(actions::EditorRequest request) override;
  void showFailures(actions::FailureRows rows) override;
  widgets::FailureDisplay failureDisplay() override;

 signals:
  void servicesChanged();
  // [{ name, message }]
  void failuresRequested(const QVariantList& failures);
  void messageRequested(const QString& title, const QString& text);

 private:
  std::shared_ptr<ConnectionsPageServices> services_;
};

}  // namespace tarvix::pages::connections
