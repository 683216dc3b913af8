/*
 * Carries the app's log buffer to a list model in stages. The listener keeps the newest buffer, a
 * throttled refresh copies its entries, and an after-frame callback publishes them through the
 * filter. The unfiltered copy is kept, so a changed keyword or query refilters at once without
 * waiting for the buffer. Delayed callbacks hold a weak pointer to alive_ and do nothing once the
 * state is gone.
 */
#include "pages/logs/logs_state.hpp"

#include "pages/logs/logs_filter.hpp"
#include "state/runtime.hpp"

#include <chrono>
#include <utility>

namespace tarvix::pages::logs {

using foundation::FunctionTag;

namespace {
constexpr std::chrono::milliseconds kListThrottle{300};
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

int LogListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(items_.size()); }

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(items_.size())) return {};
  const auto& l = items_[std::size_t(index.row())];
  switch (role) {
    case LevelRole: return qs(std::string(foundation::enumName(l.logLevel)));
    case PayloadRole: return qs(l.payload);
    case DateTimeRole: return qs(l.dateTime);
    default: return {};
  }
}

QHash<int, QByteArray> LogListModel::roleNames() const {
  return {{LevelRole, "level"}, {PayloadRole, "payload"}, {DateTimeRole, "dateTime"}};
}

void LogListModel::setItems(std::vector<foundation::Log> items) {
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
  // Counted after the reset ends, so a slot called directly by modelReset still sees the previous
  // number.
  ++resets_;
}

LogsPageState::LogsPageState(state::Container& c, core::Throttler& throttler, AfterFrame afterFrame,
                             ListViewState initial)
    : c_(c), throttler_(throttler), afterFrame_(std::move(afterFrame)), view_(std::move(initial)) {
  latest_ = c.read(state::logsProvider).list();
  // The first copy skips the throttle and the frame wait, so the model is filled when the
  // constructor returns.
  publish(latest_);
  using Buffer = foundation::BoundedList<foundation::Log>;
  // The buffer shares its entries: holding it costs nothing, and the copy
  // is taken once per throttled refresh instead of once per entry.
  sub_ = c.listen(state::logsProvider, state::Listener<Buffer>([this](const auto&, const Buffer& next) {
    // Each change overwrites the one before: if ten entries arrive before the refresh runs, only
    // the tenth buffer is copied.
    latestBuffer_ = next;
    std::weak_ptr<bool> alive = alive_;
    throttler_.throttle(FunctionTag::logs, [this, alive] {
      if (!alive.expired()) refresh();
    }, false, kListThrottle);
  }));
}

LogsPageState::~LogsPageState() = default;

void LogsPageState::refresh() {
  if (latestBuffer_) latest_ = latestBuffer_->list();
  // Lets go of the shared buffer once its entries are copied.
  latestBuffer_.reset();
  if (foundation::deepEqual(latest_, logs_)) return;
  ++accepted_;
  std::weak_ptr<bool> alive = alive_;
  afterFrame_([this, alive] {
    // Compared again because things may have moved on since the callback was queued. With two
    // refreshes before one frame, the first callback publishes the latest entries and the second
    // finds them equal and skips a needless reset.
    if (!alive.expired() && !foundation::deepEqual(latest_, logs_)) publish(latest_);
  });
}

void LogsPageState::publish(std::vector<foundation::Log> logs) {
  logs_ = std::move(logs);
  model_.setItems(filterLogs(logs_, view_.keywords, view_.query));
}

void LogsPageState::setView(ListViewState next) {
  // Must be worked out before view_ is overwritten. A change of auto-scroll alone leaves the model
  // as it is, so the list is not reset, but the view callback still runs.
  const bool filterChanged = next.keywords != view_.keywords || next.query != view_.query;
  view_ = std::move(next);
  if (filterChanged) model_.setItems(filterLogs(logs_, view_.keywords, view_.query));
  if (viewChanged_) viewChanged_();
}

void LogsPageState::setKeywords(std::vector<std::string> keywords) {
  auto next = view_;
  next.keywords = std::move(keywords);
  setView(std::move(next));
}

void LogsPageState::setQuery(std::string query) {
  auto next = view_;
  next.query = std::move(query);
  setView(std::move(next));
}

void LogsPageState::toggleAutoScroll() {
  auto next = view_;
  next.autoScrollToEnd = !next.autoScrollToEnd;
  setView(std::move(next));
}

void LogsPageState::disableAutoScroll() {
  // Repeated calls stop here and cause no further view notifications.
  if (!view_.autoScrollToEnd) return;
  auto next = view_;
  next.autoScrollToEnd = false;
  setView(std::move(next));
}

}  // namespace tarvix::pages::logs
