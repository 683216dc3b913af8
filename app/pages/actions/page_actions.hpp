// The longer operations behind the main pages' buttons and menus: ports
// reset, added rules, scripts, connections, log export, list and map
// editors, proxy providers and the current group's delay test. Each runs on
// the interface thread as a task; what it shows goes through ActionUi, and
// after every await it checks that its page is still there.
#pragma once

#include "pages/actions/action_ui.hpp"

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "foundation/helpers.hpp"
#include "foundation/logging.hpp"
#include "foundation/profile.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvix::state {
class Container;
}
namespace tarvix::foundation {
class AppPaths;
}
namespace tarvix::core {
class CoreController;
class AppController;
}  // namespace tarvix::core

namespace tarvix::pages::actions {

struct ActionServices {
  state::Container& container;
  core::CoreController& controller;
  core::AppController& app;
  foundation::AppPaths& paths;
  ActionUi& ui;
  // The system's file dialogs (tests give their own).
  foundation::OpenDialog openDialog;
  foundation::SaveDialog saveDialog;
};

// The connections page's state: the list and the view settings carried
// over on every refresh.
struct ConnectionsView {
  std::vector<foundation::TrackerInfo> trackerInfos;
  std::string query;
  bool autoScrollToEnd = true;
};
struct ConnectionsPage {
  std::function<ConnectionsView()> current;
  std::function<void(ConnectionsView)> publish;
};

// A list editor's working list and the list it was opened with.
struct ListEditorState {
  std::vector<std::string> working;
  std::vector<std::string> original;
};
using MapEntries = std::vector<std::pair<std::string, std::string>>;
struct MapEditorState {
  MapEntries working;
  MapEntries original;
};

// The value check of the list editor: a value another item already has is
// refused, the item's own value is not.
std::optional<std::string> checkListValue(const std::vector<std::string>& working,
                                          const std::optional<std::string>& own, const std::string& value);
std::optional<std::string> checkMapKey(const MapEntries& working, const std::optional<std::string>& ownKey,
                                       const std::string& key);
// The check of the script name dialog: empty, or taken by another script.
std::optional<std::string> checkScriptName(const std::vector<foundation::Script>& scripts,
                                           const std::string& labelBefore, const std::string& name);

// The default text of a new script.
inline constexpr std::string_view kDefaultScript = "const main = (config) => {\n  return config;\n}";

// The logs as exported: one line per entry (its text form), secrets
// redacted, joined with "\n".
std::string logsExportText(const std::vector<foundation::Log>& logs);

// Where a provider's uploaded file may be written: its path resolved
// against the home folder, inside the profiles' providers folder, with no
// link leading out; none otherwise.
std::optional<std::string> providerWritePath(const std::string& homeDir, const std::string& providersDir,
                                             const std::string& path);

class PageActions {
 public:
  explicit PageActions(ActionServices services);

  // ---- Ports dialog ----
  QCoro::Task<void> resetPortsToDefaults(PageContext dialog);

  // ---- Added rules ----
  QCoro::Task<void> editGlobalRule(std::optional<foundation::Rule> rule);
  QCoro::Task<void> deleteSelectedGlobalRules(std::string selectionKey);
  QCoro::Task<void> editProfileAddedRule(std::int64_t profileId, std::optional<foundation::Rule> rule);
  QCoro::Task<void> deleteSelectedProfileAddedRules(std::int64_t profileId, std::string selectionKey);

  // ---- Scripts ----
  QCoro::Task<void> editScript(std::optional<std::int64_t> id, PageContext page);
  QCoro::Task<bool> confirmLeaveScriptEditor(std::string title, std::string text, std::string openingText,
                                             std::optional<foundation::Script> script, PageContext editor);
  QCoro::Task<void> saveScript(std::string title, std::string text, std::optional<foundation::Script> script,
                               PageContext editor);
  QCoro::Task<void> deleteScript(std::int64_t id, std::string selectionKey);

  // ---- Connections ----
  QCoro::Task<krav::Status> refreshConnections(ConnectionsPage page);
  QCoro::Task<krav::Status> closeConnectionAndRefresh(ConnectionsPage page, std::string id);
  QCoro::Task<krav::Status> closeAllConnections(ConnectionsPage page);

  // ---- Logs ----
  // Whether a place was chosen.
  QCoro::Task<krav::Result<bool>> exportLogsFile();
  QCoro::Task<void> exportLogsToFile(PageContext page);

  // ---- List and map editors ----
  // Whether the working list changed (the page is then rebuilt).
  QCoro::Task<bool> editListItem(ListEditorState& state, std::optional<std::string> item);
  QCoro::Task<bool> resetListEditor(ListEditorState& state);
  QCoro::Task<bool> editMapEntry(MapEditorState& state, std::optional<std::pair<std::string, std::string>> entry);
  QCoro::Task<bool> resetMapEditor(MapEditorState& state);

  // ---- Providers ----
  // Empty on success, else the core's answer; errors pass on.
  QCoro::Task<krav::Result<std::string>> updateProvider(foundation::ExternalProvider provider);
  QCoro::Task<void> syncProvider(foundation::ExternalProvider provider);
  QCoro::Task<void> updateAllProviders();
  QCoro::Task<void> uploadProvider(foundation::ExternalProvider provider);

  // ---- Proxies ----
  // The proxies the current group's list view shows (none: no list view).
  using ShownProxies = std::function<std::optional<std::vector<std::string>>(const std::string& group)>;
  QCoro::Task<void> testCurrentGroupDelay(ShownProxies shown);

 private:
  QCoro::Task<std::vector<foundation::Script>> loadedScripts();
  QCoro::Task<krav::Status> uploadWork(foundation::ExternalProvider provider);

  ActionServices s_;
};

}  // namespace tarvix::pages::actions
