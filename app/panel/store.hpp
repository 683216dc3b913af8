// The panel's store: the plans page (`PlanStore`), the purchase of one plan
// with its coupon, payment methods, order and order sheet (`PlanPurchase`),
// the order history (`OrderHistory`), and the store entry with its
// re-sync (`PanelStore`). Each page object lives as long as its page; work
// that ends after the page closed changes nothing. Messages leave as
// toast(message, type).
#pragma once

#include "common/result.hpp"
#include "core/http_service.hpp"
#include "panel/store_text.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;
#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {
class PreferencesStore;
class SecretStore;
class Scheduler;
}  // namespace tarvix::state

namespace tarvix::panel {

class ApiHelper;
struct PanelCall;

// "saveOrder" is asked again while it answers -1, at most this often.
inline constexpr int kSaveOrderRepeats = 10;
inline constexpr std::chrono::milliseconds kSaveOrderPause{300};
inline constexpr std::chrono::milliseconds kDoneDelay{1500};

struct StoreServices {
  state::PreferencesStore* prefs = nullptr;
  state::SecretStore* secrets = nullptr;
  // None: a Qt timer scheduler of the store's own.
  state::Scheduler* scheduler = nullptr;
  ApiHelper* api = nullptr;           // none: ApiHelper::instance()
  core::HttpClient* client = nullptr;  // none: the app's default client
  // None: foundation::launchExternal.
  std::function<QFuture<bool>(const QString&)> launch;
  // None: the system clipboard.
  std::function<void(const QString&)> copyText;
  // The store opened in the browser: the account is synced when the user
  // comes back (the panel sync's store-return watcher; none: nothing).
  std::function<void()> armStoreReturn;
  // One silent panel sync, run by the re-sync flag's listener (the panel
  // sync; none: the user info refreshed alone).
  std::function<QCoro::Task<void>()> panelSync;
};
// What every store object made by QML starts with (set at start-up).
void setStoreServices(StoreServices services);
StoreServices& storeServices();

// A payment or store link may reach the launcher: http or https with a host.
bool launchableLink(const QString& link);
// Refreshes the cached user info with "sync" (10 s); silent.
QCoro::Task<void> refreshUserInfo(StoreServices s);

// ---- The plans page ----

class PlanListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PlanStore")

 public:
  enum Role { PlanRole = Qt::UserRole + 1, NameRole, LinesRole, CurrentRole, KeyRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<boost::json::object> plans, const QString& currentName);
  const std::vector<boost::json::object>& plans() const { return plans_; }
  Q_INVOKABLE QVariantMap plan(int row) const;

 private:
  std::vector<boost::json::object> plans_;
  std::vector<QStringList> lines_;
  QString current_;
};

class PlanStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString currentPlanName READ currentPlanName NOTIFY changed)
  Q_PROPERTY(PlanListModel* plans READ plans CONSTANT)

 public:
  explicit PlanStore(QObject* parent = nullptr);
  ~PlanStore() override;
  void setServices(StoreServices s) { s_ = std::move(s); }
  bool loading() const { return loading_; }
  QString currentPlanName() const { return current_; }
  PlanListModel* plans() { return &model_; }
  Q_INVOKABLE void refresh() { fetchShopPlans(); }
  QCoro::Task<void> fetchShopPlans();

 signals:
  void changed();

 private:
  StoreServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  PlanListModel model_;
  bool loading_ = true;
  QString current_;
};

// ---- The purchase ----

class PeriodListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PlanPurchase")

 public:
  enum Role { KeyRole = Qt::UserRole + 1, LabelRole, PriceRole, PriceTextRole, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<PeriodOption> options, QString symbol);
  void select(const QString& key);
  void setSymbol(QString symbol);
  const std::vector<PeriodOption>& options() const { return options_; }

 private:
  std::vector<PeriodOption> options_;
  QString selected_, symbol_;
};

class PaymentMethodListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PlanPurchase")

 public:
  enum Role { IdRole = Qt::UserRole + 1, NameRole, FeeTextRole, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // The fee texts use the symbol known when the list arrives.
  void reset(std::vector<PaymentMethod> methods, const QString& symbol);
  void select(int row);
  const std::vector<PaymentMethod>& methods() const { return methods_; }

 private:
  std::vector<PaymentMethod> methods_;
  std::vector<QString> feeTexts_;
  int selected_ = -1;
};

class PlanPurchase : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantMap plan READ plan WRITE setPlan NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(PeriodListModel* periods READ periods CONSTANT)
  Q_PROPERTY(PaymentMethodListModel* methods READ methods CONSTANT)
  Q_PROPERTY(QString selectedPeriod READ selectedPeriod NOTIFY changed)
  Q_PROPERTY(QString currencySymbol READ currencySymbol NOTIFY changed)
  Q_PROPERTY(QString currentPlanName READ currentPlanName NOTIFY changed)
  Q_PROPERTY(QString couponInput READ couponInput WRITE setCouponInput NOTIFY changed)
  Q_PROPERTY(bool hasDiscount READ hasDiscount NOTIFY changed)
  Q_PROPERTY(QString discountText READ discountText NOTIFY changed)
  Q_PROPERTY(bool checkingCoupon READ checkingCoupon NOTIFY changed)
  Q_PROPERTY(bool loadingMethods READ loadingMethods NOTIFY changed)
  Q_PROPERTY(int selectedMethod READ selectedMethod NOTIFY changed)
  Q_PROPERTY(bool placingOrder READ placingOrder NOTIFY changed)
  Q_PROPERTY(QString tradeNo READ tradeNo NOTIFY changed)
  Q_PROPERTY(bool sheetShown READ sheetShown NOTIFY changed)
  Q_PROPERTY(bool checkingOut READ checkingOut NOTIFY changed)
  Q_PROPERTY(bool checkingPayment READ checkingPayment NOTIFY changed)
  // The sheet's figures ({} while there is no order detail).
  Q_PROPERTY(QVariantMap sheet READ sheet NOTIFY changed)

 public:
  explicit PlanPurchase(QObject* parent = nullptr);
  ~PlanPurchase() override;
  void setServices(StoreServices s) { s_ = std::move(s); }

  QVariantMap plan() const;
  void setPlan(const QVariantMap& plan);
  void setPlanJson(boost::json::object plan);
  QString planName() const;
  PeriodListModel* periods() { return &periods_; }
  PaymentMethodListModel* methods() { return &methods_; }
  QString selectedPeriod() const { return selectedKey_; }
  QString currencySymbol() const { return symbol_; }
  QString currentPlanName() const { return current_; }
  QString couponInput() const { return coupon_; }
  void setCouponInput(const QString& text);
  bool hasDiscount() const { return discount_.has_value(); }
  std::optional<double> discount() const { return discount_; }
  QString discountText() const;
  bool checkingCoupon() const { return checkingCoupon_; }
  bool loadingMethods() const { return loadingMethods_; }
  int selectedMethod() const { return method_; }
  bool placingOrder() const { return placing_; }
  QString tradeNo() const { return tradeNo_.value_or(QString()); }
  bool sheetShown() const { return sheetShown_ && selectedOption() && method_ >= 0 && detail_; }
  bool checkingOut() const { return checkingOut_; }
  bool checkingPayment() const { return checkingPayment_; }
  QVariantMap sheet() const;
  const PeriodOption* selectedOption() const;

  // Opening the page: periods, methods, currency symbol, current plan.
  Q_INVOKABLE void start();
  Q_INVOKABLE void selectPeriod(const QString& key);
  // "Apply": an empty coupon is refused here.
  Q_INVOKABLE void applyCoupon();
  Q_INVOKABLE void clearCoupon();
  // A method row's Pay: that method is selected; then the question to ask
  // ("" for none) and, after it, placeOrder.
  Q_INVOKABLE void choosePayment(int row);
  Q_INVOKABLE QString purchaseQuestion() const;
  Q_INVOKABLE void placeOrder() { placeOrderTask(); }
  Q_INVOKABLE void checkout() { checkoutOrder(); }
  Q_INVOKABLE void checkTrade() { checkTradeStatus(); }
  Q_INVOKABLE void payLater();

  void loadPlanPeriods();
  QCoro::Task<void> fetchPaymentMethods();
  QCoro::Task<void> checkCoupon();
  QCoro::Task<void> placeOrderTask();
  QCoro::Task<void> checkoutOrder();
  QCoro::Task<void> checkTradeStatus();
  int requestsInFlight() const { return *inFlight_; }
  // Outlives the page: tests wait on it after closing one.
  std::shared_ptr<int> inFlightCounter() const { return inFlight_; }

 signals:
  void changed();
  void toast(const QString& message, const QString& type);
  // The purchase is done: the app goes back to its first screen.
  void finished();

 private:
  QCoro::Task<krav::Result<boost::json::object>> send(PanelCall call);
  QCoro::Task<void> done(QString message);
  boost::json::object params() const;
  state::Scheduler& scheduler();
  void error(const QString& m) { emit toast(m, QStringLiteral("error")); }

  StoreServices s_;
  std::shared_ptr<state::Scheduler> ownScheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
  boost::json::object plan_;
  PeriodListModel periods_;
  PaymentMethodListModel methods_;
  QString selectedKey_;
  QString symbol_ = QStringLiteral("¥");
  QString current_;
  QString coupon_;
  std::optional<double> discount_;
  bool checkingCoupon_ = false, loadingMethods_ = true, placing_ = false;
  int method_ = -1;
  std::optional<QString> tradeNo_;
  std::optional<boost::json::object> detail_;
  bool sheetShown_ = false, checkingOut_ = false, checkingPayment_ = false;
};

// ---- The order history ----

struct OrderRow {
  OrderSummary order;
  QString periodLabel, statusLabel;
  // Lower-cased trade number, plan name and both labels (UTF-8), for the
  // search.
  std::string haystack;
};
// The rows matching the lower-cased query, in the panel's order.
std::vector<int> matchingOrders(const std::vector<OrderRow>& rows, const QString& query);
QString orderStatusLabel(OrderStatus s);
QString orderStatusColor(OrderStatus s);
QString periodLabelOf(const QString& period);

class OrderListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by OrderHistory")

 public:
  enum Role {
    TradeNoRole = Qt::UserRole + 1, ShortTradeNoRole, PlanNameRole, PeriodLabelRole, AmountTextRole, FreeRole,
    StatusLabelRole, StatusColorRole, DateTextRole
  };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<const OrderRow*> rows, QString symbol);

 private:
  std::vector<const OrderRow*> rows_;
  QString symbol_;
};

class OrderHistory : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  Q_PROPERTY(int pageIndex READ pageIndex NOTIFY changed)
  Q_PROPERTY(int pageCount READ pageCount NOTIFY changed)
  Q_PROPERTY(int filteredCount READ filteredCount NOTIFY changed)
  Q_PROPERTY(int totalCount READ totalCount NOTIFY changed)
  Q_PROPERTY(QString currencySymbol READ currencySymbol NOTIFY changed)
  Q_PROPERTY(QString footerText READ footerText NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(OrderListModel* orders READ orders CONSTANT)

 public:
  explicit OrderHistory(QObject* parent = nullptr);
  ~OrderHistory() override;
  void setServices(StoreServices s) { s_ = std::move(s); }
  bool loading() const { return loading_; }
  QString error() const { return error_.value_or(QString()); }
  QString query() const { return query_; }
  void setQuery(const QString& q);
  int pageIndex() const { return page_; }
  int pageCount() const { return orderPageCount(matching_.size()); }
  int filteredCount() const { return static_cast<int>(matching_.size()); }
  int totalCount() const { return static_cast<int>(rows_.size()); }
  QString currencySymbol() const { return symbol_; }
  QString footerText() const;
  QString emptyText() const;
  OrderListModel* orders() { return &model_; }

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void previousPage();
  Q_INVOKABLE void nextPage();
  // The full trade number on the clipboard and a toast naming the short one.
  Q_INVOKABLE void copy(int row);
  QCoro::Task<void> fetchOrderList();
  void setRows(std::vector<OrderSummary> orders);
  std::shared_ptr<int> inFlightCounter() const { return inFlight_; }

 signals:
  void changed();
  void toast(const QString& message, const QString& type);

 private:
  void refilter();
  void showPage();

  StoreServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
  OrderListModel model_;
  std::vector<OrderRow> rows_;
  std::vector<int> matching_;
  bool loading_ = false;
  std::optional<QString> error_;
  QString query_;
  int page_ = 0;
  QString symbol_ = QStringLiteral("¥");
};

// ---- The store entry ----

class PanelStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool resyncRequested READ resyncRequested NOTIFY resyncChanged)
  Q_PROPERTY(int syncsRun READ syncsRun NOTIFY resyncChanged)

 public:
  explicit PanelStore(QObject* parent = nullptr);
  ~PanelStore() override;
  static PanelStore& instance();
  static PanelStore* create(QQmlEngine*, QJSEngine*);

  // "web" (sspanel: the browser), "app" (the plans page) or "" (the cached
  // configuration does not read: nothing opens).
  Q_INVOKABLE QString storeKind() const;
  // The panel's store page in the browser; toasts as the page's.
  Q_INVOKABLE void openWebStore();
  QCoro::Task<void> openPanelHomepage();
  // The re-sync flag: its listener clears it and runs one panel sync.
  Q_INVOKABLE void requestResync();
  bool resyncRequested() const { return resync_; }
  int syncsRun() const { return syncs_; }

 signals:
  void resyncChanged();
  void toast(const QString& message, const QString& type);

 private:
  void listen();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool resync_ = false;
  int syncs_ = 0;
};

}  // namespace tarvix::panel
