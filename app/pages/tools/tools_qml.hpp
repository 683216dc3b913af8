// The tools page's rows as a list model: the overflow items (navigation
// pages the bar does not show) as cards, then the "Settings" section with
// its seven entries, then "Other" with developer mode while that is on.
// Rebuilt when the overflow items, the language or developer mode change.
#pragma once

#include "foundation/enums.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::tools {

struct ToolsRow {
  enum class Type { overflow, title, entry };
  Type type = Type::entry;
  std::string key;          // the entry's name, the overflow item's label
  std::string titleKey;     // message key of the title
  std::string subtitleKey;  // message key of the subtitle; empty: none
  std::string icon;
  std::string source;       // overflow: the QML file of its page
  bool operator==(const ToolsRow&) const = default;
};

// The rows for these overflow items and switch.
std::vector<ToolsRow> toolsRows(const std::vector<foundation::NavigationItem>& overflow, bool developerMode);

// The loopback tool: on Windows the elevated start of EnableLoopback.exe
// beside the app; in this build it logs that it is not available.
void openLoopbackTool(foundation::SupportPlatform platform);

class ToolsPageModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int builds READ builds NOTIFY rebuilt)
 public:
  enum Role { TypeRole = Qt::UserRole + 1, KeyRole, TitleKeyRole, SubtitleKeyRole, IconRole, SourceRole };
  explicit ToolsPageModel(QObject* parent = nullptr);
  ToolsPageModel(state::Container& c, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int builds() const { return builds_; }
  const std::vector<ToolsRow>& rows() const { return rows_; }
  // A tap on an entry that runs a tool rather than opening a page.
  Q_INVOKABLE void runTool(const QString& key);

 signals:
  void rebuilt();

 private:
  void listen(state::Container& c);
  void rebuild();
  std::vector<foundation::NavigationItem> overflow_;
  bool developerMode_ = false;
  std::optional<std::string> locale_;
  std::vector<ToolsRow> rows_;
  int builds_ = 0;
  std::vector<state::ProviderSubscription> subs_;
};

}  // namespace tarvix::pages::tools
