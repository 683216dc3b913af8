/*
 * Drives the referral page: invite codes, commission figures, the paged commission log, and
 * transfer and withdrawal requests. The network actions start coroutines that send panel calls,
 * put the answers into members the page reads, and report through changed(), toasts and the ended
 * signals. A load has to come first, because it stores the account token that the other calls
 * send. A coroutine keeps its own copy of life_ and checks it after a wait before touching the
 * page, which may be gone by then. Silent loads refresh the data after an action without showing
 * progress or errors.
 */
#include "l10n/l10n_delegate.hpp"
#include "panel/answer_texts.hpp"
#include "panel/panel_type.hpp"
#include "panel/referral_qml.hpp"
#include "panel/session.hpp"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cmath>

namespace tarvix::panel {

namespace {

using foundation::qs;

// The calls are made outside the coroutines: g++ 12 cannot build braced
// lists of literals inside one.
PanelCall logsCall(const std::string& token, int page) {
  return pageCall("inviteDetails", token,
                  {{"current", std::to_string(page)}, {"page_size", std::to_string(kCommissionPageSize)}});
}
PanelCall transferCall(const std::string& token, double amount) {
  return pageCall("transfer", token, {{"transfer_amount", decimalText(amount)}});
}
PanelCall withdrawCall(const std::string& token, const std::string& method, const std::string& account) {
  return pageCall("withdraw", token, {{"withdraw_method", method}, {"withdraw_account", account}});
}
PanelCall configCall() { return PanelCall{.action = "config", .method = "GET", .everyStatus = true}; }

}  // namespace

// ---- Models ----

QVariant ChoiceListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& t = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case TextRole: return qs(t);
    // Selection goes by text, not by row, so equal texts are marked together and a selection
    // outlives a reset of the rows.
    case SelectedRole: return t == selected_;
    default: return {};
  }
}

QHash<int, QByteArray> ChoiceListModel::roleNames() const { return {{TextRole, "text"}, {SelectedRole, "selected"}}; }

void ChoiceListModel::reset(std::vector<std::string> rows) {
  if (rows == rows_) return;
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

void ChoiceListModel::select(const std::string& text) {
  if (text == selected_) return;
  selected_ = text;
  if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

QVariant CommissionLogModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& c = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case TradeNoRole: return qs(c.tradeNo);
    case OrderAmountRole: return c.orderAmount;
    case CommissionRole: return c.commissionAmount;
    case CreatedAtRole: return QDateTime::fromSecsSinceEpoch(c.createdAt);
    default: return {};
  }
}

QHash<int, QByteArray> CommissionLogModel::roleNames() const {
  return {{TradeNoRole, "tradeNo"}, {OrderAmountRole, "orderAmount"}, {CommissionRole, "commission"},
          {CreatedAtRole, "createdAt"}};
}

void CommissionLogModel::reset(std::vector<CommissionLog> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// ---- Page ----

ReferralState::ReferralState(QObject* parent) : QObject(parent) {}

QString ReferralState::money(double amount) const { return qs(currencySymbol_ + moneyText(amount)); }

QString ReferralState::invitedUsersText() const {
  return QString::number(inviteData_ ? inviteData_->invitedUsers : 0) + QStringLiteral(" 人");
}

QString ReferralState::commissionRateText() const {
  const double rate = inviteData_ ? inviteData_->commissionRate : 0;
  // llround has no defined result for NaN or infinity, so those show as 0; 12.5 shows as 13%.
  return QString::number(std::isfinite(rate) ? std::llround(rate) : 0) + "%";
}

QStringList ReferralState::withdrawMethods() const {
  QStringList out;
  for (const auto& m : withdrawMethods_) out << qs(m);
  return out;
}

void ReferralState::message(const QString& text, bool success) {
  emit toast(text, success ? QStringLiteral("success") : kError);
}

void ReferralState::load(bool silent) { loadTask(silent); }

void ReferralState::refresh() {
  if (!isLoading_) load(false);
}

// Works in order: the cached configuration, the panel's own, then the invite data, which needs the
// token. Errors of a silent load are dropped, and the former errorText_ stays.
QCoro::Task<void> ReferralState::loadTask(bool silent) {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  if (!silent) {
    isLoading_ = true;
    errorText_.reset();
    emit changed();
  }
  auto fail = [&](const krav::Error& e) {
    if (!silent) errorText_ = QString::fromUtf8("网络错误：") + qs(e.Message());
  };
  auto apply = [this](const std::optional<PanelAppConfig>& c) {
    if (!c) return;
    // Only filled values replace the current ones, so a configuration without a symbol or URL
    // keeps what was shown.
    if (c->currencySymbol && !c->currencySymbol->empty()) currencySymbol_ = *c->currencySymbol;
    if (c->inviteUrl && !c->inviteUrl->empty()) inviteUrl_ = trimInviteUrl(*c->inviteUrl);
  };
  // The loop runs once; break jumps to the shared ending, which clears isLoading_ and emits
  // changed() after a failure too.
  do {
    // Step 2: the cached configuration.
    std::optional<PanelAppConfig> config;
    if (s.prefs) {
      auto cached = readCachedAppConfig(*s.prefs);
      if (!cached) {
        fail(cached.error());
        break;
      }
      config = *cached;
      apply(config);
    }
    // Step 3: the panel's; its failure falls back to the cached object.
    auto fresh = co_await sendPageCall(s, configCall());
    if (life.expired()) co_return;
    // Only the withdrawal methods need restoring here: symbol and URL were already applied from
    // the cache.
    auto fallback = [&] {
      if (!s.prefs) return;
      if (auto raw = readApiCache(*s.prefs, kAppConfigKey))
        if (auto methods = withdrawMethodsOf(*raw)) withdrawMethods_ = std::move(*methods);
    };
    if (!fresh) {
      fallback();
    } else if (statusIsOne(*fresh)) {
      const auto* data = fresh->if_contains("data");
      if (data && data->is_object()) {
        std::optional<PanelAppConfig> back;
        bool ok = true;
        if (s.prefs) {
          // The fresh object is stored first and then read back, so the page works from what the
          // cache now holds. If either step fails, the cached withdrawal methods are used and
          // config stays the cached one.
          ok = bool(writeApiCache(*s.prefs, kAppConfigKey, data->get_object()));
          if (ok) {
            auto readBack = readCachedAppConfig(*s.prefs);
            if (readBack) back = *readBack;
            else ok = false;
          }
        } else if (auto direct = appConfigFromJson(data->get_object())) {
          back = *direct;
        } else {
          ok = false;
        }
        if (!ok) {
          fallback();
        } else {
          if (auto methods = withdrawMethodsOf(data->get_object())) withdrawMethods_ = std::move(*methods);
          apply(back);
          config = back;
        }
      } else if (data && !data->is_null()) {
        fallback();
      }
    }
    // Step 4: the one predicate of the panel type.
    isSspanel_ = panel::isSspanel(config);
    // Step 5.
    token_ = cachedAccountToken(s);
    // Step 6.
    auto answer = co_await sendPageCall(s, pageCall("invite", token_));
    if (life.expired()) co_return;
    if (!answer) {
      fail(answer.error());
      break;
    }
    if (statusIsOne(*answer)) {
      auto data = inviteDataFromJson(*answer);
      if (!data) {
        fail(data.error());
        break;
      }
      inviteData_ = std::move(*data);
      const auto& codes = inviteData_->codes;
      // A selected code that is still listed survives the reload; otherwise the first one takes
      // its place. Without codes the former selection stays.
      if (!codes.empty() && std::find(codes.begin(), codes.end(), selectedCode_) == codes.end())
        selectedCode_ = codes.front();
      codes_.reset(codes);
      codes_.select(selectedCode_);
    } else if (!silent) {
      errorText_ = msgOr(*answer, texts().panelLoadFailed());
    }
  } while (false);
  isLoading_ = false;
  emit changed();
}

void ReferralState::generateCode() {
  // A second press does nothing while a code is being made. The flag is reliable because a QCoro
  // task runs at once up to its first suspension, setting generating_ before generateTask returns
  // here.
  if (generating_) return;
  generateTask();
}

QCoro::Task<void> ReferralState::generateTask() {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  generating_ = true;
  emit changed();
  auto answer = co_await sendPageCall(s, pageCall("newInviteCode", token_));
  if (life.expired()) co_return;
  if (!answer) {
    message(QString::fromUtf8("网络错误: ") + qs(answer.error().Message()), false);
  } else if (statusIsOne(*answer)) {
    // generating_ stays set during the reload, so the success toast comes after the list has been
    // asked for again. A failure of the reload itself is silent and doesn't change the toast.
    co_await loadTask(true);
    if (life.expired()) co_return;
    message(texts().panelNewCodeGenerated());
  } else {
    message(msgOr(*answer, texts().panelCodeLimitReached()), false);
  }
  generating_ = false;
  emit changed();
}

void ReferralState::selectCode(const QString& code) {
  selectedCode_ = code.toStdString();
  codes_.select(selectedCode_);
  emit changed();
}

void ReferralState::copyCode(const QString& code) {
  copyToClipboard(panelPageServices(), code);
  message(texts().panelCodeCopied(code));
}

void ReferralState::copyLink() {
  const QString link = inviteLink();
  if (link.isEmpty()) return;
  copyToClipboard(panelPageServices(), link);
  message(texts().panelLinkCopied());
}

void ReferralState::setTab(int index) {
  if (index < 0 || index > 3) return;
  tabIndex_ = index;
  emit changed();
  // The log is fetched when its tab is first opened; once rows are there, reopening keeps them. An
  // empty log is asked for again.
  if (index == 3 && logs_.rowCount() == 0 && !logsLoading_) fetchLogs(1);
}

void ReferralState::fetchLogs(int page) { fetchLogsTask(std::max(1, page)); }

QCoro::Task<void> ReferralState::fetchLogsTask(int page) {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  // Numbers the requests: if page 2 is asked as 1 and page 3 as 2, the answer for page 2 finds
  // logsAsked_ at 2 and is dropped. It leaves logsLoading_ alone, since that flag now belongs to
  // the later request.
  const std::uint64_t asked = ++logsAsked_;
  logsLoading_ = true;
  logsPage_ = page;
  emit changed();
  auto answer = co_await sendPageCall(s, logsCall(token_, page));
  if (life.expired()) co_return;
  // An answer for a page asked before the last one is dropped: the rows and
  // the footer show the same page.
  if (asked != logsAsked_) co_return;
  if (answer) {
    const auto* data = answer->if_contains("data");
    const auto* total = answer->if_contains("total");
    double totalValue = 0;
    // An absent or null total counts as 0, but a total of another type, such as a text, rejects
    // the answer and keeps the former rows and total.
    bool totalOk = true;
    if (total && !total->is_null()) {
      if (total->is_int64()) totalValue = double(total->get_int64());
      else if (total->is_uint64()) totalValue = double(total->get_uint64());
      else if (total->is_double()) totalValue = total->get_double();
      else totalOk = false;
    }
    if (totalOk && data && data->is_array()) {
      if (auto rows = commissionLogsFromJson(data->get_array(), pageNow(s))) {
        logs_.reset(std::move(*rows));
        // Converting a double outside the 64-bit range is undefined, so the value is clamped to
        // 9e18, just inside it, and NaN or infinity becomes 0.
        logsTotal_ = std::isfinite(totalValue) ? static_cast<qlonglong>(std::clamp(totalValue, -9e18, 9e18)) : 0;
      }
    }
  }
  logsLoading_ = false;
  emit changed();
}

bool ReferralState::transfer(const QString& amountText, double available) {
  const auto amount = readAmount(amountText.trimmed().toStdString());
  if (!amount) {
    emit toast(texts().panelTransferAmountInvalid(), kError);
    return false;
  }
  // Equality passes, so the full balance can be moved: 20 of 20 is accepted, 20.01 is not.
  if (*amount > available) {
    emit toast(texts().panelInsufficientBalance(), kError);
    return false;
  }
  // The true below means that the request was started; its outcome comes through transferEnded.
  transferTask(*amount);
  return true;
}

QCoro::Task<void> ReferralState::transferTask(double amount) {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  auto answer = co_await sendPageCall(s, transferCall(token_, amount));
  if (life.expired()) co_return;
  if (!answer) {
    emit transferEnded(false);
    emit toast(networkError(answer.error()), kError);
  } else if (statusIsOne(*answer)) {
    emit transferEnded(true);
    message(texts().panelTransferSuccess());
    // Reloads so that the balances follow the transfer. It comes last, so nothing touches the page
    // after this further wait.
    co_await loadTask(true);
  } else {
    emit transferEnded(false);
    emit toast(msgOr(*answer, texts().panelTransferFailed()), kError);
  }
}

bool ReferralState::withdraw(const QString& method, const QString& accountText) {
  const QString account = accountText.trimmed();
  if (account.isEmpty()) {
    emit toast(texts().panelWithdrawAccountEmpty(), kError);
    return false;
  }
  if (method.isEmpty()) {
    emit toast(texts().panelWithdrawMethodNotConfigured(), kError);
    return false;
  }
  withdrawTask(method.toStdString(), account.toStdString());
  return true;
}

// The texts are taken by value because the coroutine outlives the caller's temporaries. Unlike a
// transfer, a withdrawal isn't followed by a reload.
QCoro::Task<void> ReferralState::withdrawTask(std::string method, std::string account) {
  PageLife life = life_;
  const PanelPageServices s = panelPageServices();
  auto answer = co_await sendPageCall(s, withdrawCall(token_, method, account));
  if (life.expired()) co_return;
  if (!answer) {
    emit withdrawEnded(false);
    emit toast(networkError(answer.error()), kError);
  } else if (statusIsOne(*answer)) {
    emit withdrawEnded(true);
    message(texts().panelWithdrawSuccess());
  } else {
    emit withdrawEnded(false);
    emit toast(msgOr(*answer, texts().panelWithdrawFailed()), kError);
  }
}

}  // namespace tarvix::panel
