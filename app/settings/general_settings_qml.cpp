/*
 * Presents a fixed table of settings as list rows and writes edits back to the state container.
 * The row's field name selects the branch in both `data` and `write`, so the two have to agree on
 * how each value is represented. `write` checks a value, then updates the core patch, the app
 * settings or the network settings through their notifiers. It signals no change itself: the
 * listeners set up by `attach` redraw the rows. Without a container the rows still appear, but
 * have no values and refuse writes.
 */
#include "settings/general_settings_qml.hpp"

#include "l10n/l10n_delegate.hpp"
#include "settings/ports_form.hpp"
#include "settings/settings_qml.hpp"
#include "state/profile_providers.hpp"
#include "state/settings_notifiers.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <regex>

namespace tarvix::settings {

namespace f = foundation;

namespace {

QString textOfStd(const std::string& s) { return QString::fromStdString(s); }

// One row of the table. `field` ties together the branches in `data` and `write`, so renaming it
// in one place alone leaves the row without a value or unwritable.
struct GeneralRow {
  const char* field;
  const char* titleKey;  // "" for a fixed title
  const char* fixedTitle;
  const char* kind;  // switch, text, options, map, ports
};

// The order is more than layout: `options` refers to rows 0 and 1 by number and `check` to rows 2
// and 3, so a row inserted or moved among the first four means changing those methods as well.
const std::vector<GeneralRow>& generalRows() {
  static const std::vector<GeneralRow> rows = {
      {"logLevel", "logLevel", "", "options"},
      {"globalUa", "", "UA", "options"},
      {"keepAliveInterval", "keepAliveIntervalDesc", "", "text"},
      {"testUrl", "testUrl", "", "text"},
      {"mixedPort", "port", "", "ports"},
      {"hosts", "", "Hosts", "map"},
      {"ipv6", "", "IPv6", "switch"},
      {"allowLan", "allowLan", "", "switch"},
      {"unifiedDelay", "unifiedDelay", "", "switch"},
      {"appendSystemDns", "appendSystemDns", "", "switch"},
      {"findProcessMode", "findProcessMode", "", "switch"},
      {"tcpConcurrent", "tcpConcurrent", "", "switch"},
      {"geodataLoader", "geodataLoader", "", "switch"},
      {"externalController", "externalController", "", "switch"},
  };
  return rows;
}

const char* const kUserAgents[] = {"vorta-zeph/v2.4.2", "VortaDesk/0.19.23"};

// An empty title key selects the fixed title, which is not translated.
QString rowTitle(const GeneralRow& r) {
  return *r.titleKey ? l10n::appL10n().message(QString::fromLatin1(r.titleKey)) : QString::fromLatin1(r.fixedTitle);
}

}  // namespace

// Empty text gets its own message; text that does not parse, or a number above the limit such as
// 32768, gets the number message. `write` relies on an empty result here before it dereferences
// the parsed number.
std::string checkKeepAliveText(const std::string& text) {
  auto& t = l10n::appL10n();
  if (text.empty()) return t.emptyTip(t.interval()).toStdString();
  const auto n = parsePortNumber(text);
  if (!n || *n > kMaxKeepAliveSeconds) return t.numberTip(t.interval()).toStdString();
  return {};
}

std::string checkTestUrlText(const std::string& text) {
  auto& t = l10n::appL10n();
  if (text.empty()) return t.emptyTip(t.testUrl()).toStdString();
  static const std::regex url("^(http|https|ftp)://");
  if (!std::regex_search(text, url)) return t.urlTip(t.testUrl()).toStdString();
  return {};
}

GeneralSettingsModel::GeneralSettingsModel(QObject* parent) : QAbstractListModel(parent) {
  c_ = SettingsHub::instance().container;
  attach();
}

GeneralSettingsModel::GeneralSettingsModel(state::Container& c, QObject* parent) : QAbstractListModel(parent), c_(&c) {
  attach();
}

// A change in any of these three settings objects redraws the value and subtitle of all rows,
// without working out which field differs. Titles are left out because they do not depend on the
// settings.
void GeneralSettingsModel::attach() {
  if (!c_) return;
  const auto redraw = [this] {
    if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1), {ValueRole, SubtitleRole});
  };
  subs_.push_back(c_->listen(state::patchVortaConfigProvider,
                             state::Listener<f::VortaConfig>([redraw](const auto&, const auto&) { redraw(); })));
  subs_.push_back(c_->listen(state::appSettingProvider,
                             state::Listener<f::AppSettingProps>([redraw](const auto&, const auto&) { redraw(); })));
  subs_.push_back(c_->listen(state::networkSettingProvider,
                             state::Listener<f::NetworkProps>([redraw](const auto&, const auto&) { redraw(); })));
}

int GeneralSettingsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(generalRows().size());
}

QVariant GeneralSettingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const GeneralRow& r = generalRows()[std::size_t(index.row())];
  const std::string field = r.field;
  // Shared by the value and subtitle roles, and run only for those two, so asking for a title or
  // kind reads no state.
  const auto value = [&]() -> QVariant {
    if (!c_) return {};
    const auto v = c_->read(state::patchVortaConfigProvider);
    if (field == "logLevel") return textOfStd(std::string(f::enumName(v.logLevel)));
    // No user agent is shown as "", the same text `options` offers first and `write` turns back
    // into none.
    if (field == "globalUa") return v.globalUa ? textOfStd(*v.globalUa) : QString();
    if (field == "keepAliveInterval") return QString::number(v.keepAliveInterval);
    if (field == "testUrl") return textOfStd(c_->read(state::appSettingProvider).testUrl);
    if (field == "mixedPort") return qint64(v.mixedPort);
    if (field == "hosts") {
      QVariantList out;
      // The same [key, value] shape that `write` accepts for this row, so an unedited value can be
      // written back.
      for (const auto& [k, h] : v.hosts) out.push_back(QVariantList{textOfStd(k), textOfStd(h)});
      return out;
    }
    if (field == "ipv6") return v.ipv6;
    if (field == "allowLan") return v.allowLan;
    if (field == "unifiedDelay") return v.unifiedDelay;
    if (field == "appendSystemDns") return c_->read(state::networkSettingProvider).appendSystemDns;
    // The switch is on for this one mode only; other modes show as off.
    if (field == "findProcessMode") return v.findProcessMode == f::FindProcessMode::always;
    if (field == "tcpConcurrent") return v.tcpConcurrent;
    if (field == "geodataLoader") return v.geodataLoader == f::GeodataLoader::memconservative;
    if (field == "externalController") return v.externalController == f::ExternalControllerStatus::open;
    return {};
  };
  auto& t = l10n::appL10n();
  switch (role) {
    case FieldRole: return QString::fromLatin1(r.field);
    case TitleRole: return rowTitle(r);
    case KindRole: return QString::fromLatin1(r.kind);
    case ValueRole: return value();
    // Rows with a text or number show their current value here; the rest show a description from
    // the table below.
    case SubtitleRole: {
      const QVariant v = value();
      if (field == "logLevel" || field == "testUrl") return v.toString();
      if (field == "globalUa") return v.toString().isEmpty() ? t.defaultText() : v.toString();
      if (field == "keepAliveInterval") return v.toString() + " " + t.seconds();
      if (field == "mixedPort") {
        QString s = QString::number(v.toLongLong());
        if (c_)
          if (auto o = c_->read(state::mixedPortOverrideProvider)) s += QStringLiteral(" \u2192 ") + QString::number(*o);
        return s;
      }
      // Kept as pairs because the message key cannot be built from the field name: most end in
      // "Desc", but appendSystemDns ends in "Tip".
      static const std::pair<const char*, const char*> descs[] = {
          {"hosts", "hostsDesc"}, {"ipv6", "ipv6Desc"}, {"allowLan", "allowLanDesc"},
          {"unifiedDelay", "unifiedDelayDesc"}, {"appendSystemDns", "appendSystemDnsTip"},
          {"findProcessMode", "findProcessModeDesc"}, {"tcpConcurrent", "tcpConcurrentDesc"},
          {"geodataLoader", "geodataLoaderDesc"}, {"externalController", "externalControllerDesc"}};
      for (const auto& [name, key] : descs)
        if (field == name) return t.message(QString::fromLatin1(key));
      return QString();
    }
    default: return {};
  }
}

QHash<int, QByteArray> GeneralSettingsModel::roleNames() const {
  return {{FieldRole, "field"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}, {KindRole, "kind"}, {ValueRole, "value"}};
}

// These texts are what `write` receives back: the log levels have to be names `enumFromName`
// knows, and "" stands for no user agent.
QStringList GeneralSettingsModel::options(int row) const {
  if (row == 0) return {"debug", "info", "warning", "error", "silent"};
  if (row == 1) return {"", kUserAgents[0], kUserAgents[1]};
  return {};
}

QString GeneralSettingsModel::controllerSecretMask() const {
  // No store read here: a binding must not spin the keyring's event loop.
  if (!SettingsHub::instance().controllerSecret) return {};
  return QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
}

bool GeneralSettingsModel::copyControllerSecret() const {
  const auto& source = SettingsHub::instance().controllerSecret;
  // No clipboard without a GUI application (the headless tests).
  if (!source || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  auto* clipboard = QGuiApplication::clipboard();
  // Fetched only once a clipboard is known to exist. An empty secret returns false and leaves the
  // clipboard as it was.
  const std::string secret = source();
  if (secret.empty()) return false;
  clipboard->setText(QString::fromStdString(secret));
  return true;
}

QString GeneralSettingsModel::check(int row, const QString& text) const {
  if (row == 2) return textOfStd(checkKeepAliveText(text.toStdString()));
  if (row == 3) return textOfStd(checkTestUrlText(text.toStdString()));
  return {};
}

// Each branch validates before it stores, so a false result means nothing was written. The test
// URL and the system DNS switch belong to other notifiers and return early; the remaining fields
// build a changed copy of the core patch, stored at the end.
bool GeneralSettingsModel::write(int row, const QVariant& value) {
  if (!c_ || row < 0 || row >= rowCount() || !value.isValid() || value.isNull()) return false;
  const std::string field = generalRows()[std::size_t(row)].field;
  // The exact type is tested because `toBool` also converts texts: the string "true" would
  // convert, yet is refused for a switch row.
  const bool isBool = value.typeId() == QMetaType::Bool;
  const bool on = value.toBool();
  using V = f::VortaConfig;
  if (field == "testUrl") {
    const std::string url = value.toString().toStdString();
    // Checked again here, since a caller may write without having called `check`.
    if (!checkTestUrlText(url).empty()) return false;
    c_->notifier(state::appSettingProvider).updateState([&](const f::AppSettingProps& a) {
      return a.with(&f::AppSettingProps::testUrl, url);
    });
    return true;
  }
  if (field == "appendSystemDns") {
    if (!isBool) return false;
    c_->notifier(state::networkSettingProvider).updateState([&](const f::NetworkProps& n) {
      return n.with(&f::NetworkProps::appendSystemDns, on);
    });
    return true;
  }
  if (field == "mixedPort") return false;  // the ports dialog writes it
  std::optional<V> next;
  const V now = c_->read(state::patchVortaConfigProvider);
  if (field == "logLevel") {
    auto level = f::enumFromName<f::LogLevel>(value.toString().toStdString());
    if (!level) return false;
    next = now.with(&V::logLevel, *level);
  } else if (field == "globalUa") {
    const std::string ua = value.toString().toStdString();
    next = now.with(&V::globalUa, ua.empty() ? std::optional<std::string>() : std::optional<std::string>(ua));
  } else if (field == "keepAliveInterval") {
    const std::string text = value.toString().toStdString();
    if (!checkKeepAliveText(text).empty()) return false;
    // The dereference relies on the check just above, which fails for text that does not parse.
    next = now.with(&V::keepAliveInterval, *parsePortNumber(text));
  } else if (field == "hosts") {
    f::OrderedMap<std::string, std::string> hosts;
    for (const auto& e : value.toList()) {
      const auto pair = e.toList();
      // One malformed pair refuses the whole edit; the stored hosts are replaced only after the
      // full list has been read.
      if (pair.size() != 2) return false;
      hosts.set(pair[0].toString().toStdString(), pair[1].toString().toStdString());
    }
    next = now.with(&V::hosts, hosts);
  } else if (!isBool) {
    // Refuses non-bool values for all the switch rows below at once, so rows that take a text or a
    // list have to be handled above this point.
    return false;
  } else if (field == "ipv6") {
    next = now.with(&V::ipv6, on);
  } else if (field == "allowLan") {
    next = now.with(&V::allowLan, on);
  } else if (field == "unifiedDelay") {
    next = now.with(&V::unifiedDelay, on);
  } else if (field == "findProcessMode") {
    // Off stores `off`, and on stores the one mode that `data` shows as on; the two rows with enum
    // values below follow the same pattern.
    next = now.with(&V::findProcessMode, on ? f::FindProcessMode::always : f::FindProcessMode::off);
  } else if (field == "tcpConcurrent") {
    next = now.with(&V::tcpConcurrent, on);
  } else if (field == "geodataLoader") {
    next = now.with(&V::geodataLoader, on ? f::GeodataLoader::memconservative : f::GeodataLoader::standard);
  } else if (field == "externalController") {
    next = now.with(&V::externalController, on ? f::ExternalControllerStatus::open : f::ExternalControllerStatus::close);
  }
  // Still empty when no branch knew the field, so a table row added without a branch here is
  // refused.
  if (!next) return false;
  c_->notifier(state::patchVortaConfigProvider).updateState([&](const V&) { return *next; });
  return true;
}

}  // namespace tarvix::settings
