/*
 * Turns the overflow items and the developer mode switch into a flat list of rows and offers them
 * to QML through named roles. The model keeps its own copy of these inputs, filled from the state
 * container when it is built and refreshed by two listeners. Each listener stores the new values
 * first and then has all rows built again under a model reset. The rows hold message keys instead
 * of translated text, so the list itself is the same in every language.
 */
#include "foundation/logging.hpp"
#include "pages/tools/tools_qml.hpp"
#include "shell/home/home_navigation.hpp"
#include "shell/page_host.hpp"
#include "state/layout.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::pages::tools {

namespace f = foundation;

// Depends on nothing but its arguments, so it can be tested without a model. Two overflow items
// with developer mode on give 2 + 1 + 7 + 2 = 12 rows; no items with it off give the 8 settings
// rows.
std::vector<ToolsRow> toolsRows(const std::vector<f::NavigationItem>& overflow, bool developerMode) {
  using T = ToolsRow::Type;
  std::vector<ToolsRow> rows;
  for (const auto& item : overflow) {
    std::string label(f::enumName(item.label));
    QString source = shell::pageSource(item.builder);
    // A page source is either a full qrc: address or a path relative to the shell's home folder;
    // QML needs the full form, so a relative one gets the prefix.
    if (!source.startsWith(QLatin1String("qrc:")))
      source = QStringLiteral("qrc:/qt/qml/Tarvix/Shell/qml/home/") + source;
    // The label's enum name serves as both row key and title key. An item without a description
    // gets an empty subtitle key, which means no subtitle.
    rows.push_back({.type = T::overflow,
                    .key = label,
                    .titleKey = label,
                    .subtitleKey = item.description.value_or(""),
                    .icon = item.icon,
                    .source = source.toStdString()});
  }
  rows.push_back({.type = T::title, .key = "settings", .titleKey = "settings"});
  // Type is left out here and stays at its default, entry; source stays empty, as only overflow
  // rows carry a page file.
  const ToolsRow entries[] = {
      {.key = "theme", .titleKey = "theme", .subtitleKey = "themeDesc", .icon = "style"},
      {.key = "backupAndRestore", .titleKey = "backupAndRestore", .subtitleKey = "backupAndRestoreDesc",
       .icon = "cloud_sync"},
      {.key = "hotkeyManagement", .titleKey = "hotkeyManagement", .subtitleKey = "hotkeyManagementDesc",
       .icon = "keyboard"},
      {.key = "loopback", .titleKey = "loopback", .subtitleKey = "loopbackDesc", .icon = "lock"},
      {.key = "basicConfig", .titleKey = "basicConfig", .subtitleKey = "basicConfigDesc", .icon = "edit"},
      {.key = "advancedConfig", .titleKey = "advancedConfig", .subtitleKey = "advancedConfigDesc", .icon = "build"},
      {.key = "application", .titleKey = "application", .subtitleKey = "applicationDesc", .icon = "settings"},
  };
  for (const auto& e : entries) rows.push_back(e);
  if (developerMode) {
    rows.push_back({.type = T::title, .key = "other", .titleKey = "other"});
    rows.push_back({.key = "developerMode", .titleKey = "developerMode", .icon = "developer_board"});
  }
  return rows;
}

void openLoopbackTool(f::SupportPlatform platform) {
  // The Windows tool needs the Windows elevation layer, which this build
  // has not.
  (void)platform;
  f::appLog("[tools] runas EnableLoopback.exe: not available in this build", f::LogLevel::warning);
}

// The host is looked up only here, so it must be set before QML creates the model. Without a host
// or container the model still shows the 8 settings rows, but subscribes to nothing and never
// changes.
ToolsPageModel::ToolsPageModel(QObject* parent) : QAbstractListModel(parent) {
  const auto* host = shell::pageHost();
  if (host && host->container) listen(*host->container);
  else rebuild();
}

ToolsPageModel::ToolsPageModel(state::Container& c, QObject* parent) : QAbstractListModel(parent) { listen(c); }

// Reads the current values and builds once before subscribing, so the rows are there as soon as
// the constructor returns.
void ToolsPageModel::listen(state::Container& c) {
  overflow_ = c.read(state::moreToolsSelectorStateProvider).navigationItems;
  const auto settings = c.read(state::appSettingProvider);
  developerMode_ = settings.developerMode;
  locale_ = settings.locale;
  rebuild();
  subs_.push_back(c.listen(state::moreToolsSelectorStateProvider,
                           state::Listener<f::MoreToolsSelectorState>([this](const auto&, const auto& s) {
                             overflow_ = s.navigationItems;
                             rebuild();
                           })));
  // Only the two fields count: other settings changes leave the page.
  subs_.push_back(c.listen(state::appSettingProvider.select([](const f::AppSettingProps& p) {
                             // The pair is what gets compared, so the listener runs only when one
                             // of its two fields differs. Toggling onlyStatisticsProxy leaves the
                             // pair equal and the page untouched.
                             return std::make_pair(p.developerMode, p.locale);
                           }),
                           state::Listener<std::pair<bool, std::optional<std::string>>>(
                               [this](const auto&, const auto& next) {
                                 developerMode_ = next.first;
                                 locale_ = next.second;
                                 // A change of language alone yields equal rows, yet the reset is
                                 // still needed to make views load them afresh.
                                 rebuild();
                               })));
}

// Qt requires the rows to be swapped between the begin and end calls, or views would hold stale
// indexes. The counter goes up before the signal, so a binding on builds reads the new number.
void ToolsPageModel::rebuild() {
  beginResetModel();
  rows_ = toolsRows(overflow_, developerMode_);
  endResetModel();
  ++builds_;
  emit rebuilt();
}

// A flat list: a valid parent is a row, and rows have no children.
int ToolsPageModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ToolsPageModel::data(const QModelIndex& index, int role) const {
  // Rejects an index that is invalid, out of range or from another model, so the row access below
  // stays within rows_.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& r = rows_[std::size_t(index.row())];
  switch (role) {
    case TypeRole:
      return r.type == ToolsRow::Type::overflow ? QStringLiteral("overflow")
             : r.type == ToolsRow::Type::title  ? QStringLiteral("title")
                                                : QStringLiteral("entry");
    case KeyRole:
    case Qt::DisplayRole: return QString::fromStdString(r.key);
    case TitleKeyRole: return QString::fromStdString(r.titleKey);
    case SubtitleKeyRole: return QString::fromStdString(r.subtitleKey);
    case IconRole: return QString::fromStdString(r.icon);
    case SourceRole: return QString::fromStdString(r.source);
  }
  return {};
}

// Delegates reach the values by these names, so a new role needs an entry here as well as a case
// in data.
QHash<int, QByteArray> ToolsPageModel::roleNames() const {
  return {{TypeRole, "type"},       {KeyRole, "key"},   {TitleKeyRole, "titleKey"},
          {SubtitleKeyRole, "subtitleKey"}, {IconRole, "icon"}, {SourceRole, "source"}};
}

// Any key other than "loopback" is ignored.
void ToolsPageModel::runTool(const QString& key) {
  if (key == QLatin1String("loopback")) openLoopbackTool(f::SupportPlatform::Linux);
}

}  // namespace tarvix::pages::tools
