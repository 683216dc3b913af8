// The logs page's QML side: the hub the shell fills and the page's
// controller over LogsPageState.
#pragma once

#include "pages/logs/logs_state.hpp"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarvix::pages::logs {

// What the page acts on. The container is set with the window; the export
// once the app's page actions exist (until then Export does nothing).
class LogsPageHub {
 public:
  static LogsPageHub& instance();
  state::Container* container = nullptr;
  // Runs the export; the argument tells whether the page is still shown.
  std::function<void(std::function<bool()> mounted)> exportLogs;
};

class LogsPageController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QAbstractItemModel* model READ model CONSTANT)
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY viewChanged)
  Q_PROPERTY(QString query READ query NOTIFY viewChanged)
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd NOTIFY viewChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit LogsPageController(QObject* parent = nullptr);
  ~LogsPageController() override;

  QAbstractItemModel* model();
  QStringList keywords() const;
  QString query() const;
  bool autoScrollToEnd() const;
  int count() const;

  Q_INVOKABLE void setKeywords(const QStringList& keywords);
  Q_INVOKABLE void setQuery(const QString& query);
  Q_INVOKABLE void toggleAutoScroll();
  Q_INVOKABLE void disableAutoScroll();
  Q_INVOKABLE void exportLogs();

 signals:
  void viewChanged();
  void countChanged();

 private:
  std::unique_ptr<core::Throttler> throttler_;
  std::unique_ptr<LogsPageState> state_;
  LogListModel empty_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::logs
