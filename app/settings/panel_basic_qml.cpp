/*
 * Presents one short list made of two sources: row 0 is the TUN switch, answered here from the
 * container, and the other rows are passed on to an owned GeneralSettingsModel. generalRow()
 * translates a row number by field name, and reading, writing and checking all go through it.
 * Changes travel back the same way, as the inner model's dataChanged is repeated with this list's
 * row numbers.
 */
#include "settings/panel_basic_qml.hpp"

#include "l10n/l10n_delegate.hpp"
#include "profiles/settings_actions.hpp"
#include "settings/settings_qml.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::settings {

namespace f = foundation;

namespace {
// Their fields on the Basic configuration page, after TUN.
constexpr const char* kFields[] = {"testUrl", "mixedPort", "ipv6", "allowLan", "unifiedDelay", "tcpConcurrent"};
// One TUN row plus six fields, so rows run from 0 to 6.
constexpr int kRows = 1 + int(std::size(kFields));
}  // namespace

PanelBasicSettingsModel::PanelBasicSettingsModel(QObject* parent) : QAbstractListModel(parent) {
  c_ = SettingsHub::instance().container;
  attach();
}

PanelBasicSettingsModel::PanelBasicSettingsModel(state::Container& c, QObject* parent)
    : QAbstractListModel(parent), c_(&c) {
  attach();
}

void PanelBasicSettingsModel::attach() {
  // Created even without a container, because generalRow() and data() use it unconditionally.
  general_ = c_ ? std::make_unique<GeneralSettingsModel>(*c_) : std::make_unique<GeneralSettingsModel>();
  connect(general_.get(), &QAbstractItemModel::dataChanged, this, [this] {
    // The inner model numbers its rows differently, so all six are reported instead of translating
    // the changed range.
    emit dataChanged(index(1), index(kRows - 1), {ValueRole, SubtitleRole});
  });
  if (!c_) return;
  subs_.push_back(c_->listen(state::patchVortaConfigProvider.select([](const f::VortaConfig& v) { return v.tun.enable; }),
                             state::Listener<bool>([this](const auto&, const auto&) {
                               emit dataChanged(index(0), index(0), {ValueRole});
                             })));
}

// Row 3, for example, looks for kFields[2], "ipv6". The search by name keeps this list right when
// the general page reorders its rows; a field it lacks gives -1.
int PanelBasicSettingsModel::generalRow(int row) const {
  if (row <= 0 || row >= kRows) return -1;
  for (int g = 0; g < general_->rowCount(); ++g)
    if (general_->data(general_->index(g), GeneralSettingsModel::FieldRole).toString() ==
        QLatin1String(kFields[row - 1]))
      return g;
  return -1;
}

int PanelBasicSettingsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kRows; }

QVariant PanelBasicSettingsModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  if (index.row() == 0) {
    auto& t = l10n::appL10n();
    switch (role) {
      case FieldRole: return QStringLiteral("tun");
      case Qt::DisplayRole:
      case TitleRole: return t.message(QStringLiteral("tun"));
      case SubtitleRole: return t.message(QStringLiteral("tunDesc"));
      case KindRole: return QStringLiteral("switch");
      // Falls back to false, not to an invalid value, when there is no container.
      case ValueRole: return c_ ? profiles::settingSwitchState(*c_, profiles::SettingSwitch::tun) : false;
    }
    return {};
  }
  const int g = generalRow(index.row());
  if (g < 0) return {};
  // Indexed by role minus Qt::UserRole, so the order has to match this class's Role enum.
  // FieldRole is UserRole + 1 and takes entry 1; entry 0 is a filler the range test below never
  // reaches.
  static constexpr int roles[] = {0, GeneralSettingsModel::FieldRole, GeneralSettingsModel::TitleRole,
                                  GeneralSettingsModel::SubtitleRole, GeneralSettingsModel::KindRole,
                                  GeneralSettingsModel::ValueRole};
  const int r = role == Qt::DisplayRole ? GeneralSettingsModel::TitleRole
                : role > Qt::UserRole && role <= ValueRole ? roles[role - Qt::UserRole]
                                                            : -1;
  return r < 0 ? QVariant() : general_->data(general_->index(g), r);
}

QHash<int, QByteArray> PanelBasicSettingsModel::roleNames() const {
  return {{FieldRole, "field"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}, {KindRole, "kind"}, {ValueRole, "value"}};
}

bool PanelBasicSettingsModel::write(int row, const QVariant& value) {
  if (!c_) return false;
  if (row == 0) {
    // Checked by exact type, so numbers and texts are refused instead of being converted.
    if (value.typeId() != QMetaType::Bool) return false;
    profiles::setSettingSwitch(*c_, profiles::SettingSwitch::tun, value.toBool());
    return true;
  }
  const int g = generalRow(row);
  // A row outside the list gives -1 and is refused; otherwise the general model decides whether
  // the value fits.
  return g >= 0 && general_->write(g, value);
}

QString PanelBasicSettingsModel::check(int row, const QString& text) const {
  const int g = generalRow(row);
  // The TUN row takes no text, so it gets an empty answer, as does a row outside the list.
  return g < 0 ? QString() : general_->check(g, text);
}

}  // namespace tarvix::settings
