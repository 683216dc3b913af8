/*
 * Answers two settings lists from constant row tables joined with live values read from the state
 * container. A write checks that the given value fits the row, then hands the provider's notifier
 * a function that returns a changed copy of the record; it does not touch the list itself. The
 * redraw comes back through the container's listeners, which call refreshValues() to compare each
 * row with the cached shown_ and signal the rows that differ. With no container the rows still
 * appear, but their values are invalid and writes return false.
 */
#include "l10n/l10n_delegate.hpp"
#include "settings/net_settings_qml.hpp"
#include "settings/settings_qml.hpp"
#include "state/settings_notifiers.hpp"

#include <QtQml/QJSValue>

#include <array>

namespace tarvix::settings {

namespace f = foundation;

// The header forward-declares this type and keeps pointers to it, so it has to stay outside the
// unnamed namespace below.
struct FieldRow {
  const char* field;
  const char* titleKey;
  const char* subtitleKey;  // "" for one computed from the value
  const char* kind;         // switch, list, options
  const char* section;
};

namespace {

// Every network row; the Network page shows the first four, in this
// order. The two VPN rows are the dashboard's VPN sheet's ("VPN" is a
// fixed title: titleKey "").
constexpr std::array<FieldRow, 6> kNetworkRows = {{
    {"systemProxy", "systemProxy", "systemProxyDesc", "switch", "system"},
    {"bypassDomain", "bypassDomain", "bypassDomainDesc", "list", "system"},
    {"tun", "tun", "tunDesc", "switch", "options"},
    {"stack", "stackMode", "", "options", "options"},
    {"vpn", "", "vpnEnableDesc", "switch", "vpn"},
    {"vpnSystemProxy", "systemProxy", "vpnSystemProxyDesc", "switch", "vpn"},
}};
// Counts from the top of kNetworkRows, so a row inserted before the fifth entry changes what the
// page shows by default.
constexpr std::size_t kNetworkPageRows = 4;

// The Application page, in its order: each a field of AppSettingProps.
struct AppRow {
  FieldRow row;
  // Pointing at the member lets data(), write() and the listener handle every switch without a
  // branch per field.
  bool f::AppSettingProps::*member;
};
const std::array<AppRow, 7>& appRows() {
  using A = f::AppSettingProps;
  // Built on the first call and kept for the life of the program, so references to its rows stay
  // valid.
  static const std::array<AppRow, 7> rows = {{
      {{"autoLaunch", "autoLaunch", "autoLaunchDesc", "switch", ""}, &A::autoLaunch},
      {{"silentLaunch", "silentLaunch", "silentLaunchDesc", "switch", ""}, &A::silentLaunch},
      {{"autoRun", "autoRun", "autoRunDesc", "switch", ""}, &A::autoRun},
      {{"isAnimateToPage", "tabAnimation", "tabAnimationDesc", "switch", ""}, &A::isAnimateToPage},
      {{"openLogs", "logcat", "logcatDesc", "switch", ""}, &A::openLogs},
      {{"closeConnections", "autoCloseConnections", "autoCloseConnectionsDesc", "switch", ""}, &A::closeConnections},
      {{"onlyStatisticsProxy", "onlyStatisticsProxy", "onlyStatisticsProxyDesc", "switch", ""},
       &A::onlyStatisticsProxy},
  }};
  return rows;
}

QString message(const char* key) { return l10n::appL10n().message(QString::fromLatin1(key)); }

// Covers the roles that depend on the table alone. ValueRole ends in the default branch, so each
// model has to answer it before calling here.
QVariant rowRole(const FieldRow& r, int role) {
  switch (role) {
    case FieldRowsModel::FieldRole: return QString::fromLatin1(r.field);
    case FieldRowsModel::TitleRole: return *r.titleKey ? message(r.titleKey) : QStringLiteral("VPN");
    case FieldRowsModel::KindRole: return QString::fromLatin1(r.kind);
    case FieldRowsModel::SectionRole: return QString::fromLatin1(r.section);
    case FieldRowsModel::SubtitleRole:
      if (*r.subtitleKey) return message(r.subtitleKey);
      return {};
    default: return {};
  }
}

// A switch's value: a bool, nothing else (an undefined answer is none).
std::optional<bool> boolOf(const QVariant& v) {
  // The type must match exactly: a QVariant holding 1 or "true" would convert with toBool(), but
  // is refused here.
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

}  // namespace

// ---- FieldRowsModel ----

QHash<int, QByteArray> FieldRowsModel::roleNames() const {
  return {{FieldRole, "field"}, {TitleRole, "title"},     {SubtitleRole, "subtitle"},
          {KindRole, "kind"},   {ValueRole, "value"},     {SectionRole, "section"}};
}

// Goes through the virtual data(), so one search serves both models. If a field is listed twice,
// the first row wins.
int FieldRowsModel::rowOf(const QString& field) const {
  for (int i = 0; i < rowCount(); ++i)
    if (data(index(i), FieldRole).toString() == field) return i;
  return -1;
}

void FieldRowsModel::refreshValues() {
  const int n = rowCount();
  // Entries added here are invalid variants, so after shown_ has been cleared each row with a
  // valid value counts as changed.
  shown_.resize(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    QVariant now = data(index(i), ValueRole);
    if (now == shown_[std::size_t(i)]) continue;
    // Stored before the signal, so a handler that triggers another refresh finds this row up to
    // date.
    shown_[std::size_t(i)] = now;
    // The subtitle goes along because the stack row shows its value there.
    emit dataChanged(index(i), index(i), {ValueRole, SubtitleRole});
  }
}

// ---- NetworkSettingsModel ----

NetworkSettingsModel::NetworkSettingsModel(QObject* parent) : FieldRowsModel(parent) {
  // May be null; attach() then fills the rows but subscribes to nothing.
  c_ = SettingsHub::instance().container;
  attach();
}

NetworkSettingsModel::NetworkSettingsModel(state::Container& c, QObject* parent) : FieldRowsModel(parent) {
  c_ = &c;
  attach();
}

QStringList NetworkSettingsModel::fields() const {
  QStringList out;
  for (const FieldRow* r : rows_) out.push_back(QString::fromLatin1(r->field));
  return out;
}

// Rows follow the order of the given names, and a name given twice yields two rows.
void NetworkSettingsModel::setFields(const QStringList& names) {
  std::vector<const FieldRow*> next;
  for (const QString& name : names)
    for (const FieldRow& r : kNetworkRows)
      if (name == QLatin1String(r.field)) next.push_back(&r);
  // Both lists point into the one constant table, so comparing pointers is enough to tell that
  // nothing changed.
  if (next == rows_) return;
  beginResetModel();
  rows_ = std::move(next);
  // The cache is indexed by row position, so values kept from the old rows would be compared with
  // the wrong fields.
  shown_.clear();
  endResetModel();
  refreshValues();
  emit fieldsChanged();
}

void NetworkSettingsModel::attach() {
  // Runs during construction, before a view can be connected, so no reset signals are needed.
  for (std::size_t i = 0; i < kNetworkPageRows; ++i) rows_.push_back(&kNetworkRows[i]);
  if (!c_) return;
  // Fills the cache before the listeners exist, so their first call reports real changes only.
  refreshValues();
  // Each row follows its own field only.
  subs_.push_back(c_->listen(state::networkSettingProvider.select([](const f::NetworkProps& n) {
                               // Selecting the pair leaves the record's other fields out of the
                               // comparison. The refresh then finds which of the two rows differs.
                               return std::make_pair(n.systemProxy, n.bypassDomain);
                             }),
                             state::Listener<std::pair<bool, std::vector<std::string>>>(
                                 [this](const auto&, const auto&) { refreshValues(); })));
  subs_.push_back(c_->listen(
      state::vpnSettingProvider.select([](const f::VpnProps& v) { return std::make_pair(v.enable, v.systemProxy); }),
      state::Listener<std::pair<bool, bool>>([this](const auto&, const auto&) { refreshValues(); })));
  // The TUN switch and the stack live inside the core configuration record, not in the network
  // settings.
  subs_.push_back(c_->listen(
      state::patchVortaConfigProvider.select([](const f::VortaConfig& v) { return std::make_pair(v.tun.enable, v.tun.stack); }),
      state::Listener<std::pair<bool, f::TunStack>>([this](const auto&, const auto&) { refreshValues(); })));
}

int NetworkSettingsModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant NetworkSettingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const FieldRow& r = *rows_[std::size_t(index.row())];
  // A string_view makes the comparisons below compare the text; two const char* would compare
  // addresses.
  const std::string_view field = r.field;
  // The field names are tested one by one and the last case, the stack, has no test of its own. A
  // new row in kNetworkRows therefore needs a branch here and in write(), or it would be treated
  // as the stack.
  const auto value = [&]() -> QVariant {
    if (!c_) return {};
    if (field == "systemProxy") return c_->read(state::networkSettingProvider).systemProxy;
    if (field == "vpn") return c_->read(state::vpnSettingProvider).enable;
    if (field == "vpnSystemProxy") return c_->read(state::vpnSettingProvider).systemProxy;
    if (field == "bypassDomain") {
      QStringList out;
      for (const auto& d : c_->read(state::networkSettingProvider).bypassDomain) out.push_back(QString::fromStdString(d));
      return out;
    }
    const auto tun = c_->read(state::patchVortaConfigProvider).tun;
    if (field == "tun") return tun.enable;
    const auto name = f::enumName(tun.stack);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
  };
  if (role == ValueRole) return value();
  // The table leaves this subtitle key empty, so the name of the current stack is shown instead.
  if (role == SubtitleRole && field == "stack") return value();
  return rowRole(r, role);
}

// write() looks the chosen text up with enumFromName, so each entry has to be spelled as a
// TunStack name to be storable.
QStringList NetworkSettingsModel::stacks() const { return {"gvisor", "system", "mixed"}; }

bool NetworkSettingsModel::write(int row, const QVariant& given) {
  // A list from QML arrives as a script value.
  const QVariant value = given.userType() == qMetaTypeId<QJSValue>() ? given.value<QJSValue>().toVariant() : given;
  // An undefined script value becomes an invalid variant and a script null becomes a null one;
  // both stop here, before a branch could read them as false or as empty text.
  if (!c_ || row < 0 || row >= rowCount() || !value.isValid() || value.isNull()) return false;
  const std::string_view field = rows_[std::size_t(row)]->field;
  if (field == "vpn" || field == "vpnSystemProxy") {
    auto on = boolOf(value);
    if (!on) return false;
    // Both members are plain bools of the same record, so one update function serves the two rows.
    const auto member = field == "vpn" ? &f::VpnProps::enable : &f::VpnProps::systemProxy;
    c_->notifier(state::vpnSettingProvider).updateState([on, member](const f::VpnProps& v) { return v.with(member, *on); });
    return true;
  }
  if (field == "systemProxy" || field == "tun") {
    auto on = boolOf(value);
    if (!on) return false;
    if (field == "systemProxy")
      c_->notifier(state::networkSettingProvider).updateState([on](const f::NetworkProps& n) {
        return n.with(&f::NetworkProps::systemProxy, *on);
      });
    else
      c_->notifier(state::patchVortaConfigProvider).updateState([on](const f::VortaConfig& v) {
        // The switch sits two levels down: the inner with() copies the TUN record, the outer one
        // puts that copy into the configuration, and the other TUN fields keep their values.
        return v.with(&f::VortaConfig::tun, v.tun.with(&f::Tun::enable, *on));
      });
    return true;
  }
  if (field == "bypassDomain") {
    // Without this test a single text would pass, because toStringList() turns a string into a
    // list of one.
    if (value.typeId() != QMetaType::QStringList && value.typeId() != QMetaType::QVariantList) return false;
    // As returned, in its order; an empty list stays empty.
    std::vector<std::string> list;
    for (const auto& d : value.toStringList()) list.push_back(d.toStdString());
    // The list is captured by reference, so this relies on the function being run before
    // updateState() returns.
    c_->notifier(state::networkSettingProvider).updateState([&list](const f::NetworkProps& n) {
      return n.with(&f::NetworkProps::bypassDomain, list);
    });
    return true;
  }
  // Only the stack row gets this far. A text that names no stack returns false and leaves the
  // state as it was.
  auto stack = f::enumFromName<f::TunStack>(value.toString().toStdString());
  if (!stack) return false;
  c_->notifier(state::patchVortaConfigProvider).updateState([stack](const f::VortaConfig& v) {
    return v.with(&f::VortaConfig::tun, v.tun.with(&f::Tun::stack, *stack));
  });
  return true;
}

// ---- AppSettingsModel ----

AppSettingsModel::AppSettingsModel(QObject* parent) : FieldRowsModel(parent) {
  c_ = SettingsHub::instance().container;
  attach();
}

AppSettingsModel::AppSettingsModel(state::Container& c, QObject* parent) : FieldRowsModel(parent) {
  c_ = &c;
  attach();
}

void AppSettingsModel::attach() {
  if (!c_) return;
  refreshValues();
  subs_.push_back(c_->listen(state::appSettingProvider.select([](const f::AppSettingProps& a) {
                               std::array<bool, 7> v{};
                               // Copies the seven switches in row order, so a change elsewhere in
                               // the record does not alter the selected value. The array's size
                               // has to grow with appRows(), or the added switches would not wake
                               // the listener.
                               for (std::size_t i = 0; i < v.size(); ++i) v[i] = a.*(appRows()[i].member);
                               return v;
                             }),
                             state::Listener<std::array<bool, 7>>([this](const auto&, const auto&) { refreshValues(); })));
}

int AppSettingsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(appRows().size());
}

QVariant AppSettingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const AppRow& r = appRows()[std::size_t(index.row())];
  // Without a container the value is invalid rather than false, so a switch that is off can be
  // told from one that is unknown.
  if (role == ValueRole) return c_ ? QVariant(c_->read(state::appSettingProvider).*(r.member)) : QVariant();
  return rowRole(r.row, role);
}

bool AppSettingsModel::write(int row, const QVariant& value) {
  if (!c_ || row < 0 || row >= rowCount()) return false;
  auto on = boolOf(value);
  if (!on) return false;
  // Taken by value into the function below, together with the new state, so nothing there refers
  // back to this call.
  const auto member = appRows()[std::size_t(row)].member;
  c_->notifier(state::appSettingProvider).updateState([member, on](const f::AppSettingProps& a) {
    return a.with(member, *on);
  });
  return true;
}

}  // namespace tarvix::settings
