// The support ticket pages' state: the list, a new ticket and one ticket's
// conversation, each owned by its page. Work that resumes after its page
// has gone changes nothing. Messages leave as toast(message, type).
#pragma once

#include "panel/panel_pages.hpp"
#include "panel/panel_records.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace tarvix::panel {

// A flat, read-only list whose content changes only as a whole through reset(); it has no row
// inserts or edits.
class TicketListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by TicketListState")
 public:
  // Values up to Qt::UserRole are kept for Qt's own roles, so these begin one above it.
  enum Role { TicketIdRole = Qt::UserRole + 1, SubjectRole, IsOpenRole, WaitingStaffRole, DateTextRole };
  using QAbstractListModel::QAbstractListModel;
  // A list has no children, so a valid parent must give 0; returning the size there would make it
  // look like a tree.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<TicketSummary> rows);
  // The reference sees the next reset(), so copy a row that has to outlive it, as
  // TicketDetailState::open() does.
  const std::vector<TicketSummary>& rows() const { return rows_; }

 private:
  std::vector<TicketSummary> rows_;
};

// Holds one conversation as a copy separate from the ticket, refilled whenever TicketDetailState
// shows a ticket.
class TicketMessagesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by TicketDetailState")
 public:
  enum Role { TextRole = Qt::UserRole + 1, IsMineRole, TimeTextRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<TicketMessage> rows);

 private:
  std::vector<TicketMessage> rows_;
};

// Rows and error are independent: after a failed reload hasError is true while the earlier tickets
// can still be shown. Call start() first, since it fetches the token that load() sends.
class TicketListState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString token READ token NOTIFY changed)
  Q_PROPERTY(TicketListModel* tickets READ tickets CONSTANT)

 public:
  explicit TicketListState(QObject* parent = nullptr);
  bool loading() const { return loading_; }
  // Gives an empty string when there is no error, so ask hasError() whether there is one.
  QString errorText() const { return errorText_.value_or(QString()); }
  bool hasError() const { return errorText_.has_value(); }
  QString token() const { return QString::fromStdString(token_); }
  // Points to a member, so it is the same object for the state's whole life and must not be
  // deleted or kept beyond it.
  TicketListModel* tickets() { return &model_; }

  // The page's opening: the token, then the list.
  Q_INVOKABLE void start();
  Q_INVOKABLE void load();
  QCoro::Task<void> loadTask();

 signals:
  void changed();
  void toast(const QString& message, const QString& type);

 private:
  // Its value is never read; only the ownership matters. It is released with the state, and that
  // is how a resumed coroutine learns that the page has gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::string token_;
  bool loading_ = true;
  // Empty means that the last load met no error or that one is still running, because each load
  // clears it first.
  std::optional<QString> errorText_;
  TicketListModel model_;
};

// Holds the token, the level and the busy flag; the texts stay with the page and arrive with
// submit(). The page must set the token first, as this state does not look it up.
class NewTicketState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY changed)
  Q_PROPERTY(int level READ level WRITE setLevel NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)

 public:
  using QObject::QObject;
  QString token() const { return QString::fromStdString(token_); }
  // Emits changed even when the token is the same, unlike setLevel().
  void setToken(const QString& t) { token_ = t.toStdString(); emit changed(); }
  int level() const { return level_; }
  void setLevel(int level);
  bool submitting() const { return submitting_; }

  Q_INVOKABLE void submit(const QString& subject, const QString& message);
  QCoro::Task<void> submitTask(QString subject, QString message);

 signals:
  void changed();
  // Emitted only when the panel accepts the ticket; blank fields and refusals end in an error
  // toast.
  void submitted();
  void toast(const QString& message, const QString& type);

 private:
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::string token_;
  int level_ = 1;
  bool submitting_ = false;
};

// Shows one ticket and sends its replies and its close. Opening sets the token, the ticket and the
// list together, and later calls use those until another ticket is opened.
class TicketDetailState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  Q_PROPERTY(bool isOpen READ isOpen NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)
  Q_PROPERTY(int messageCount READ messageCount NOTIFY changed)
  Q_PROPERTY(TicketMessagesModel* messages READ messages CONSTANT)

 public:
  using QObject::QObject;
  QString subject() const { return QString::fromStdString(ticket_.subject); }
  // Follows the ticket last shown, so it turns false only after a reload brings the closed status.
  bool isOpen() const { return ticket_.open(); }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  bool closing() const { return closing_; }
  int messageCount() const { return int(ticket_.messages.size()); }
  TicketMessagesModel* messages() { return &model_; }
  std::int64_t ticketId() const { return ticket_.id; }

  // The ticket of the list's row, the token and the list to reload.
  Q_INVOKABLE void open(TicketListState* list, int row);
  // The list may be null, in which case a successful close reloads only the ticket.
  void openTicket(TicketSummary ticket, std::string token, TicketListState* list);
  Q_INVOKABLE void load();
  // An empty (or blank) reply does nothing and returns false.
  Q_INVOKABLE bool reply(const QString& text);
  // After the user confirmed.
  Q_INVOKABLE void close();

  QCoro::Task<void> loadTask();
  // Expects text that is already trimmed and not blank; reply() sees to that, and to there being
  // no other reply under way.
  QCoro::Task<void> replyTask(QString text);
  QCoro::Task<void> closeTask();

 signals:
  void changed();
  // A loaded ticket: the page scrolls to its end.
  void loaded();
  // Comes before the conversation is reloaded, so the new message is not yet in the model.
  void replySent();
  void toast(const QString& message, const QString& type);

 private:
  // The one place that changes ticket_ and model_, which keeps messageCount and the shown rows in
  // step.
  void show(TicketSummary ticket);
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::string token_;
  TicketSummary ticket_;
  // Not owned: the list belongs to its own page and may be destroyed first, which turns this into
  // null.
  QPointer<TicketListState> list_;
  // The flags are independent, because the reload inside a reply or a close raises loading_ while
  // the other flag is still up.
  bool loading_ = false, sending_ = false, closing_ = false;
  TicketMessagesModel model_;
};

}  // namespace tarvix::panel
