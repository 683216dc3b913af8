/*
 * Runs the plan shop: it lists plans, buys one through the panel's order calls, shows the order
 * history and opens the panel's homepage in the browser. Requests go through sendWith with a
 * StoreServices bundle; PlanStore, PlanPurchase and OrderHistory copy that bundle when built,
 * while PanelStore reads the shared one at each call. A purchase runs from start() to
 * placeOrderTask(), then checkoutOrder(), then checkTradeStatus(), handing the trade number on in
 * tradeNo_. The coroutines of these objects keep their own copy of alive_, which the destructor
 * sets to false, and must test it after a wait before touching members. The list models hold what
 * the stores put in them and send no requests.
 */
#include "panel/store.hpp"

#include "foundation/launcher.hpp"
#include "foundation/logging.hpp"
#include "foundation/qtext.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/answer_texts.hpp"
#include "panel/api_helper.hpp"
#include "panel/blocks.hpp"
#include "panel/panel_type.hpp"
#include "panel/session.hpp"
#include "state/state.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QFutureInterface>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <boost/json.hpp>
#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace tarvix::panel {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using foundation::qs;
// Formats the bare amount; callers put the currency symbol and any sign in front.
QString shownMoney(double v) { return qs(panel::money(v)); }

// A wait on the scheduler (tests move its time by hand).
QCoro::Task<void> after(state::Scheduler& scheduler, std::chrono::milliseconds delay) {
  // Copies of a QFutureInterface share one state, so the copy in the timer's callback finishes the
  // very future awaited below. The callback is mutable because reportFinished() is not const.
  QFutureInterface<void> done;
  done.reportStarted();
  scheduler.startTimer(delay, [done]() mutable { done.reportFinished(); });
  co_await done.future();
}

// Built outside the coroutines (g++ 12 mishandles aggregate temporaries
// with string literals inside them).
PanelCall storeCall(const char* action, json::object params, bool raw) {
  // Parameters are taken by value, so a caller that repeats a call can pass the same object again.
  // raw is true for the coupon, order and payment steps and false for the plain lists.
  PanelCall call;
  call.action = action;
  call.params = std::move(params);
  call.everyStatus = true;
  call.raw = raw;
  return call;
}

// The read result is nested: the outer level tells whether the read worked, the inner one whether
// a user was cached. Both misses, and missing storage, fold into nullopt here.
std::optional<UserPlan> cachedUser(const StoreServices& s) {
  if (!s.prefs || !s.secrets) return std::nullopt;
  auto u = readCachedUserInfo(*s.prefs, *s.secrets);
  return u ? *u : std::nullopt;
}
// An empty string means no cached user or a user without a token; refreshUserInfo stops on it,
// while baseParams sends it as it is.
std::string tokenOf(const StoreServices& s) {
  auto u = cachedUser(s);
  return u && u->token ? *u->token : std::string();
}
// Folds a failed read and an empty cache into nullopt. storeKind needs to tell the two apart and
// so reads the cache itself.
std::optional<PanelAppConfig> cachedConfig(const StoreServices& s) {
  if (!s.prefs) return std::nullopt;
  auto c = readCachedAppConfig(*s.prefs);
  return c ? *c : std::nullopt;
}
// The parameters that the store's requests start from; callers add their own keys to the returned
// object. The token is read from the cache anew each time, so a login that changed in between is
// picked up.
json::object baseParams(const StoreServices& s) {
  return json::object{{"token", tokenOf(s)}, {"safeVersion", std::string(kSafeVersion)}};
}

// Returns a reference either to the given helper or to the process-wide one; sendWith copies it
// before it waits.
ApiHelper& apiOf(const StoreServices& s) { return s.api ? *s.api : ApiHelper::instance(); }

// Takes the services by value so that they live in the coroutine's frame and outlast the object
// that asked. With a client set, the call runs on it with the chosen api; otherwise the short form
// of callPanel picks its own.
QCoro::Task<krav::Result<json::object>> sendWith(StoreServices s, PanelCall call) {
  const ApiHelper api = apiOf(s);
  if (s.client) co_return co_await callPanel(*s.client, api, std::move(call));
  co_return co_await callPanel(std::move(call));
}

// The injected launcher wins over the system one. It does not look at the link, so callers run
// launchableLink first.
QFuture<bool> launchWith(const StoreServices& s, const QString& link) {
  return s.launch ? s.launch(link) : foundation::launchExternal(link);
}

// The panel's "msg" when not empty, else the fallback.
QString orFallback(const std::string& msg, const QString& fallback) { return msg.empty() ? fallback : qs(msg); }

// Accepts a string or a bare scalar: "42" and 42 both give 42 as text. Null, arrays and objects
// give an empty string, which callers treat as a missing trade number or link.
std::string dataText(const json::value& data) {
  if (data.is_string()) return std::string(data.as_string());
  if (data.is_number() || data.is_bool()) return json::serialize(data);
  return {};
}

// Converts by writing JSON text and reading it back with Qt, since the two libraries share no
// value type. The map comes wrapped in a QVariant, hence the toMap() at the callers.
QVariant toVariant(const json::object& o) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json::serialize(o))).object().toVariantMap();
}

// A function-local static, built on first use, so it does not depend on the order in which static
// objects of other files are set up.
StoreServices& defaults() {
  static StoreServices s;
  return s;
}

// Counts a request as in flight for as long as it lives. It shares ownership of the counter, so
// the decrement still has valid memory when the store that started the request is destroyed during
// the wait.
struct Count {
  std::shared_ptr<int> n;
  explicit Count(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
  ~Count() { --*n; }
};

}  // namespace

// Must run before the stores are built: PlanStore, PlanPurchase and OrderHistory copy the bundle
// in their constructors and do not see a later change.
void setStoreServices(StoreServices services) { defaults() = std::move(services); }
StoreServices& storeServices() { return defaults(); }

// Gatekeeper for links that the panel sends: only http and https with a host pass. A file: link
// fails on the scheme, and "https:" alone fails for lack of a host.
bool launchableLink(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty();
}

// Fetches the user's data again and overwrites the cached copy. It reports nothing to the caller:
// without a token or storage, after a failed call or with a status other than 1, the old cache
// simply stays.
QCoro::Task<void> refreshUserInfo(StoreServices s) {
  const std::string token = tokenOf(s);
  if (token.empty() || !s.prefs || !s.secrets) co_return;
  PanelCall call;
  call.action = "sync";
  call.params = json::object{{"token", token}, {"safeVersion", std::string(kSafeVersion)}};
  call.label = std::string("sync");
  call.timeout = 10s;
  auto answer = co_await sendWith(s, std::move(call));
  // Only an answer with status 1 may reach the cache; anything else would replace good data with
  // an error envelope.
  if (!answer || envelopeStatus(*answer) != 1) co_return;
  (void)cacheUserInfo(*s.prefs, *s.secrets, *answer);
}

// ---- PlanListModel ----

int PlanListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(plans_.size());
}

// checkIndex rejects stale or foreign indexes before the row is used unchecked on plans_ and
// lines_. The two vectors run in parallel, row for row.
QVariant PlanListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const json::object& p = plans_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case PlanRole: return plan(index.row());
    case NameRole: {
      auto n = memberText(p, "name");
      return n ? qs(*n) : texts().panelPlanUnknown();
    }
    case LinesRole: return lines_[static_cast<std::size_t>(index.row())];
    // A plan is current when its name equals the user's cached plan name. The comparison is by
    // name only, and an empty current name marks no row.
    case CurrentRole: {
      auto n = memberText(p, "name");
      return n && !current_.isEmpty() && qs(*n) == current_;
    }
    // Falls back to the row number, so a plan without an id still gets a key that is distinct from
    // other such rows.
    case KeyRole: {
      auto id = memberText(p, "id");
      return id ? qs(*id) : QString::number(index.row());
    }
    default: return {};
  }
}

QHash<int, QByteArray> PlanListModel::roleNames() const {
  return {{PlanRole, "plan"}, {NameRole, "name"}, {LinesRole, "lines"}, {CurrentRole, "current"}, {KeyRole, "planKey"}};
}

// Card lines are worked out once here rather than at each data() call. A plan without text content
// still pushes an empty list, which keeps lines_ the same length as plans_.
void PlanListModel::reset(std::vector<json::object> plans, const QString& currentName) {
  beginResetModel();
  plans_ = std::move(plans);
  current_ = currentName;
  lines_.clear();
  for (const auto& p : plans_) {
    QStringList lines;
    const json::value* c = p.if_contains("content");
    if (c && c->is_string())
      for (const std::string& l : planContentLines(std::string_view(c->as_string()))) lines << qs(planCardLine(l));
    lines_.push_back(std::move(lines));
  }
  endResetModel();
}

// Bounds-checked because it can be called with a row directly, without a model index; an unknown
// row gives an empty map.
QVariantMap PlanListModel::plan(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return toVariant(plans_[static_cast<std::size_t>(row)]).toMap();
}

// ---- PlanStore ----

PlanStore::PlanStore(QObject* parent) : QObject(parent), s_(defaults()) {}
// Tells coroutines still waiting for an answer that their object is gone; they hold the flag
// through their own shared pointer.
PlanStore::~PlanStore() { *alive_ = false; }

// Reads the current plan name from the cache before asking, so the list can mark it as soon as it
// arrives. On a failed call, or an answer that is no array, the model keeps the plans it already
// shows and only loading_ changes.
QCoro::Task<void> PlanStore::fetchShopPlans() {
  auto alive = alive_;
  StoreServices s = s_;
  loading_ = true;
  if (auto u = cachedUser(s); u && u->planName) current_ = qs(*u->planName);
  else current_.clear();
  emit changed();
  auto answer = co_await sendWith(s, storeCall("shop", baseParams(s), false));
  if (!*alive) co_return;
  if (answer && envelopeStatus(*answer) == 1) {
    const json::value* data = answer->if_contains("data");
    if (data && data->is_array()) {
      std::vector<json::object> plans;
      // Entries that are not objects are dropped, as the model reads each row as an object.
      for (const json::value& e : data->as_array())
        if (e.is_object()) plans.push_back(e.as_object());
      model_.reset(std::move(plans), current_);
    }
  }
  loading_ = false;
  emit changed();
}

// ---- PeriodListModel ----

int PeriodListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(options_.size());
}

QVariant PeriodListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const PeriodOption& o = options_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KeyRole: return qs(o.key);
    case LabelRole: return texts().message(qs(o.labelKey));
    case PriceRole: return o.price;
    // Whole units, with halves rounded away from zero: 19.5 with the symbol "$" shows as "$ 20".
    // PriceRole still gives the exact price.
    case PriceTextRole: return symbol_ + QLatin1Char(' ') + QString::number(std::round(o.price), 'f', 0);
    case SelectedRole: return qs(o.key) == selected_;
    default: return {};
  }
}

QHash<int, QByteArray> PeriodListModel::roleNames() const {
  return {{KeyRole, "key"}, {LabelRole, "label"}, {PriceRole, "price"}, {PriceTextRole, "priceText"},
          {SelectedRole, "selected"}};
}

// Selects the first option, the same default that loadPlanPeriods puts in selectedKey_; the two
// must agree.
void PeriodListModel::reset(std::vector<PeriodOption> options, QString symbol) {
  beginResetModel();
  options_ = std::move(options);
  symbol_ = std::move(symbol);
  selected_ = options_.empty() ? QString() : qs(options_.front().key);
  endResetModel();
}

// Takes any key; one that matches no option leaves no row selected. The whole range is announced
// because the old row has to lose its mark too.
void PeriodListModel::select(const QString& key) {
  selected_ = key;
  if (!options_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

// Needed because start() fills the periods before it reads the symbol from the cache; only the
// price texts are announced as changed.
void PeriodListModel::setSymbol(QString symbol) {
  symbol_ = std::move(symbol);
  if (!options_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {PriceTextRole});
}

// ---- PaymentMethodListModel ----

int PaymentMethodListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(methods_.size());
}

QVariant PaymentMethodListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto row = static_cast<std::size_t>(index.row());
  const PaymentMethod& m = methods_[row];
  switch (role) {
    case IdRole: return qs(m.id);
    case NameRole: return m.name.empty() ? texts().panelUnknownPayment() : qs(m.name);
    case FeeTextRole: return feeTexts_[row];
    case SelectedRole: return index.row() == selected_;
    default: return {};
  }
}

QHash<int, QByteArray> PaymentMethodListModel::roleNames() const {
  return {{IdRole, "methodId"}, {NameRole, "name"}, {FeeTextRole, "feeText"}, {SelectedRole, "selected"}};
}

// Fee texts are built here with the symbol of the moment and are not rebuilt when the symbol
// changes later. A method without a fee text gets the "no fee" wording, and no row starts
// selected.
void PaymentMethodListModel::reset(std::vector<PaymentMethod> methods, const QString& symbol) {
  beginResetModel();
  methods_ = std::move(methods);
  feeTexts_.clear();
  for (const auto& m : methods_) {
    auto t = feeText(m, symbol.toStdString());
    feeTexts_.push_back(t ? qs(*t) : texts().panelNoFee());
  }
  selected_ = -1;
  endResetModel();
}

// Announces just the row that lost the mark and the one that gained it. From -1 to 2, for example,
// the range check skips -1 and only row 2 is announced.
void PaymentMethodListModel::select(int row) {
  const int old = selected_;
  selected_ = row;
  for (int r : {old, row})
    if (r >= 0 && r < rowCount()) emit dataChanged(index(r), index(r), {SelectedRole});
}

// ---- PlanPurchase ----

PlanPurchase::PlanPurchase(QObject* parent) : QObject(parent), s_(defaults()) {}
PlanPurchase::~PlanPurchase() { *alive_ = false; }

// An injected scheduler wins; otherwise a Qt one is made on first use and kept, so later waits
// share it.
state::Scheduler& PlanPurchase::scheduler() {
  if (s_.scheduler) return *s_.scheduler;
  if (!ownScheduler_) ownScheduler_ = state::makeQtScheduler();
  return *ownScheduler_;
}

QVariantMap PlanPurchase::plan() const { return toVariant(plan_).toMap(); }

// Goes through JSON text to turn Qt's map into a boost object. Text that fails to parse or is no
// object becomes an empty plan. The periods are not rebuilt here; start() or loadPlanPeriods()
// does that.
void PlanPurchase::setPlan(const QVariantMap& plan) {
  const QByteArray text = QJsonDocument::fromVariant(plan).toJson(QJsonDocument::Compact);
  boost::system::error_code ec;
  json::value v = json::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), ec);
  setPlanJson(!ec && v.is_object() ? v.as_object() : json::object{});
}

void PlanPurchase::setPlanJson(json::object plan) {
  plan_ = std::move(plan);
  emit changed();
}

QString PlanPurchase::planName() const {
  auto n = memberText(plan_, "name");
  return n ? qs(*n) : QString();
}

void PlanPurchase::setCouponInput(const QString& text) {
  if (text == coupon_) return;
  coupon_ = text;
  emit changed();
}

QString PlanPurchase::discountText() const { return discount_ ? symbol_ + shownMoney(*discount_) : QString(); }

// Falls back to the first option when the selected key is not among them, and gives null only
// without a key or without options. The pointer aims into periods_, so loadPlanPeriods() makes it
// invalid: do not keep it over a wait.
const PeriodOption* PlanPurchase::selectedOption() const {
  const auto& options = periods_.options();
  if (selectedKey_.isEmpty() || options.empty()) return nullptr;
  for (const auto& o : options)
    if (qs(o.key) == selectedKey_) return &o;
  return &options.front();
}

// The payment methods are requested without waiting for them, so the rest of the setup goes on
// while the request runs. Call it after the plan is set, because the periods are read from plan_.
void PlanPurchase::start() {
  loadPlanPeriods();
  fetchPaymentMethods();
  if (auto c = cachedConfig(s_); c && c->currencySymbol && !c->currencySymbol->empty()) {
    symbol_ = qs(*c->currencySymbol);
    periods_.setSymbol(symbol_);
  }
  if (auto u = cachedUser(s_); u && u->planName) current_ = qs(*u->planName);
  else current_.clear();
  emit changed();
}

// The cached config and the plan together decide which layout the periods are read in. A plan
// without periods leaves selectedKey_ empty, and then placeOrderTask() refuses to start.
void PlanPurchase::loadPlanPeriods() {
  const bool keys = usesPeriodKeyLayout(cachedConfig(s_), plan_);
  auto options = periodOptions(plan_, keys);
  selectedKey_ = options.empty() ? QString() : qs(options.front().key);
  periods_.reset(std::move(options), symbol_);
  emit changed();
}

// selectedKey_ drives the order and the model's copy drives the display, so both are set together.
void PlanPurchase::selectPeriod(const QString& key) {
  selectedKey_ = key;
  periods_.select(key);
  emit changed();
}

// Wraps sendWith with the in-flight count. Nothing of this object is touched after the wait, so
// callers can do their alive_ test once the answer is back.
QCoro::Task<krav::Result<json::object>> PlanPurchase::send(PanelCall call) {
  Count count(inFlight_);
  co_return co_await sendWith(s_, std::move(call));
}

json::object PlanPurchase::params() const { return baseParams(s_); }

QCoro::Task<void> PlanPurchase::fetchPaymentMethods() {
  auto alive = alive_;
  auto answer = co_await send(storeCall("paymentMethod", params(), false));
  if (!*alive) co_return;
  if (answer) {
    const json::value* data = answer->if_contains("data");
    if (data && data->is_array()) methods_.reset(paymentMethodsFrom(*data), symbol_);
  }
  // Whatever the outcome, the choice is cleared, since a row number means nothing in a new list.
  // The user has to pick a method before placing an order.
  method_ = -1;
  loadingMethods_ = false;
  emit changed();
}

// The guards sit here so that an empty input gets a message, while a second press during a running
// check is ignored.
void PlanPurchase::applyCoupon() {
  if (coupon_.trimmed().isEmpty()) {
    error(texts().panelEnterCouponFirst());
    return;
  }
  if (checkingCoupon_) return;
  checkCoupon();
}

void PlanPurchase::clearCoupon() {
  discount_.reset();
  coupon_.clear();
  emit changed();
}

// Asks the panel whether the coupon holds for this plan and works out the discount from the
// answer. The code sent is trimmed, while coupon_ keeps the text as typed.
QCoro::Task<void> PlanPurchase::checkCoupon() {
  const QString code = coupon_.trimmed();
  if (code.isEmpty()) co_return;
  auto alive = alive_;
  checkingCoupon_ = true;
  emit changed();
  json::object p = params();
  p["code"] = code.toStdString();
  // The id is copied as a JSON value, so a number stays a number and a string stays a string.
  if (const json::value* id = plan_.if_contains("id")) p["plan_id"] = *id;
  auto raw = co_await send(storeCall("couponCheck", std::move(p), true));
  if (!*alive) co_return;
  if (!raw) {
    error(texts().panelNetworkError());
  } else {
    OrderAnswer a = normalizeOrderResponse(*raw, apiOf(s_).key());
    if (a.parseFailed) a.msg = texts().panelResponseParseFailed().toStdString();
    if (a.status == 1) {
      // The option is looked up after the wait, so the discount is worked out on the price of the
      // period selected now, not the one selected when the check began.
      const PeriodOption* o = selectedOption();
      if (o && a.data.is_object()) discount_ = couponDiscount(a.data, o->price);
      QString message = qs(a.msg);
      // The discount is added only to the panel's own message; the generic text stands alone. With
      // the message "OK" and the symbol "$", the toast reads "OK", two spaces, then "-$" and the
      // amount.
      if (message.isEmpty()) message = texts().panelCouponValid();
      else if (discount_) message += QStringLiteral("  -") + symbol_ + shownMoney(*discount_);
      emit toast(message, QStringLiteral("success"));
    } else {
      discount_.reset();
      error(orFallback(a.msg, texts().panelCouponInvalid()));
    }
  }
  checkingCoupon_ = false;
  emit changed();
}

// method_ and the model's selection move together; a row outside the list changes neither.
void PlanPurchase::choosePayment(int row) {
  if (row < 0 || row >= methods_.rowCount()) return;
  method_ = row;
  methods_.select(row);
  emit changed();
}

// Returns the question to ask before buying, or an empty string when none is needed. A reset
// period is tested first, so its question wins even when the plan also differs from the current
// one.
QString PlanPurchase::purchaseQuestion() const {
  if (isResetPeriod(selectedKey_.toStdString())) return texts().panelResetPackageConfirm();
  if (!current_.isEmpty() && current_ != planName()) return texts().panelOverwritePlanConfirm();
  return {};
}

// Creates the order, fetches its details, then shows the payment sheet or, when nothing is due,
// goes straight to checkout. It needs an option and a chosen method, and placing_ keeps a second
// press from creating a second order.
QCoro::Task<void> PlanPurchase::placeOrderTask() {
  const PeriodOption* option = selectedOption();
  if (!option || method_ < 0 || placing_) co_return;
  auto alive = alive_;
  placing_ = true;
  emit changed();
  json::object p = params();
  if (const json::value* id = plan_.if_contains("id")) p["plan_id"] = *id;
  // The key is copied into the request before the first wait; option is not used after this, as
  // the periods may be reloaded meanwhile.
  p["period"] = option->key;
  if (const QString c = coupon_.trimmed(); !c.isEmpty()) p["coupon_code"] = c.toStdString();
  // Held for the whole task, so that the saveOrder and orderDetail answers are read with the same
  // key.
  const auto key = apiOf(s_).key();

  // saveOrder answers -1 while the panel is still busy with the last one:
  // asked again 300 ms later, a bounded number of times.
  std::optional<OrderAnswer> saved;
  bool failed = false;
  // Attempt 0 goes out at once; each later one waits first. If kSaveOrderRepeats were 2, there
  // would be up to three sends and two pauses. A network failure ends the loop, as only status -1
  // is worth repeating, and p is passed as a copy so each send has the full parameters.
  for (int attempt = 0; attempt <= kSaveOrderRepeats; ++attempt) {
    if (attempt > 0) {
      co_await after(scheduler(), kSaveOrderPause);
      if (!*alive) co_return;
    }
    auto raw = co_await send(storeCall("saveOrder", p, true));
    if (!*alive) co_return;
    if (!raw) {
      failed = true;
      break;
    }
    saved = normalizeOrderResponse(*raw, key);
    if (saved->status != -1) break;
  }
  if (failed) {
    error(texts().panelNetworkErrorRetry());
  } else if (saved->parseFailed) {
    error(texts().panelResponseParseFailed());
  } else if (saved->status != 1) {
    // Still -1 after the last repeat counts as not created.
    error(saved->status == -1 ? texts().panelOrderCreateFailed() : orFallback(saved->msg, texts().panelOrderCreateFailed()));
  } else if (const std::string trade = dataText(saved->data); trade.empty()) {
    error(texts().panelGetOrderFailed());
  } else {
    json::object d = params();
    d["trade_no"] = trade;
    auto raw = co_await send(storeCall("orderDetail", std::move(d), true));
    if (!*alive) co_return;
    if (!raw) {
      error(texts().panelNetworkErrorRetry());
    } else if (OrderAnswer detail = normalizeOrderResponse(*raw, key); detail.parseFailed) {
      error(texts().panelResponseParseFailed());
    } else if (detail.status != 1) {
      error(orFallback(detail.msg, texts().panelGetOrderDetailsFailed()));
    } else {
      json::object data = detail.data.is_object() ? detail.data.as_object() : json::object{};
      // Amounts that do not read are no order to show or pay.
      auto amounts = orderAmounts(data, PaymentMethod{});
      // An empty payment method is enough here, since this call only tests that the amounts read
      // and whether anything is due. sheet() works them out again with the chosen method.
      if (!amounts) {
        error(texts().panelGetOrderDetailsFailed());
      } else if (amounts->total > 0) {
        tradeNo_ = qs(trade);
        detail_ = std::move(data);
        sheetShown_ = true;
      } else {
        // A total of zero needs no sheet. placing_ is dropped before the checkout because
        // checkoutOrder() shows its own progress through checkingOut_.
        tradeNo_ = qs(trade);
        detail_ = std::move(data);
        placing_ = false;
        emit changed();
        co_await checkoutOrder();
        if (!*alive) co_return;
      }
    }
  }
  placing_ = false;
  emit changed();
}

// Pays for the order in tradeNo_ with the chosen method. Status -1 means the order is complete
// with no payment page, unlike in saveOrder, where it means busy; status 1 carries the payment
// link. After the link opens, the payment is confirmed separately by checkTradeStatus().
QCoro::Task<void> PlanPurchase::checkoutOrder() {
  if (!tradeNo_ || method_ < 0 || method_ >= methods_.rowCount()) co_return;
  auto alive = alive_;
  checkingOut_ = true;
  emit changed();
  json::object p = params();
  p["trade_no"] = tradeNo_->toStdString();
  p["method"] = methods_.methods()[static_cast<std::size_t>(method_)].id;
  auto raw = co_await send(storeCall("checkout", std::move(p), true));
  if (!*alive) co_return;
  if (!raw) {
    error(texts().panelNetworkErrorRetry());
  } else if (OrderAnswer a = normalizeOrderResponse(*raw, apiOf(s_).key()); a.parseFailed) {
    error(texts().panelResponseParseFailed());
  } else if (a.status == -1) {
    // Cleared before done(), which waits for a refresh and a delay; otherwise the button would
    // look busy all that time.
    checkingOut_ = false;
    emit changed();
    co_await done(orFallback(a.msg, texts().panelPlanPurchaseSuccess()));
    co_return;
  } else if (a.status == 1) {
    const QString link = qs(dataText(a.data));
    if (link.isEmpty()) {
      error(texts().panelPaymentLinkEmpty());
    } else if (!launchableLink(link)) {
      // Only web links reach the browser.
      error(texts().panelOpenPaymentFailed());
    } else {
      const bool opened = co_await launchWith(s_, link);
      if (!*alive) co_return;
      if (!opened) error(texts().panelOpenPaymentFailed());
    }
  } else {
    error(orFallback(a.msg, texts().panelPaymentServiceFailed()));
  }
  checkingOut_ = false;
  emit changed();
}

// Asks once whether the order has been paid; it does not poll. Status 3 counts as paid, and any
// other answer tells the user that no payment was found, leaving the order open for another try.
QCoro::Task<void> PlanPurchase::checkTradeStatus() {
  if (!tradeNo_ || checkingPayment_) co_return;
  auto alive = alive_;
  checkingPayment_ = true;
  emit changed();
  json::object p = params();
  p["trade_no"] = tradeNo_->toStdString();
  auto raw = co_await send(storeCall("checkTrade", std::move(p), true));
  if (!*alive) co_return;
  if (!raw) {
    error(texts().panelNetworkError());
  } else if (envelopeStatus(*raw) == 3) {
    checkingPayment_ = false;
    emit changed();
    co_await done(texts().panelPaymentSuccess());
    co_return;
  } else {
    error(texts().panelPaymentNotDetected());
  }
  checkingPayment_ = false;
  emit changed();
}

// Common end of a successful purchase: refresh the cached user first, so that whoever reacts to
// finished() reads the new plan, then show the message, and emit finished() after kDoneDelay.
QCoro::Task<void> PlanPurchase::done(QString message) {
  auto alive = alive_;
  {
    // The inner block ends the count right after the refresh, so the delay that follows is not
    // counted as a request in flight.
    Count count(inFlight_);
    co_await refreshUserInfo(s_);
  }
  if (!*alive) co_return;
  emit toast(message, QStringLiteral("success"));
  co_await after(scheduler(), kDoneDelay);
  if (!*alive) co_return;
  emit finished();
}

// Only hides the sheet; the trade number and details stay. It is ignored during a checkout, whose
// answer still has to be shown.
void PlanPurchase::payLater() {
  if (checkingOut_) return;
  sheetShown_ = false;
  emit changed();
}

// Builds the sheet's texts from the stored order and the method chosen now, so another method
// gives another fee and payable amount. An empty map means there is no order, no valid method or
// no readable amounts.
QVariantMap PlanPurchase::sheet() const {
  if (!detail_ || method_ < 0 || method_ >= methods_.rowCount()) return {};
  const PaymentMethod& m = methods_.methods()[static_cast<std::size_t>(method_)];
  auto a = orderAmounts(*detail_, m);
  if (!a) return {};
  const PeriodOption* o = selectedOption();
  const QString payable = symbol_ + shownMoney(a->payable);
  QVariantMap out;
  out[QStringLiteral("planName")] = planName();
  out[QStringLiteral("periodLabel")] = o ? texts().message(qs(o->labelKey)) : QString();
  out[QStringLiteral("methodName")] = m.name.empty() ? texts().panelUnknownPayment() : qs(m.name);
  out[QStringLiteral("original")] = QString(symbol_ + shownMoney(a->original));
  out[QStringLiteral("showDiscount")] = a->discount > 0;
  out[QStringLiteral("discount")] = QString(QStringLiteral("-") + symbol_ + shownMoney(a->discount));
  out[QStringLiteral("showDeduction")] = a->deducted;
  out[QStringLiteral("deduction")] = QString(QStringLiteral("-") + symbol_ + shownMoney(a->deduction));
  out[QStringLiteral("showFee")] = a->fee > 0;
  out[QStringLiteral("fee")] = QString(QStringLiteral("+") + symbol_ + shownMoney(a->fee));
  out[QStringLiteral("free")] = a->free();
  // A free order shows a plain "0" after the symbol instead of a formatted amount.
  out[QStringLiteral("payable")] = a->free() ? QString(symbol_ + QStringLiteral("0")) : payable;
  out[QStringLiteral("payLabel")] = a->free() ? texts().panelGetPlanForFree(symbol_) : texts().panelProceedToPay(payable);
  return out;
}

// ---- The order history ----

QString orderStatusLabel(OrderStatus s) {
  // No default case, so that a compiler with switch warnings on points at a status added later.
  // The text after the switch also covers values outside the enum.
  switch (s) {
    case OrderStatus::pending: return texts().panelStatusPending();
    case OrderStatus::processing: return texts().panelStatusProcessing();
    case OrderStatus::cancelled: return texts().panelStatusCancelled();
    case OrderStatus::completed: return texts().panelStatusCompleted();
    case OrderStatus::discounted: return texts().panelStatusDiscounted();
    case OrderStatus::unknown: break;
  }
  return texts().panelStatusUnknown();
}

QString orderStatusColor(OrderStatus s) {
  switch (s) {
    case OrderStatus::pending: return QStringLiteral("#F59E0B");
    case OrderStatus::processing: return QStringLiteral("#3B82F6");
    case OrderStatus::completed: return QStringLiteral("#22C55E");
    case OrderStatus::discounted: return QStringLiteral("#A855F7");
    case OrderStatus::cancelled:
    case OrderStatus::unknown: break;
  }
  return QStringLiteral("#9CA3AF");
}

// A period without a known label is shown as the panel sent it.
QString periodLabelOf(const QString& period) {
  const std::string_view key = periodLabelKey(period.toStdString());
  return key.empty() ? period : texts().message(qs(key));
}

// Returns positions in rows, in their original order, rather than copies. An empty query matches
// each row. The haystack must already be in lower case, as setRows() makes it.
std::vector<int> matchingOrders(const std::vector<OrderRow>& rows, const QString& query) {
  std::vector<int> out;
  out.reserve(rows.size());
  // Lower-cased once by Qt (every script), then a byte search: in UTF-8 a
  // match of the bytes is a match of the characters.
  const std::string q = query.toLower().toStdString();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (q.empty() || rows[i].haystack.find(q) != std::string::npos) out.push_back(static_cast<int>(i));
  return out;
}

int OrderListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant OrderListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const OrderRow& r = *rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case TradeNoRole: return qs(r.order.tradeNo);
    case ShortTradeNoRole: return shortTradeNo(qs(r.order.tradeNo));
    case PlanNameRole: return qs(r.order.planName);
    case PeriodLabelRole: return r.periodLabel;
    // Zero and negative amounts both show as "0", in line with FreeRole, which is true for the
    // same rows.
    case AmountTextRole: return r.order.amount > 0 ? symbol_ + shownMoney(r.order.amount) : symbol_ + QStringLiteral("0");
    case FreeRole: return !(r.order.amount > 0);
    case StatusLabelRole: return r.statusLabel;
    case StatusColorRole: return orderStatusColor(r.order.status);
    case DateTextRole: {
      QDateTime at;
      // Epoch seconds win over the text form. Text is tried as ISO first, then with spaces turned
      // into "T", so "2024-01-02 03:04:05" is read as "2024-01-02T03:04:05".
      if (r.order.createdSeconds) at = QDateTime::fromSecsSinceEpoch(*r.order.createdSeconds);
      else if (!r.order.createdText.empty()) {
        QString t = qs(r.order.createdText);
        at = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!at.isValid()) at = QDateTime::fromString(t.replace(QLatin1Char(' '), QLatin1Char('T')), Qt::ISODateWithMs);
      }
      if (!at.isValid()) at = QDateTime::currentDateTime();
      return orderDateText(at.toLocalTime());
    }
    default: return {};
  }
}

QHash<int, QByteArray> OrderListModel::roleNames() const {
  return {{TradeNoRole, "tradeNo"},         {ShortTradeNoRole, "shortTradeNo"}, {PlanNameRole, "planName"},
          {PeriodLabelRole, "periodLabel"}, {AmountTextRole, "amountText"},     {FreeRole, "free"},
          {StatusLabelRole, "statusLabel"}, {StatusColorRole, "statusColor"},   {DateTextRole, "dateText"}};
}

// The model holds pointers to rows that OrderHistory owns, so it must be reset whenever those rows
// are replaced.
void OrderListModel::reset(std::vector<const OrderRow*> rows, QString symbol) {
  beginResetModel();
  rows_ = std::move(rows);
  symbol_ = std::move(symbol);
  endResetModel();
}

OrderHistory::OrderHistory(QObject* parent) : QObject(parent), s_(defaults()) {}
OrderHistory::~OrderHistory() { *alive_ = false; }

// Goes back to the first page, since the old page number may lie past the end of the shorter
// result. The early return keeps the page when the text did not change.
void OrderHistory::setQuery(const QString& q) {
  if (q == query_) return;
  query_ = q;
  page_ = 0;
  refilter();
}

// Clearing rows_ leaves the model's pointers without targets until refilter() resets it below.
// Nothing in between may read the model or return to the event loop.
void OrderHistory::setRows(std::vector<OrderSummary> orders) {
  rows_.clear();
  rows_.reserve(orders.size());
  for (auto& o : orders) {
    OrderRow r{std::move(o), {}, {}, {}};
    r.periodLabel = periodLabelOf(qs(r.order.period));
    r.statusLabel = orderStatusLabel(r.order.status);
    // The searchable fields are joined by line breaks, so a one-line query cannot match across the
    // end of one field and the start of the next. The labels are included in the language in use
    // now.
    r.haystack = (qs(r.order.tradeNo) + QLatin1Char('\n') + qs(r.order.planName) + QLatin1Char('\n') + r.periodLabel +
                  QLatin1Char('\n') + r.statusLabel)
                     .toLower()
                     .toStdString();
    rows_.push_back(std::move(r));
  }
  refilter();
}

void OrderHistory::refilter() {
  matching_ = matchingOrders(rows_, query_);
  showPage();
}

void OrderHistory::showPage() {
  std::vector<const OrderRow*> page;
  // With 10 orders a page and 23 matches, page 2 would start at 20 and hold three rows. A start
  // past the end simply gives an empty page.
  const std::size_t from = static_cast<std::size_t>(page_) * kOrdersPerPage;
  for (std::size_t i = from; i < matching_.size() && i < from + kOrdersPerPage; ++i)
    page.push_back(&rows_[static_cast<std::size_t>(matching_[i])]);
  model_.reset(std::move(page), symbol_);
  emit changed();
}

QString OrderHistory::footerText() const {
  if (!query_.isEmpty()) return texts().panelSearchResults(filteredCount(), totalCount());
  return texts().panelTotalRecordsPrefix() + QLatin1Char(' ') + QString::number(totalCount()) + QLatin1Char(' ') +
         texts().panelRecordsSuffix();
}

QString OrderHistory::emptyText() const {
  return query_.isEmpty() ? texts().panelNoOrderHistory() : texts().panelNoMatchingOrders();
}

void OrderHistory::refresh() {
  if (!loading_) fetchOrderList();
}

void OrderHistory::previousPage() {
  if (page_ <= 0) return;
  --page_;
  showPage();
}

// Pages count from zero, so the last one is pageCount() - 1; with no pages the test also stops
// here.
void OrderHistory::nextPage() {
  if (page_ >= pageCount() - 1) return;
  ++page_;
  showPage();
}

// The row is a position on the page shown, not in the full history, so the trade number is read
// through the model. The full number is copied, while the toast shows the short form.
void OrderHistory::copy(int row) {
  const QModelIndex i = model_.index(row);
  if (!i.isValid()) return;
  const QString trade = model_.data(i, OrderListModel::TradeNoRole).toString();
  if (s_.copyText) s_.copyText(trade);
  else if (qGuiApp) QGuiApplication::clipboard()->setText(trade);
  emit toast(texts().panelOrderNumCopied(shortTradeNo(trade)), QStringLiteral("success"));
}

// Loads the history again and rebuilds the rows. On an error only error_ is set, so the orders
// loaded earlier stay. refresh() is the entry that keeps two loads from overlapping.
QCoro::Task<void> OrderHistory::fetchOrderList() {
  auto alive = alive_;
  StoreServices s = s_;
  loading_ = true;
  error_.reset();
  const auto config = cachedConfig(s);
  if (config && config->currencySymbol && !config->currencySymbol->empty()) symbol_ = qs(*config->currencySymbol);
  const double divisor = orderAmountDivisor(config);
  emit changed();
  // Held in an optional so that the count can end as soon as the answer is in, before the alive_
  // test and before the rows are built.
  std::optional<Count> count(std::in_place, inFlight_);
  auto answer = co_await sendWith(s, storeCall("orderList", baseParams(s), false));
  count.reset();
  if (!*alive) co_return;
  if (!answer) {
    error_ = texts().panelNetworkErrorRetry();
  } else {
    const json::value* data = answer->if_contains("data");
    // Two levels of failure: no outer value shows the panel's own message or a fallback, and an
    // outer value without a list shows the network error text.
    auto orders = data ? ordersFrom(*data, divisor) : std::nullopt;
    if (!orders) error_ = orFallback(memberText(*answer, "msg").value_or(""), texts().panelGetOrderListFailed());
    else if (!*orders) error_ = texts().panelNetworkErrorRetry();
    else setRows(std::move(**orders));
  }
  loading_ = false;
  emit changed();
}

// ---- The store entry ----

PanelStore::PanelStore(QObject* parent) : QObject(parent) {}
PanelStore::~PanelStore() { *alive_ = false; }

PanelStore& PanelStore::instance() {
  static PanelStore* store = new PanelStore;  // lives for the process
  return *store;
}

// QML would otherwise take ownership of the singleton and delete it with the engine, while
// instance() keeps handing out the same pointer.
PanelStore* PanelStore::create(QQmlEngine*, QJSEngine*) {
  PanelStore* s = &instance();
  QQmlEngine::setObjectOwnership(s, QQmlEngine::CppOwnership);
  return s;
}

// Without storage the answer is "app"; a failed read gives an empty string, so the caller can tell
// "unknown" from a real kind.
QString PanelStore::storeKind() const {
  const StoreServices& s = defaults();
  if (!s.prefs) return QStringLiteral("app");
  auto config = readCachedAppConfig(*s.prefs);
  if (!config) return {};
  return isSspanel(*config) ? QStringLiteral("web") : QStringLiteral("app");
}

// Starts the task without waiting for it; results reach the user through toast().
void PanelStore::openWebStore() { openPanelHomepage(); }

// Asks the panel for a link to its shop page and opens it in the browser. armStoreReturn runs only
// after the browser has really opened, so a failed attempt leaves nothing armed.
QCoro::Task<void> PanelStore::openPanelHomepage() {
  auto alive = alive_;
  StoreServices s = defaults();
  json::object p = baseParams(s);
  p["redirect"] = "shop";
  auto answer = co_await sendWith(s, storeCall("homepage", std::move(p), false));
  if (!*alive) co_return;
  if (!answer) {
    emit toast(texts().panelNetworkError() + QStringLiteral(": ") + qs(answer.error().Message()), QStringLiteral("error"));
    co_return;
  }
  QString link;
  // For any other status the link stays empty, which leads to the panel's message below.
  if (envelopeStatus(*answer) == 1) link = qs(memberText(*answer, "data").value_or(""));
  if (link.isEmpty() || !QUrl(link).isValid()) {
    emit toast(orFallback(memberText(*answer, "msg").value_or(""), texts().panelLoadFailed()), QStringLiteral("error"));
    co_return;
  }
  if (!launchableLink(link)) {
    emit toast(texts().panelCannotOpenBrowser(), QStringLiteral("error"));
    co_return;
  }
  const bool opened = co_await launchWith(s, link);
  if (!*alive) co_return;
  if (!opened) {
    emit toast(texts().panelCannotOpenBrowser(), QStringLiteral("error"));
    co_return;
  }
  if (s.armStoreReturn) s.armStoreReturn();
}

// Raises the flag, announces it and has listen() consume it at once; a slot on resyncChanged that
// calls listen() gets there first, and the second call then finds the flag down.
void PanelStore::requestResync() {
  resync_ = true;
  emit resyncChanged();
  listen();
}

void PanelStore::listen() {
  if (!resync_) return;
  // Lowered before the sync starts, so one request gives one sync, and a request made while it
  // runs starts another.
  resync_ = false;
  emit resyncChanged();
  ++syncs_;
  StoreServices s = defaults();
  // The services are passed as a parameter, not captured: a parameter is moved into the
  // coroutine's frame, while captures would die with this temporary lambda at the first wait. The
  // task uses no member, so it needs no alive_ test.
  [](StoreServices s) -> QCoro::Task<void> {
    if (s.panelSync) co_await s.panelSync();
    else co_await refreshUserInfo(s);
  }(std::move(s));
}

}  // namespace tarvix::panel
