/*
 * Keeps the one hub that the pages share: the installed services are stored and then announced by
 * a signal, and what an action wants to show leaves as a signal, its text converted to Qt types.
 * Questions finish at once with a no or an empty answer, so an action that asks here never waits
 * for a dialog.
 */
#include "pages/connections/page_services.hpp"

#include <QtCore/QVariantMap>

namespace tarvix::pages::connections {

PagesHub& PagesHub::instance() {
  static PagesHub hub;
  return hub;
}

void PagesHub::install(std::shared_ptr<ConnectionsPageServices> services) {
  // Stored before the signal, so a slot that reads services() finds the new set, or null after
  // uninstall().
  services_ = std::move(services);
  emit servicesChanged();
}

QCoro::Task<bool> PagesHub::confirm(std::string) { co_return false; }

void PagesHub::inform(std::string message) { emit messageRequested({}, QString::fromStdString(message)); }

QCoro::Task<std::optional<std::string>> PagesHub::editText(actions::TextEditRequest) { co_return std::nullopt; }

QCoro::Task<std::optional<actions::KeyValueAnswer>> PagesHub::editKeyValue(actions::KeyValueEditRequest) {
  co_return std::nullopt;
}

QCoro::Task<std::optional<foundation::Rule>> PagesHub::editRule(std::optional<foundation::Rule>) {
  co_return std::nullopt;
}

void PagesHub::openEditor(actions::EditorRequest) {}

void PagesHub::showFailures(actions::FailureRows rows) {
  QVariantList list;
  for (auto& [name, message] : rows)
    list.push_back(QVariantMap{{"name", QString::fromStdString(name)}, {"message", QString::fromStdString(message)}});
  emit failuresRequested(list);
}

widgets::FailureDisplay PagesHub::failureDisplay() {
  return widgets::globalFailureDisplay([this](std::string_view title, std::string_view text) {
    // A string_view need not end in a zero byte, so the size goes along.
    emit messageRequested(QString::fromUtf8(title.data(), qsizetype(title.size())),
                          QString::fromUtf8(text.data(), qsizetype(text.size())));
  });
}

}  // namespace tarvix::pages::connections
