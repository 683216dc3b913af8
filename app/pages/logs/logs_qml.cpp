/*
 * Exposes the logs page state to QML, turning its callback and model resets into signals. The
 * container is read from the hub once, during construction, so it must be set before a controller
 * is created. Without it the controller stays inert: reads give defaults and changes are ignored.
 */
#include "pages/logs/logs_qml.hpp"

namespace tarvix::pages::logs {

LogsPageHub& LogsPageHub::instance() {
  static LogsPageHub hub;
  return hub;
}

LogsPageController::LogsPageController(QObject* parent) : QObject(parent) {
  state::Container* c = LogsPageHub::instance().container;
  if (!c) return;
  throttler_ = std::make_unique<core::Throttler>(c->scheduler());
  state_ = std::make_unique<LogsPageState>(*c, *throttler_, afterFrameOn(c->scheduler()));
  state_->onViewChanged([this] { emit viewChanged(); });
  auto* m = &state_->model();
  // The list is only ever replaced as a whole, so a reset is the one event that can change the
  // count.
  connect(m, &QAbstractItemModel::modelReset, this, &LogsPageController::countChanged);
}

LogsPageController::~LogsPageController() {
  *alive_ = false;
  // The state holds a reference to the throttler and so has to go first.
  state_.reset();
  throttler_.reset();
}

QAbstractItemModel* LogsPageController::model() { return state_ ? &state_->model() : &empty_; }

QStringList LogsPageController::keywords() const {
  QStringList out;
  if (state_)
    for (const auto& k : state_->view().keywords) out << QString::fromStdString(k);
  return out;
}

QString LogsPageController::query() const {
  return state_ ? QString::fromStdString(state_->view().query) : QString();
}

bool LogsPageController::autoScrollToEnd() const { return !state_ || state_->view().autoScrollToEnd; }

int LogsPageController::count() const { return state_ ? state_->model().rowCount() : 0; }

void LogsPageController::setKeywords(const QStringList& keywords) {
  if (!state_) return;
  std::vector<std::string> k;
  for (const auto& w : keywords) k.push_back(w.toStdString());
  state_->setKeywords(std::move(k));
}

void LogsPageController::setQuery(const QString& query) {
  if (state_) state_->setQuery(query.toStdString());
}

void LogsPageController::toggleAutoScroll() {
  if (state_) state_->toggleAutoScroll();
}

void LogsPageController::disableAutoScroll() {
  if (state_) state_->disableAutoScroll();
}

void LogsPageController::exportLogs() {
  auto& run = LogsPageHub::instance().exportLogs;
  if (!run) return;
  std::weak_ptr<bool> alive = alive_;
  // The export may ask after the controller is gone, so the check holds a weak pointer and never
  // touches this.
  run([alive] { return !alive.expired() && *alive.lock(); });
}

}  // namespace tarvix::pages::logs
