// The logs page's state over the app's log buffer: a copy per buffer
// change, published at most every 300 ms after the next frame and only when
// it differs; the level chips, the search text and the auto-scroll flag,
// each change a new view record. The shell's live state uses it as well.
#pragma once

#include "core/timing.hpp"
#include "foundation/logging.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::logs {

using core::AfterFrame;
using core::afterFrameOn;

// The entries a page lists.
class LogListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { LevelRole = Qt::UserRole + 1, PayloadRole, DateTimeRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setItems(std::vector<foundation::Log> items);
  const std::vector<foundation::Log>& items() const { return items_; }
  // Times the list was replaced (a redraw of the page).
  int resets() const { return resets_; }

 private:
  std::vector<foundation::Log> items_;
  int resets_ = 0;
};

// The view state's other fields, carried over on every update.
struct ListViewState {
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;
};

class LogsPageState {
 public:
  LogsPageState(state::Container& c, core::Throttler& throttler, AfterFrame afterFrame, ListViewState initial = {});
  ~LogsPageState();
  // The entries that pass the view's filter, in buffer order.
  LogListModel& model() { return model_; }
  const ListViewState& view() const { return view_; }
  // The published copy of the buffer (unfiltered).
  const std::vector<foundation::Log>& logs() const { return logs_; }
  // Refreshes that went past the equality check (for tests).
  int acceptedChanges() const { return accepted_; }

  void setKeywords(std::vector<std::string> keywords);
  void setQuery(std::string query);
  void toggleAutoScroll();
  void disableAutoScroll();
  // Called after each change of the view record.
  void onViewChanged(std::function<void()> fn) { viewChanged_ = std::move(fn); }

 private:
  void refresh();
  void publish(std::vector<foundation::Log> logs);
  void setView(ListViewState next);
  state::Container& c_;
  core::Throttler& throttler_;
  AfterFrame afterFrame_;
  LogListModel model_;
  ListViewState view_;
  std::vector<foundation::Log> logs_;
  std::vector<foundation::Log> latest_;
  std::optional<foundation::BoundedList<foundation::Log>> latestBuffer_;
  std::function<void()> viewChanged_;
  int accepted_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::ProviderSubscription sub_;
};

}  // namespace tarvix::pages::logs
