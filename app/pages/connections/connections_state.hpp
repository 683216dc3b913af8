// The live state of the connections and requests pages: the list model,
// the requests list (its own copy, refreshed at most every 300 ms and only
// when it changed) and the connections page's once-a-second refresh. The
// shell's live state names them too.
#pragma once

#include "core/timing.hpp"
#include "foundation/channel.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::connections {

using core::AfterFrame;
using core::afterFrameOn;

class TrackerInfoListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { IdRole = Qt::UserRole + 1, HostRole, ProcessRole, ChainsRole, RuleRole, UploadRole, DownloadRole,
              NetworkRole, DestinationRole, TargetRole, SubtitleRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Rows stay while their connection does: a list that only dropped some
  // (closed, filtered out, the requests buffer's oldest) and added some at
  // the end removes and inserts those and changes the rest in place (the
  // views keep their delegates); anything else resets.
  void setItems(std::vector<foundation::TrackerInfo> items);
  const std::vector<foundation::TrackerInfo>& items() const { return items_; }
  // Times the list was replaced (a redraw of the page).
  int resets() const { return resets_; }
  // Of those, how many were a reset of the whole model.
  int fullResets() const { return fullResets_; }
  // The age in the second line is taken against this time (tests fix it).
  void setNow(std::function<foundation::DateTime()> now) { now_ = std::move(now); }

 private:
  std::vector<foundation::TrackerInfo> items_;
  std::function<foundation::DateTime()> now_;
  int resets_ = 0;
  int fullResets_ = 0;
};

// The records, the query and the auto-scroll switch of one page; every
// change publishes a new state and the model shows the filtered records.
class TrackerInfosHolder {
 public:
  virtual ~TrackerInfosHolder() = default;
  TrackerInfoListModel& model() { return model_; }
  const foundation::TrackerInfosState& infos() const { return infos_; }
  void publish(foundation::TrackerInfosState next);
  void setQuery(std::string query);
  void setAutoScrollToEnd(bool on);
  void setTrackerInfos(std::vector<foundation::TrackerInfo> list);

 protected:
  foundation::TrackerInfosState infos_;
  TrackerInfoListModel model_;
};

// ---- Requests page ----

// A copy per buffer change, a trailing throttle of 300 ms, and after the
// next frame the model takes the latest copy when it differs.
class RequestsPageState : public TrackerInfosHolder {
 public:
  RequestsPageState(state::Container& c, core::Throttler& throttler, AfterFrame afterFrame,
                    foundation::TrackerInfosState initial = {});
  ~RequestsPageState();

 private:
  void refresh();
  core::Throttler& throttler_;
  AfterFrame afterFrame_;
  std::vector<foundation::TrackerInfo> latest_;
  std::optional<foundation::BoundedList<foundation::TrackerInfo>> latestBuffer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::ProviderSubscription sub_;
};

// ---- Connections page ----

// The core's live connections; none when asking failed (the core is not
// connected, or its answer could not be read).
using ConnectionsFetch =
    std::function<void(std::function<void(std::optional<std::vector<foundation::TrackerInfo>>)> done)>;

// After the first frame, and 1 s after each refresh has finished, while the
// page exists. A refresh never overlaps the one before; a failed one ends
// the loop (the page keeps its list until it is opened again).
class ConnectionsPageState : public TrackerInfosHolder {
 public:
  ConnectionsPageState(state::Scheduler& s, ConnectionsFetch fetch, AfterFrame afterFrame);
  ~ConnectionsPageState();
  int refreshes() const { return refreshes_; }
  bool stopped() const { return stopped_; }

  static constexpr std::chrono::milliseconds kInterval{1000};

 private:
  void refresh();
  state::Scheduler& s_;
  ConnectionsFetch fetch_;
  std::optional<state::Scheduler::TimerId> timer_;
  int refreshes_ = 0;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::connections
