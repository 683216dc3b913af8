// The "Developer mode" page: the developer-mode switch and the tools. The
// tools that need the core or the app's data run what the shell installs
// in DeveloperHub (the core's crash, Clear Data, Prune cache); their
// confirmations are asked by the page before.
#pragma once

#include "common/result.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarvix::pages::developer {

struct DeveloperHub {
  static DeveloperHub& instance();
  state::Container* container = nullptr;
  // The core's "crash" (confirmed).
  std::function<QCoro::Task<krav::Result<bool>>()> crashCore;
  // Clear Data's steps (confirmed); the app exits at the end.
  std::function<QCoro::Task<void>()> clearData;
  // Prune cache: the unused profile and script files deleted by the core.
  std::function<QCoro::Task<krav::Status>()> pruneCache;
  // Whether the build is a pre-release (the crash test is offered then).
  std::function<bool()> isPreRelease;
};

// 20 to 200 characters, each either one of the 62 letters and digits or an
// ideograph from U+4E00 to U+9FA5, with equal chance.
std::string randomTestText(std::mt19937_64& rng);
// The log flood: 1000 info entries "[n]" + randomTestText into logsProvider.
void fillTestLogs(state::Container& c);

class DeveloperToolsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY developerModeChanged)
 public:
  enum Role { KeyRole = Qt::UserRole + 1, TitleRole };
  explicit DeveloperToolsModel(QObject* parent = nullptr);
  explicit DeveloperToolsModel(state::Container& c, bool preRelease, QObject* parent = nullptr);
  ~DeveloperToolsModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool developerMode() const;
  Q_INVOKABLE void setDeveloperMode(bool on);
  // The tool of a row's key: "messageTest", "logsTest", "crashTest",
  // "clearData", "pruneCache" (the last three after the page's question).
  Q_INVOKABLE bool run(const QString& key);
  // The confirmation a key asks first ("" for none).
  Q_INVOKABLE QString confirmationOf(const QString& key) const;

 signals:
  void developerModeChanged();
  // A tool has ended (prune's failure text, "" on success).
  void toolEnded(const QString& key, const QString& failure);

 private:
  void attach();
  state::Container* c_ = nullptr;
  std::vector<std::string> keys_;
  state::ProviderSubscription sub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::developer
