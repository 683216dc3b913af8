// The connections and requests pages as QML sees them: one controller per
// page, holding the page's state while it is shown, its search and its
// actions.
#pragma once

#include "pages/actions/page_actions.hpp"
#include "pages/connections/connections_state.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tarvix::pages::connections {

class ConnectionsController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "connections" (the core's live list) or "requests" (the request events).
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
  // While true the page's state lives (and the connections loop runs).
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QObject* model READ model NOTIFY modelChanged)
  Q_PROPERTY(bool isSearching READ isSearching NOTIFY searchChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd WRITE setAutoScrollToEnd NOTIFY autoScrollChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // Grows with every change of the shown list (the auto-scroll follows it).
  Q_PROPERTY(int revision READ revision NOTIFY countChanged)
  // Refreshes so far, and whether a failure ended the loop.
  Q_PROPERTY(int refreshes READ refreshes NOTIFY refreshed)
  Q_PROPERTY(bool stopped READ stopped NOTIFY refreshed)
 public:
  explicit ConnectionsController(QObject* parent = nullptr);
  ~ConnectionsController() override;

  QString kind() const { return kind_; }
  void setKind(const QString& kind);
  bool active() const { return active_; }
  void setActive(bool active);
  QObject* model();
  bool isSearching() const { return searching_; }
  QString searchText() const { return search_; }
  void setSearchText(const QString& text);
  bool autoScrollToEnd() const;
  void setAutoScrollToEnd(bool on);
  int count() const;
  int revision() const { return revision_; }
  int refreshes() const;
  bool stopped() const;

  // The search icon: on, or off (the search text then cleared).
  Q_INVOKABLE void toggleSearch();
  // A keyword tapped in an item joins the search.
  Q_INVOKABLE void addKeyword(const QString& word);
  Q_INVOKABLE void closeConnection(const QString& id);
  Q_INVOKABLE void closeAll();
  // The detail view's rows of the shown row i: [{ key, value, chips }].
  Q_INVOKABLE QVariantList detailRows(int row) const;
  // The items of the model now (tests and the benchmarks).
  TrackerInfosHolder* holder() const { return holder_.get(); }

 signals:
  void kindChanged();
  void modelChanged();
  void activeChanged();
  void searchChanged();
  void autoScrollChanged();
  void countChanged();
  void refreshed();

 private:
  void rebuild();
  actions::ConnectionsPage pageHandle();
  void fetch(std::function<void(std::optional<std::vector<foundation::TrackerInfo>>)> done);

  QString kind_ = QStringLiteral("connections");
  bool active_ = false;
  bool searching_ = false;
  int revision_ = 0;
  QString search_;
  // The model QML holds while the states come and go.
  TrackerInfoListModel empty_;
  std::unique_ptr<TrackerInfosHolder> holder_;
  ConnectionsPageState* connections_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QMetaObject::Connection servicesLink_;
};

}  // namespace tarvix::pages::connections
