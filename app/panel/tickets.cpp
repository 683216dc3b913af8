/*
 * Sends the ticket calls to the panel and turns the answers into rows, flags and toasts for QML.
 * The public methods start coroutines that take a PageLife from life_, await the call and stop if
 * the page has gone, before touching any member. After that, a failed call, a status of one and
 * any other status are told apart. The list reads the cached token and hands it on to a ticket
 * opened from one of its rows. A successful reply or close fetches the ticket again instead of
 * editing it locally, and a close reloads the list too.
 */
#include "l10n/l10n_delegate.hpp"
#include "panel/answer_texts.hpp"
#include "panel/tickets_qml.hpp"

namespace tarvix::panel {

namespace {

using foundation::qs;

// The calls are made outside the coroutines: g++ 12 cannot build braced
// lists of literals inside one.
PanelCall idCall(const char* action, const std::string& token, std::int64_t id) {
  // The id is sent as decimal text, so 5 becomes "5"; fetching one ticket and closing it differ
  // only in the action.
  return pageCall(action, token, {{"id", std::to_string(id)}});
}
PanelCall saveCall(const std::string& token, const QString& subject, int level, const QString& message) {
  // The level goes as text too, 3 as "3"; subject and message are converted to UTF-8.
  return pageCall("ticketSave", token,
                  {{"subject", subject.toStdString()}, {"level", std::to_string(level)}, {"message", message.toStdString()}});
}
PanelCall replyCall(const std::string& token, std::int64_t id, const QString& message) {
  return pageCall("ticketReply", token, {{"id", std::to_string(id)}, {"message", message.toStdString()}});
}
const QString kSuccess = QStringLiteral("success");

}  // namespace

// ---- Models ----

QVariant TicketListModel::data(const QModelIndex& index, int role) const {
  // checkIndex refuses indexes that are invalid, out of range or from another model, which is what
  // makes the unchecked access to rows_ valid.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& t = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case SubjectRole: return qs(t.subject);
    // The cast gives the variant the same type whatever std::int64_t is on the platform.
    case TicketIdRole: return QVariant::fromValue(static_cast<qlonglong>(t.id));
    case IsOpenRole: return t.open();
    case WaitingStaffRole: return t.replyStatus == 1;
    case DateTextRole: return qs(formatTicketDate(t.createdAt));
    default: return {};
  }
}

// Delegates bind to these names, so a new role needs an entry here as well as a case in data().
QHash<int, QByteArray> TicketListModel::roleNames() const {
  return {{TicketIdRole, "ticketId"}, {SubjectRole, "subject"}, {IsOpenRole, "isOpen"},
          {WaitingStaffRole, "waitingStaff"}, {DateTextRole, "dateText"}};
}

void TicketListModel::reset(std::vector<TicketSummary> rows) {
  // The rows may change only between the begin and end calls; otherwise attached views would read
  // with stale indexes.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

QVariant TicketMessagesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& m = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case TextRole: return qs(m.text);
    case IsMineRole: return m.isMine;
    // The time is formatted when it is read; the row keeps the raw value.
    case TimeTextRole: return qs(formatMessageTime(m.createdAt));
    default: return {};
  }
}

QHash<int, QByteArray> TicketMessagesModel::roleNames() const {
  return {{TextRole, "text"}, {IsMineRole, "isMine"}, {TimeTextRole, "timeText"}};
}

void TicketMessagesModel::reset(std::vector<TicketMessage> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// ---- List ----

TicketListState::TicketListState(QObject* parent) : QObject(parent) {}

void TicketListState::start() {
  // The token is read only here, so a later load() reuses it until start() runs again.
  token_ = cachedAccountToken(panelPageServices());
  emit changed();
  load();
}

void TicketListState::load() { loadTask(); }

QCoro::Task<void> TicketListState::loadTask() {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  loading_ = true;
  errorText_.reset();
  emit changed();
  auto answer = co_await sendPageCall(s, pageCall("ticket", token_));
  // This has to come first after the await: the state may have been destroyed meanwhile, and every
  // line below uses its members.
  if (life.expired()) co_return;
  if (!answer) {
    errorText_ = networkError(answer.error());
  } else if (statusIsOne(*answer)) {
    // A successful answer whose data is absent or not an array changes neither the rows nor the
    // error.
    if (const auto* data = answer->if_contains("data"); data && data->is_array()) {
      auto read = ticketsFromJson(data->get_array(), pageNow(s));
      // Reading is all or nothing: one bad ticket leaves the old rows and sets the error.
      if (read) model_.reset(std::move(*read));
      else errorText_ = networkError(read.error());
    }
  } else {
    errorText_ = msgOr(*answer, texts().panelTicketLoadFailed());
  }
  loading_ = false;
  emit changed();
}

// ---- New ticket ----

void NewTicketState::setLevel(int level) {
  // Levels run from 1 to 3; 0 or 4 is ignored without a signal, and an unchanged level emits
  // nothing, so a two-way binding settles.
  if (level < 1 || level > 3 || level == level_) return;
  level_ = level;
  emit changed();
}

void NewTicketState::submit(const QString& subject, const QString& message) { submitTask(subject, message); }

// The texts are taken by value because the coroutine outlives the caller's references once it
// suspends.
QCoro::Task<void> NewTicketState::submitTask(QString subjectText, QString messageText) {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  const QString subject = subjectText.trimmed(), message = messageText.trimmed();
  if (subject.isEmpty()) {
    emit toast(texts().panelTicketSubjectEmpty(), kError);
    co_return;
  }
  if (message.isEmpty()) {
    emit toast(texts().panelTicketMessageEmpty(), kError);
    co_return;
  }
  // A second press while a save is under way is dropped silently, so it does not create a second
  // ticket.
  if (submitting_) co_return;
  submitting_ = true;
  emit changed();
  auto answer = co_await sendPageCall(s, saveCall(token_, subject, level_, message));
  if (life.expired()) co_return;
  // Lowered before the outcome is announced, so a handler of submitted or toast already sees the
  // form as idle.
  submitting_ = false;
  emit changed();
  if (!answer) emit toast(networkError(answer.error()), kError);
  else if (statusIsOne(*answer)) emit submitted();
  else emit toast(msgOr(*answer, texts().panelTicketSubmitFailed()), kError);
}

// ---- Detail ----

void TicketDetailState::open(TicketListState* list, int row) {
  // A null list or a row out of range leaves the ticket on show untouched.
  if (!list || row < 0 || row >= list->tickets()->rowCount()) return;
  openTicket(list->tickets()->rows()[static_cast<std::size_t>(row)], list->token().toStdString(), list);
}

void TicketDetailState::openTicket(TicketSummary ticket, std::string token, TicketListState* list) {
  token_ = std::move(token);
  list_ = list;
  // The list's copy is shown at once and then replaced by the loaded one; token_ and ticket_ must
  // both be set before load(), which sends them.
  show(std::move(ticket));
  load();
}

void TicketDetailState::show(TicketSummary ticket) {
  ticket_ = std::move(ticket);
  // The model gets its own copy, because ticket_.messages still serves messageCount.
  model_.reset(ticket_.messages);
  emit changed();
}

void TicketDetailState::load() { loadTask(); }

QCoro::Task<void> TicketDetailState::loadTask() {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  loading_ = true;
  emit changed();
  auto answer = co_await sendPageCall(s, idCall("ticket", token_, ticket_.id));
  if (life.expired()) co_return;
  if (answer && statusIsOne(*answer)) {
    if (const auto* data = answer->if_contains("data"); data && data->is_object()) {
      if (auto read = ticketFromJson(*data, pageNow(s))) {
        // The messages are in the model before loaded is emitted, so the page can scroll to the
        // real end. A failed or unreadable answer skips both lines without a toast.
        show(std::move(*read));
        emit loaded();
      }
    }
  }
  loading_ = false;
  emit changed();
}

bool TicketDetailState::reply(const QString& text) {
  if (text.trimmed().isEmpty() || sending_) return false;
  replyTask(text.trimmed());
  // True means only that sending has begun; the outcome comes later as replySent or an error
  // toast.
  return true;
}

QCoro::Task<void> TicketDetailState::replyTask(QString text) {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  sending_ = true;
  emit changed();
  auto answer = co_await sendPageCall(s, replyCall(token_, ticket_.id, text));
  if (life.expired()) co_return;
  if (!answer) {
    emit toast(networkError(answer.error()), kError);
  } else if (statusIsOne(*answer)) {
    emit replySent();
    emit toast(texts().panelTicketReplySuccess(), kSuccess);
    // Awaiting the reload keeps sending_ up until the attempt to fetch the conversation has ended.
    co_await loadTask();
    // The page can also go during the reload, and loadTask() returns normally in that case, so
    // life is checked a second time.
    if (life.expired()) co_return;
  } else {
    emit toast(msgOr(*answer, texts().panelTicketReplyFailed()), kError);
  }
  sending_ = false;
  emit changed();
}

void TicketDetailState::close() {
  if (closing_ || !ticket_.open()) return;
  closeTask();
}

QCoro::Task<void> TicketDetailState::closeTask() {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  closing_ = true;
  emit changed();
  auto answer = co_await sendPageCall(s, idCall("ticketClose", token_, ticket_.id));
  if (life.expired()) co_return;
  if (!answer) {
    emit toast(networkError(answer.error()), kError);
  } else if (statusIsOne(*answer)) {
    emit toast(texts().panelTicketCloseSuccess(), kSuccess);
    // list_ turns null when the list is destroyed. The reload is not awaited, so it runs alongside
    // the ticket's own.
    if (list_) list_->load();
    // Nothing marks the ticket closed locally; isOpen changes only when this reload brings the new
    // status.
    co_await loadTask();
    if (life.expired()) co_return;
  } else {
    emit toast(msgOr(*answer, texts().panelTicketCloseFailed()), kError);
  }
  closing_ = false;
  emit changed();
}

}  // namespace tarvix::panel
