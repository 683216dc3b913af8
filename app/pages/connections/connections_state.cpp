/*
 * Holds the records behind a connection list page and offers those its query keeps as a Qt list
 * model. Later changes pass through TrackerInfosHolder::publish(), which filters the records and
 * gives them to setItems(), where they become row signals or a full reset. The requests state is
 * driven by a provider's events, throttled; the connections state runs a loop of fetch, publish
 * and timer. Their delayed callbacks hold a weak token and do nothing once the state is gone.
 */
#include "pages/connections/connections_state.hpp"

#include "pages/connections/connection_text.hpp"
#include "state/runtime.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarvix::pages::connections {

namespace f = foundation;
using foundation::FunctionTag;

namespace {
constexpr std::chrono::milliseconds kListThrottle{300};

QString qs(const std::string& s) { return QString::fromStdString(s); }


}  // namespace

// ---- Model ----

int TrackerInfoListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: the rows themselves have no children.
  return parent.isValid() ? 0 : int(items_.size());
}

QVariant TrackerInfoListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(items_.size())) return {};
  const auto& t = items_[std::size_t(index.row())];
  switch (role) {
    case IdRole: return qs(t.id);
    // Falls back to the destination address, so an item without a host still has a name.
    case HostRole: return qs(t.metadata.host.empty() ? t.metadata.destinationIP : t.metadata.host);
    case ProcessRole: return qs(t.metadata.process);
    case ChainsRole: return qStringList(t.chains);
    case RuleRole: return qs(ruleText(t));
    case UploadRole: return qint64(t.upload);
    case DownloadRole: return qint64(t.download);
    case NetworkRole: return qs(t.metadata.network);
    case DestinationRole: return qs(t.metadata.destinationIP + ":" + t.metadata.destinationPort);
    case TargetRole: return qs(targetText(t));
    // The age is worked out when the view reads it, from now_ if one is set and else from the
    // system's time; passing time alone sends no dataChanged.
    case SubtitleRole: return itemSubtitle(t, now_ ? now_() : f::DateTime::now());
    default: return {};
  }
}

QHash<int, QByteArray> TrackerInfoListModel::roleNames() const {
  return {{IdRole, "id"},           {HostRole, "host"},         {ProcessRole, "process"},
          {ChainsRole, "chains"},   {RuleRole, "rule"},         {UploadRole, "upload"},
          {DownloadRole, "download"}, {NetworkRole, "network"}, {DestinationRole, "destination"},
          {TargetRole, "target"},   {SubtitleRole, "subtitle"}};
}

void TrackerInfoListModel::setItems(std::vector<f::TrackerInfo> items) {
  ++resets_;
  // The old rows that stay must lead the new list in their order; the
  // others go, and what follows them in the new list is added at the end.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) at.emplace(items[i].id, i);
  std::vector<bool> stays(items_.size(), false);
  std::size_t kept = 0;
  // A repeated id is entered once, which makes the map smaller than the list and leads to a reset,
  // since ids could not tell the rows apart.
  bool inOrder = at.size() == items.size();
  for (std::size_t i = 0; inOrder && i < items_.size(); ++i) {
    auto it = at.find(items_[i].id);
    if (it == at.end()) continue;
    // Old a, b, c and new b, c, d: a is missing, b and c are found at 0 and 1 as expected, so row
    // 0 is removed and d inserted at 2. With new x, a, b the row a is found at 1 instead of 0, and
    // the model resets.
    if (it->second != kept) inOrder = false;
    stays[i] = true;
    ++kept;
  }
  // When no old row stays, one reset replaces removing all rows and inserting all the new ones.
  if (!inOrder || (kept == 0 && !items_.empty() && !items.empty())) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
    ++fullResets_;
    return;
  }
  // Removed from the back, in runs.
  for (std::size_t end = items_.size(); end > 0;) {
    if (stays[end - 1]) {
      --end;
      continue;
    }
    // Going from the back keeps the lower indexes in step with `stays`. If only row 1 of four
    // stays, rows 2 to 3 go first, then row 0.
    std::size_t begin = end - 1;
    while (begin > 0 && !stays[begin - 1]) --begin;
    beginRemoveRows({}, int(begin), int(end) - 1);
    items_.erase(items_.begin() + std::ptrdiff_t(begin), items_.begin() + std::ptrdiff_t(end));
    endRemoveRows();
    end = begin;
  }
  // The kept rows: those that differ are changed, in runs.
  int runStart = -1;
  // Runs one step past the last kept row to close an open run: with three kept rows of which 1 and
  // 2 differ, step 3 emits dataChanged for 1 to 2.
  for (std::size_t i = 0; i <= kept; ++i) {
    const bool differs = i < kept && !f::deepEqual(items_[i], items[i]);
    if (differs) {
      items_[i] = std::move(items[i]);
      if (runStart < 0) runStart = int(i);
    } else if (runStart >= 0) {
      emit dataChanged(index(runStart), index(int(i) - 1));
      runStart = -1;
    }
  }
  if (items.size() > kept) {
    beginInsertRows({}, int(kept), int(items.size()) - 1);
    items_.insert(items_.end(), std::make_move_iterator(items.begin() + std::ptrdiff_t(kept)),
                  std::make_move_iterator(items.end()));
    endInsertRows();
  }
}

// ---- Holder ----

void TrackerInfosHolder::publish(f::TrackerInfosState next) {
  // Compared before infos_ is overwritten. A change of auto-scroll alone leaves the model
  // untouched, and the records are compared only when the query is the same.
  const bool listOrQuery = next.query != infos_.query || !f::deepEqual(next.trackerInfos, infos_.trackerInfos);
  infos_ = std::move(next);
  if (listOrQuery) model_.setItems(filteredTrackerInfos(infos_));
}

void TrackerInfosHolder::setQuery(std::string query) { publish(infos_.with(&f::TrackerInfosState::query, std::move(query))); }

void TrackerInfosHolder::setAutoScrollToEnd(bool on) {
  publish(infos_.with(&f::TrackerInfosState::autoScrollToEnd, on));
}

void TrackerInfosHolder::setTrackerInfos(std::vector<f::TrackerInfo> list) {
  publish(infos_.with(&f::TrackerInfosState::trackerInfos, std::move(list)));
}

// ---- Requests ----

RequestsPageState::RequestsPageState(state::Container& c, core::Throttler& throttler, AfterFrame afterFrame,
                                     f::TrackerInfosState initial)
    : throttler_(throttler), afterFrame_(std::move(afterFrame)) {
  initial.keywords.clear();
  latest_ = c.read(state::requestsProvider).list();
  initial.trackerInfos = latest_;
  infos_ = initial;
  // Filled directly, so the page has its rows before the first event arrives.
  model_.setItems(filteredTrackerInfos(infos_));
  using Buffer = f::BoundedList<f::TrackerInfo>;
  // The fixed-length copy is taken when the throttled refresh runs: it
  // reads the newest buffer then, and a copy per event would cost the
  // whole buffer each time.
  sub_ = c.listen(state::requestsProvider, state::Listener<Buffer>([this](const auto&, const Buffer& next) {
    // Each event replaces the buffer kept here, so a burst ends in one refresh of the newest.
    latestBuffer_ = next;
    std::weak_ptr<bool> alive = alive_;
    throttler_.throttle(FunctionTag::requests, [this, alive] {
      if (!alive.expired()) refresh();
    }, false, kListThrottle);
  }));
}

RequestsPageState::~RequestsPageState() = default;

void RequestsPageState::refresh() {
  // Without a new buffer the last list stands, and the comparison below then ends the call if it
  // is already shown.
  if (latestBuffer_) latest_ = latestBuffer_->list();
  latestBuffer_.reset();
  if (f::deepEqual(latest_, infos_.trackerInfos)) return;
  std::weak_ptr<bool> alive = alive_;
  afterFrame_([this, alive] {
    // latest_ is read when the frame is over, not when the call was queued, so a refresh in
    // between is included.
    if (!alive.expired()) setTrackerInfos(latest_);
  });
}

// ---- Connections ----

ConnectionsPageState::ConnectionsPageState(state::Scheduler& s, ConnectionsFetch fetch, AfterFrame afterFrame)
    : s_(s), fetch_(std::move(fetch)) {
  std::weak_ptr<bool> alive = alive_;
  afterFrame([this, alive] {
    if (!alive.expired()) refresh();
  });
}

ConnectionsPageState::~ConnectionsPageState() {
  // Set only between an answer and the next refresh; cancelled so that no timer outlives the
  // state.
  if (timer_) s_.cancelTimer(*timer_);
}

void ConnectionsPageState::refresh() {
  // The timer has fired by now, and the destructor must not cancel its old id.
  timer_.reset();
  std::weak_ptr<bool> alive = alive_;
  fetch_([this, alive](std::optional<std::vector<f::TrackerInfo>> answer) {
    if (alive.expired()) return;
    ++refreshes_;
    if (!answer) {
      // The last list stays; reopening the page starts a new loop.
      stopped_ = true;
      return;
    }
    setTrackerInfos(std::move(*answer));
    // Started only after the answer has been published, so a slow fetch delays the next one and
    // two never overlap.
    timer_ = s_.startTimer(kInterval, [this, alive] {
      if (!alive.expired()) refresh();
    });
  });
}

}  // namespace tarvix::pages::connections
