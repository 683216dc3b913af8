// The "Invite Friends" page's state: the referral figures and invite codes,
// the commission log pages, and the transfer and withdrawal requests. Owned
// by the page; work that resumes after the page has gone changes nothing.
#pragma once

#include "panel/panel_pages.hpp"
#include "panel/panel_records.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace tarvix::panel {

// Texts with a selected one (invite codes, withdrawal methods).
class ChoiceListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by a page state")
 public:
  // Custom roles start above Qt::UserRole, so they cannot collide with the roles Qt itself
  // defines.
  enum Role { TextRole = Qt::UserRole + 1, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  // A valid parent means a row asks for its children; this is a flat list, so the answer is 0.
  // Only the root has rows.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<std::string> rows);
  void select(const std::string& text);
  // A reference into the model, valid only until the rows are replaced.
  const std::vector<std::string>& rows() const { return rows_; }

 private:
  std::vector<std::string> rows_;
  // The selection is held as text, not as a row number, so replacing or reordering the rows does
  // not shift it onto a neighbour. It may also name a text that no row holds.
  std::string selected_;
};

// A read-only list of commission log rows. It knows nothing of pages: the page number and the
// overall total sit in ReferralState.
class CommissionLogModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by ReferralState")
 public:
  enum Role { TradeNoRole = Qt::UserRole + 1, OrderAmountRole, CommissionRole, CreatedAtRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<CommissionLog> rows);

 private:
  std::vector<CommissionLog> rows_;
};

// The object QML binds to. Apart from the two models, every property shares the one changed()
// signal, so a single emission makes QML read them all again, and a field altered without it
// leaves the page stale. The models are CONSTANT because their pointers never change; their rows
// report changes through the model signals instead.
class ReferralState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int tabIndex READ tabIndex NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(QString currencySymbol READ currencySymbol NOTIFY changed)
  Q_PROPERTY(QString invitedUsersText READ invitedUsersText NOTIFY changed)
  Q_PROPERTY(QString commissionRateText READ commissionRateText NOTIFY changed)
  Q_PROPERTY(QString pendingText READ pendingText NOTIFY changed)
  Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
  Q_PROPERTY(QString availableText READ availableText NOTIFY changed)
  Q_PROPERTY(double available READ available NOTIFY changed)
  Q_PROPERTY(QString selectedCode READ selectedCode NOTIFY changed)
  Q_PROPERTY(QString inviteLink READ inviteLink NOTIFY changed)
  Q_PROPERTY(ChoiceListModel* codes READ codes CONSTANT)
  Q_PROPERTY(QStringList withdrawMethods READ withdrawMethods NOTIFY changed)
  Q_PROPERTY(bool isSspanel READ isSspanel NOTIFY changed)
  Q_PROPERTY(bool generating READ generating NOTIFY changed)
  Q_PROPERTY(CommissionLogModel* logs READ logs CONSTANT)
  Q_PROPERTY(bool logsLoading READ logsLoading NOTIFY changed)
  Q_PROPERTY(int logsPage READ logsPage NOTIFY changed)
  Q_PROPERTY(qlonglong logsTotal READ logsTotal NOTIFY changed)
  Q_PROPERTY(int logsPages READ logsPages NOTIFY changed)
  Q_PROPERTY(int logCount READ logCount NOTIFY changed)

 public:
  explicit ReferralState(QObject* parent = nullptr);

  int tabIndex() const { return tabIndex_; }
  bool isLoading() const { return isLoading_; }
  // The error is the presence of a text, not its content: an empty text that is set still counts
  // as an error.
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  // Independent of isLoading and hasError, so figures loaded earlier can stand beside a later
  // error.
  bool hasData() const { return inviteData_.has_value(); }
  QString currencySymbol() const { return QString::fromStdString(currencySymbol_); }
  QString invitedUsersText() const;
  QString commissionRateText() const;
  // Without invite data the amount is 0, so the page can bind to this text before the first
  // answer.
  QString pendingText() const { return money(inviteData_ ? inviteData_->pendingCommission : 0); }
  QString totalText() const { return money(inviteData_ ? inviteData_->totalCommission : 0); }
  QString availableText() const { return money(available()); }
  // The bare number behind availableText, for QML to calculate with or to hand back to transfer().
  double available() const { return inviteData_ ? inviteData_->availableCommission : 0; }
  QString selectedCode() const { return QString::fromStdString(selectedCode_); }
  // Built afresh from both parts on each read, so changed() is due when either one changes. The
  // panel:: prefix is needed: inside the class the plain name finds this member, not the free
  // function.
  QString inviteLink() const { return QString::fromStdString(panel::inviteLink(inviteUrl_, selectedCode_)); }
  // The address of a member: the model lives exactly as long as this state. QML reads it as a
  // property and so does not take ownership.
  ChoiceListModel* codes() { return &codes_; }
  // Returned by value, so QML gets a new list on each read rather than a model that reports single
  // rows.
  QStringList withdrawMethods() const;
  bool isSspanel() const { return isSspanel_; }
  bool generating() const { return generating_; }
  CommissionLogModel* logs() { return &logs_; }
  bool logsLoading() const { return logsLoading_; }
  int logsPage() const { return logsPage_; }
  qlonglong logsTotal() const { return logsTotal_; }
  // Derived from the total on each read, so it cannot drift from logsTotal_.
  int logsPages() const { return commissionPages(logsTotal_); }
  // The rows the model holds now, not the total over all pages. It follows logs_ without a signal
  // of its own, so changed() must come after the model has been refilled.
  int logCount() const { return logs_.rowCount(); }
  // This and inviteUrl() are plain C++ accessors, neither properties nor invokable, so QML cannot
  // read them.
  const std::string& token() const { return token_; }
  const std::string& inviteUrl() const { return inviteUrl_; }

  // The currency symbol and the amount with two decimals.
  Q_INVOKABLE QString money(double amount) const;

  Q_INVOKABLE void start() { load(false); }
  Q_INVOKABLE void load(bool silent = false);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void generateCode();
  Q_INVOKABLE void selectCode(const QString& code);
  Q_INVOKABLE void copyCode(const QString& code);
  Q_INVOKABLE void copyLink();
  // A tab label tapped or the pager swiped.
  Q_INVOKABLE void setTab(int index);
  Q_INVOKABLE void fetchLogs(int page = 1);
  // The sheets' confirms: false when the input was refused (a toast said
  // why) and nothing was sent; the outcome then comes as transferEnded /
  // withdrawEnded.
  Q_INVOKABLE bool transfer(const QString& amountText, double available);
  Q_INVOKABLE bool withdraw(const QString& method, const QString& account);

  // The tasks are not invokable: QML goes through the void and bool methods above, while C++
  // callers can await these to know when the work has ended.
  QCoro::Task<void> loadTask(bool silent);
  QCoro::Task<void> generateTask();
  QCoro::Task<void> fetchLogsTask(int page);
  QCoro::Task<void> transferTask(double amount);
  // Both strings are taken by value so that they live in the coroutine's frame; a reference could
  // dangle once the caller returns while the task is suspended.
  QCoro::Task<void> withdrawTask(std::string method, std::string account);

 signals:
  void changed();
  void toast(const QString& message, const QString& type);
  // success: the sheet closes; otherwise it opens up again.
  void transferEnded(bool success);
  void withdrawEnded(bool success);

 private:
  void message(const QString& text, bool success = true);

  // Its number means nothing, only its lifetime does: a weak_ptr taken before an await expires
  // when this object goes. A task must not keep a shared_ptr to it, or that test would never fire.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  int tabIndex_ = 0;
  // True from construction, so the page opens in its loading state before start() has run.
  bool isLoading_ = true;
  std::optional<QString> errorText_;
  std::optional<InviteData> inviteData_;
  // Shown until another symbol is set. It is stored as UTF-8, which QString::fromStdString
  // expects.
  std::string currencySymbol_ = "¥";
  std::string token_;
  std::string inviteUrl_;
  std::string selectedCode_;
  std::vector<std::string> withdrawMethods_;
  bool isSspanel_ = false;
  bool generating_ = false;
  bool logsLoading_ = false;
  // Pages count from 1, like the default argument of fetchLogs.
  int logsPage_ = 1;
  qlonglong logsTotal_ = 0;
  // The log load last asked for: only its answer is shown.
  std::uint64_t logsAsked_ = 0;
  // Both models are members held by value, so no QObject parent may own them: it would try to
  // delete them as well.
  ChoiceListModel codes_;
  CommissionLogModel logs_;
};

}  // namespace tarvix::panel
