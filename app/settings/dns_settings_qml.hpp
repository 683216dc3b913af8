// The DNS page's rows over the core patch's DNS block and the override
// switch: each row reads one field and writes a copy of the block that
// differs in that field alone. The page's Reset puts back the built-in
// block (`defaultDnsSettings`) after a confirmation.
#pragma once

#include "foundation/core_patch.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::settings {

// The block Reset writes: the built-in one of a fresh patch.
foundation::Dns defaultDnsSettings();

// What a row edits with: a switch, a text dialog, the mode options, the
// list editor or the key/value editor.
enum class DnsRowKind { toggle, text, options, list, map };

struct DnsRow {
  std::string field;     // the record's field name ("override" for row 0)
  std::string titleKey;  // a message key, or empty for the fixed title
  std::string fixedTitle;
  std::string subtitleKey;  // empty: none, "=value": the value itself
  std::string section;      // "", "options" or "fallbackFilter"
  DnsRowKind kind;
};

// The 21 rows in page order.
const std::vector<DnsRow>& dnsRows();

class DnsSettingsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum Role { FieldRole = Qt::UserRole + 1, TitleRole, SubtitleRole, SectionRole, KindRole, ValueRole };
  explicit DnsSettingsModel(QObject* parent = nullptr);
  // Tests pass their container; QML takes the hub's.
  explicit DnsSettingsModel(state::Container& c, QObject* parent = nullptr);
  ~DnsSettingsModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The row's new value (a bool, a text, a mode name, a list of texts, or
  // [[key, value], ...]); an undefined value (a dismissed dialog) writes
  // nothing. False when the value does not fit the row.
  Q_INVOKABLE bool write(int row, const QVariant& value);
  // The text rows' check: "" when the text may be confirmed.
  Q_INVOKABLE QString check(int row, const QString& text) const;
  // The mode options, in order.
  Q_INVOKABLE QStringList modes() const;
  // Reset's write, after the page's confirmation: the block becomes
  // defaultDnsSettings, every other field of the patch kept.
  Q_INVOKABLE void writeDefaults();

 private:
  void attach();
  state::Container* c_ = nullptr;
  std::vector<state::ProviderSubscription> subs_;
  std::vector<QVariant> shown_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::settings
