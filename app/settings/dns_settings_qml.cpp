/*
 * Presents the DNS settings as a flat list model driven by one static row table. Reads and writes
 * find the setting by the row's field name, through helpers that return a pointer into a copy of
 * the DNS block. An edit changes such a copy and stores it in the container, and the listeners set
 * up in attach() then tell the view which rows to redraw. The override switch is the exception: it
 * has a provider of its own and must stay the first row.
 */
#include "settings/dns_settings_qml.hpp"

#include "l10n/l10n_delegate.hpp"
#include "settings/settings_qml.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::settings {

namespace f = foundation;
using Strings = std::vector<std::string>;
using Policy = f::OrderedMap<std::string, std::string>;

// The defaults are whatever a freshly made Dns holds, so they are changed in that type and not
// here.
f::Dns defaultDnsSettings() { return f::Dns{}; }

// Order matters: the row number is what the view passes to write() and check(), and the listeners
// treat row 0 as the override switch. A new row also needs its field name in one of the helpers or
// branches below, otherwise it shows no value and write() refuses it.
const std::vector<DnsRow>& dnsRows() {
  using K = DnsRowKind;
  // The columns are field, title key, fixed title, subtitle key, section and kind. A row without a
  // title key shows its fixed title, as "ipv6" shows "IPv6"; the subtitle "=value" repeats the
  // current value.
  static const std::vector<DnsRow> rows = {
      {"override", "overrideDns", "", "overrideDnsDesc", "", K::toggle},
      {"enable", "status", "", "statusDesc", "options", K::toggle},
      {"listen", "listen", "", "=value", "options", K::text},
      {"useHosts", "useHosts", "", "", "options", K::toggle},
      {"useSystemHosts", "useSystemHosts", "", "", "options", K::toggle},
      {"ipv6", "", "IPv6", "", "options", K::toggle},
      {"respectRules", "respectRules", "", "respectRulesDesc", "options", K::toggle},
      {"preferH3", "", "PreferH3", "preferH3Desc", "options", K::toggle},
      {"enhancedMode", "dnsMode", "", "=value", "options", K::options},
      {"fakeIpRange", "fakeipRange", "", "=value", "options", K::text},
      {"fakeIpFilter", "fakeipFilter", "", "", "options", K::list},
      {"defaultNameserver", "defaultNameserver", "", "defaultNameserverDesc", "options", K::list},
      {"nameserverPolicy", "nameserverPolicy", "", "nameserverPolicyDesc", "options", K::map},
      {"nameserver", "nameserver", "", "nameserverDesc", "options", K::list},
      {"fallback", "fallback", "", "fallbackDesc", "options", K::list},
      {"proxyServerNameserver", "proxyNameserver", "", "proxyNameserverDesc", "options", K::list},
      {"geoip", "", "Geoip", "", "fallbackFilter", K::toggle},
      {"geoipCode", "geoipCode", "", "=value", "fallbackFilter", K::text},
      {"geosite", "", "Geosite", "", "fallbackFilter", K::list},
      {"ipcidr", "ipcidr", "", "", "fallbackFilter", K::list},
      {"domain", "domain", "", "", "fallbackFilter", K::list},
  };
  return rows;
}

namespace {

QString toQ(const std::string& s) { return QString::fromStdString(s); }

QStringList qlist(const Strings& v) {
  QStringList out;
  for (const auto& s : v) out << toQ(s);
  return out;
}

// The fields of the rows that hold a bool, a text or a list; the mode and
// the policy map are handled on their own.
bool* boolField(f::Dns& d, const std::string& name) {
  // The pointer leads into the caller's own d and is valid only as long as that object. Null means
  // the row is of another type, so callers try the helpers in turn.
  if (name == "enable") return &d.enable;
  if (name == "useHosts") return &d.useHosts;
  if (name == "useSystemHosts") return &d.useSystemHosts;
  if (name == "ipv6") return &d.ipv6;
  if (name == "respectRules") return &d.respectRules;
  if (name == "preferH3") return &d.preferH3;
  if (name == "geoip") return &d.fallbackFilter.geoip;
  return nullptr;
}
std::string* textField(f::Dns& d, const std::string& name) {
  if (name == "listen") return &d.listen;
  if (name == "fakeIpRange") return &d.fakeIpRange;
  if (name == "geoipCode") return &d.fallbackFilter.geoipCode;
  return nullptr;
}
Strings* listField(f::Dns& d, const std::string& name) {
  if (name == "fakeIpFilter") return &d.fakeIpFilter;
  if (name == "defaultNameserver") return &d.defaultNameserver;
  if (name == "nameserver") return &d.nameserver;
  if (name == "fallback") return &d.fallback;
  if (name == "proxyServerNameserver") return &d.proxyServerNameserver;
  if (name == "geosite") return &d.fallbackFilter.geosite;
  if (name == "ipcidr") return &d.fallbackFilter.ipcidr;
  if (name == "domain") return &d.fallbackFilter.domain;
  return nullptr;
}

QString title(const DnsRow& r) {
  if (r.titleKey.empty()) return toQ(r.fixedTitle);
  return l10n::appL10n().message(toQ(r.titleKey));
}

}  // namespace

DnsSettingsModel::DnsSettingsModel(QObject* parent) : QAbstractListModel(parent) {
  // With no container the model still lists its rows and titles, but the values are empty and
  // write() returns false.
  c_ = SettingsHub::instance().container;
  attach();
}

DnsSettingsModel::DnsSettingsModel(state::Container& c, QObject* parent) : QAbstractListModel(parent), c_(&c) {
  attach();
}

DnsSettingsModel::~DnsSettingsModel() { *alive_ = false; }

void DnsSettingsModel::attach() {
  if (!c_) return;
  // Only the rows whose value changed are redrawn.
  subs_.push_back(c_->listen(state::patchVortaConfigProvider, state::Listener<f::VortaConfig>(
      [this](const std::optional<f::VortaConfig>& before, const f::VortaConfig& after) {
        // The listener hears every change of the whole configuration; this leaves early when the
        // DNS block is the same.
        if (before && f::deepEqual(before->dns, after.dns)) return;
        // Starts at 1 because row 0 belongs to the other provider.
        for (int i = 1; i < rowCount(); ++i) {
          const QVariant now = data(index(i), ValueRole);
          // shown_ keeps the value last announced for each of these rows. If only "listen"
          // changed, the other rows compare equal and no signal is sent for them.
          if (std::size_t(i) < shown_.size() && shown_[std::size_t(i)] == now) continue;
          if (std::size_t(i) < shown_.size()) shown_[std::size_t(i)] = now;
          // The subtitle goes along because "=value" rows display the value there.
          emit dataChanged(index(i), index(i), {ValueRole, SubtitleRole});
        }
      })));
  // Only the value role is sent, as this row's subtitle is a fixed description.
  subs_.push_back(c_->listen(state::overrideDnsProvider, state::Listener<bool>([this](const auto&, const bool&) {
                               emit dataChanged(index(0), index(0), {ValueRole});
                             })));
  // Gives shown_ one entry per row to compare with, so that the first edit does not redraw them
  // all.
  for (int i = 0; i < rowCount(); ++i) shown_.push_back(data(index(i), ValueRole));
}

int DnsSettingsModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : int(dnsRows().size());
}

QVariant DnsSettingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const DnsRow& r = dnsRows()[std::size_t(index.row())];
  // A lambda, so the container is read only for the roles that need the value and not for titles
  // or sections.
  const auto value = [&]() -> QVariant {
    if (!c_) return {};
    if (r.field == "override") return c_->read(state::overrideDnsProvider);
    // A copy, because the helpers take a non-const Dns; nothing done to it reaches the container.
    f::Dns d = c_->read(state::patchVortaConfigProvider).dns;
    if (auto* b = boolField(d, r.field)) return *b;
    if (auto* t = textField(d, r.field)) return toQ(*t);
    if (auto* l = listField(d, r.field)) return qlist(*l);
    if (r.field == "enhancedMode") return toQ(std::string(f::enumName(d.enhancedMode)));
    // The map becomes a list of pairs, which keeps its order: "a" to "x" and "b" to "y" gives
    // [["a","x"],["b","y"]]. write() expects the same shape back.
    if (r.field == "nameserverPolicy") {
      QVariantList out;
      for (const auto& [k, v] : d.nameserverPolicy) out.push_back(QVariantList{toQ(k), toQ(v)});
      return out;
    }
    return {};
  };
  switch (role) {
    case FieldRole: return toQ(r.field);
    case TitleRole: return title(r);
    case SubtitleRole:
      if (r.subtitleKey.empty()) return QString();
      if (r.subtitleKey == "=value") return value().toString();
      return l10n::appL10n().message(toQ(r.subtitleKey));
    case SectionRole: return toQ(r.section);
    case KindRole: {
      // Indexed by the enum's number, so the order must match DnsRowKind, and a new kind needs an
      // entry here or the index runs past the end.
      static const char* kinds[] = {"switch", "text", "options", "list", "map"};
      return QString::fromLatin1(kinds[int(r.kind)]);
    }
    case ValueRole: return value();
    default: return {};
  }
}

QHash<int, QByteArray> DnsSettingsModel::roleNames() const {
  return {{FieldRole, "field"}, {TitleRole, "title"},   {SubtitleRole, "subtitle"},
          {SectionRole, "section"}, {KindRole, "kind"}, {ValueRole, "value"}};
}

bool DnsSettingsModel::write(int row, const QVariant& value) {
  if (!c_ || row < 0 || row >= rowCount() || !value.isValid() || value.isNull()) return false;
  const DnsRow& r = dnsRows()[std::size_t(row)];
  if (r.field == "override") {
    // The type must be bool exactly; a text such as "true" is refused and not converted.
    if (value.typeId() != QMetaType::Bool) return false;
    c_->notifier(state::overrideDnsProvider).setState(value.toBool());
    return true;
  }
  // Built on the current block, so two quick edits of different fields
  // both survive.
  f::Dns d = c_->read(state::patchVortaConfigProvider).dns;
  if (auto* b = boolField(d, r.field)) {
    if (value.typeId() != QMetaType::Bool) return false;
    *b = value.toBool();
  } else if (auto* t = textField(d, r.field)) {
    const std::string text = value.toString().toStdString();
    // Empty text is refused here as well as in check(), so a view that skips the check cannot
    // store it.
    if (text.empty()) return false;
    *t = text;
  } else if (auto* l = listField(d, r.field)) {
    // The whole list is replaced, not merged; an empty list is accepted and clears the setting.
    Strings next;
    for (const auto& v : value.toList()) next.push_back(v.toString().toStdString());
    *l = std::move(next);
  } else if (r.field == "enhancedMode") {
    auto mode = f::enumFromName<f::DnsMode>(value.toString().toStdString());
    if (!mode) return false;
    d.enhancedMode = *mode;
  } else if (r.field == "nameserverPolicy") {
    // Collected apart from the block, so a malformed entry returns false with nothing stored.
    Policy next;
    for (const auto& v : value.toList()) {
      const auto pair = v.toList();
      // Each entry must be a key and a value; ["a","x","y"] or ["a"] rejects the whole edit.
      if (pair.size() != 2) return false;
      next.set(pair[0].toString().toStdString(), pair[1].toString().toStdString());
    }
    d.nameserverPolicy = std::move(next);
  } else {
    return false;
  }
  // Only the dns member is replaced; the rest of the configuration is taken from the state passed
  // in.
  c_->notifier(state::patchVortaConfigProvider).updateState([&](const f::VortaConfig& v) {
    return v.with(&f::VortaConfig::dns, d);
  });
  return true;
}

// Looks at emptiness alone and names the row's title in the message. A row number out of range
// gives "", the same as valid text.
QString DnsSettingsModel::check(int row, const QString& text) const {
  if (row < 0 || row >= rowCount()) return {};
  if (text.isEmpty()) return l10n::appL10n().emptyTip(title(dnsRows()[std::size_t(row)]));
  return {};
}

// These names come back through write(), where enumFromName must recognise them or the edit is
// refused.
QStringList DnsSettingsModel::modes() const { return {"normal", "fakeIp", "redirHost", "hosts"}; }

// Resets the whole DNS block at once. The override switch lives in its own provider and keeps its
// setting.
void DnsSettingsModel::writeDefaults() {
  if (!c_) return;
  c_->notifier(state::patchVortaConfigProvider).updateState([](const f::VortaConfig& v) {
    return v.with(&f::VortaConfig::dns, defaultDnsSettings());
  });
}

}  // namespace tarvix::settings
