/*
 * Builds the page actions and plugs them into process-wide hubs, through which the logs and
 * settings pages reach them. The installed callbacks capture this object, so the destructor
 * empties the same slots again. As the slots are shared, just one host can be in place at a time:
 * a second would replace the callbacks of the first, and destroying either would clear them for
 * both.
 */
#include "shell/page_actions_host.hpp"

#include "core/coro.hpp"
#include "foundation/paths.hpp"
#include "pages/actions/page_actions.hpp"
#include "pages/actions/routes_action_ui.hpp"
#include "pages/logs/logs_qml.hpp"
#include "settings/settings_qml.hpp"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QFileDialog>

namespace tarvix::shell {

namespace {
std::optional<std::string> saveDialog(std::string_view suggestedName) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // The name is a string_view and need not end in a zero byte, so its length is passed along.
  const QString path = QFileDialog::getSaveFileName(
      nullptr, QString(), QDir(dir).filePath(QString::fromUtf8(suggestedName.data(), qsizetype(suggestedName.size()))));
  // A cancelled dialog returns an empty path.
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}
}  // namespace

PageActionsHost::PageActionsHost(state::Container& c, core::CoreController& controller, core::AppController& app,
                                 QQmlEngine& engine)
    : ui_(std::make_unique<pages::actions::RoutesActionUi>(engine)) {
  // ui_ is made in the initialiser list because the actions are handed *ui_ here.
  actions_ = std::make_unique<pages::actions::PageActions>(pages::actions::ActionServices{
      .container = c,
      .controller = controller,
      .app = app,
      .paths = foundation::AppPaths::instance(),
      .ui = *ui_,
      .openDialog = {},
      .saveDialog = saveDialog});
  pages::logs::LogsPageHub::instance().exportLogs = [this](std::function<bool()> mounted) {
    // The callback has no result to give back, so the coroutine is detached and goes on after the
    // call returns.
    core::detach(actions_->exportLogsToFile(pages::actions::PageContext{.mounted = std::move(mounted)}));
  };
  settings::SettingsHub::instance().resetPorts = [this](pages::actions::PageContext dialog) {
    core::detach(actions_->resetPortsToDefaults(std::move(dialog)));
  };
  // The scripts page's editor: save (the name asked for when empty) and the
  // leave question.
  settings::SettingsHub::instance().saveScript = [this](std::string title, std::string text,
                                                        std::optional<foundation::Script> script,
                                                        pages::actions::PageContext editor) {
    core::detach(actions_->saveScript(std::move(title), std::move(text), std::move(script), std::move(editor)));
  };
  settings::SettingsHub::instance().leaveScriptEditor =
      [this](std::string title, std::string text, std::string opening, std::optional<foundation::Script> script,
             pages::actions::PageContext editor) {
        // Returned rather than detached, as the caller needs the answer to the leave question.
        return actions_->confirmLeaveScriptEditor(std::move(title), std::move(text), std::move(opening),
                                                  std::move(script), std::move(editor));
      };
  // The editors' states are shared with the page, so an answer that comes
  // after the page went edits a state no one reads.
  auto& hooks = settings::EditorHooks::installed();
  hooks.editListItem = [this](std::shared_ptr<settings::ListState> s,
                              std::optional<std::string> item) -> QCoro::Task<bool> {
    // The parameter s is copied into the coroutine frame and keeps the state alive while the
    // action works on *s. The captured this is not part of that frame, so it must not be read
    // after the await; the other editor hooks follow the same pattern.
    co_return co_await actions_->editListItem(*s, std::move(item));
  };
  hooks.resetListEditor = [this](std::shared_ptr<settings::ListState> s) -> QCoro::Task<bool> {
    co_return co_await actions_->resetListEditor(*s);
  };
  hooks.editMapEntry = [this](std::shared_ptr<settings::MapState> s,
                              std::optional<settings::Entry> entry) -> QCoro::Task<bool> {
    co_return co_await actions_->editMapEntry(*s, std::move(entry));
  };
  hooks.resetMapEditor = [this](std::shared_ptr<settings::MapState> s) -> QCoro::Task<bool> {
    co_return co_await actions_->resetMapEditor(*s);
  };
}

PageActionsHost::~PageActionsHost() {
  // The hubs are reached through static accessors and can outlast this host; a callback left
  // behind would use a destroyed actions_.
  pages::logs::LogsPageHub::instance().exportLogs = {};
  settings::SettingsHub::instance().resetPorts = {};
  settings::SettingsHub::instance().saveScript = {};
  settings::SettingsHub::instance().leaveScriptEditor = {};
  // Replaces the whole set of hooks, not one slot at a time.
  settings::EditorHooks::installed() = {};
}

}  // namespace tarvix::shell
