// The override page of one profile: its mode (standard or script), the
// rules added to it (selection, add and edit through the rule dialog,
// delete, moves with fractional order keys), the script choice, the
// global rules switched off for it, and Preview. Lists follow app/state's
// providers; every change publishes at once and writes without waiting.
// Ids are texts in QML: snowflakes do not fit a JavaScript number.
#pragma once

#include "foundation/profile.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/QJSValue>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tarvix::profiles {
class Profiles;
}

namespace tarvix::pages::profiles {

// The profile of that id in the published list replaced by change(profile)
// at the same place, its row written without waiting. False, with nothing
// published or written, when the list has no such profile.
bool updateProfileById(state::Container& container, tarvix::profiles::Profiles& profiles, std::int64_t id,
                       const std::function<foundation::Profile(foundation::Profile)>& change);

// One row per rule: the added rules of the page, or the global rules with
// their switch for the profile.
class OverrideRulesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Role { RuleIdRole = Qt::UserRole + 1, ValueRole, OrderRole, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rules_.size()); }

  void setRules(std::vector<foundation::Rule> rules);
  // Rows whose id is in `on` are marked (selected, or enabled for the
  // global list).
  void setMarked(std::function<bool(std::int64_t)> on);
  const std::vector<foundation::Rule>& rules() const { return rules_; }

 signals:
  void countChanged();

 private:
  std::vector<foundation::Rule> rules_;
  std::function<bool(std::int64_t)> marked_;
};

class ScriptChoicesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Role { ScriptIdRole = Qt::UserRole + 1, LabelRole, SelectedRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(scripts_.size()); }
  void setScripts(std::vector<foundation::Script> scripts);
  void setSelected(std::optional<std::int64_t> id);

 signals:
  void countChanged();

 private:
  std::vector<foundation::Script> scripts_;
  std::optional<std::int64_t> selected_;
};

class ProfileOverrideController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY profileChanged)
  // False when the list has no profile of that id (a deleted one).
  Q_PROPERTY(bool exists READ exists NOTIFY profileChanged)
  Q_PROPERTY(QString overwriteType READ overwriteType NOTIFY profileChanged)
  Q_PROPERTY(QString scriptId READ scriptId NOTIFY profileChanged)
  Q_PROPERTY(OverrideRulesModel* rules READ rules CONSTANT)
  Q_PROPERTY(ScriptChoicesModel* scripts READ scripts CONSTANT)
  Q_PROPERTY(OverrideRulesModel* globalRules READ globalRules CONSTANT)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)

 public:
  explicit ProfileOverrideController(QObject* parent = nullptr);
  ~ProfileOverrideController() override;

  QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
  void setProfileId(const QString& id);
  bool exists() const { return profile_.has_value(); }
  QString overwriteType() const;
  QString scriptId() const;
  OverrideRulesModel* rules() { return &rules_; }
  ScriptChoicesModel* scripts() { return &scripts_; }
  OverrideRulesModel* globalRules() { return &globalRules_; }
  int selectedCount() const { return static_cast<int>(selected_.size()); }

  // "standard" or "script"; anything else, or a gone profile, writes nothing.
  Q_INVOKABLE bool setOverwriteType(const QString& type);
  // The tapped script becomes the choice; tapping the chosen one clears it.
  Q_INVOKABLE bool tapScript(const QString& scriptId);
  // The rule dialog's result ({id, value, order}): replaces the rule of
  // that id, or goes first when new.
  Q_INVOKABLE bool saveRule(const QVariant& rule);
  // {id, value, order} of a row, for the dialog's edit.
  Q_INVOKABLE QVariantMap ruleAt(int row) const;
  Q_INVOKABLE void toggleSelected(const QString& ruleId);
  // All loaded rules, or none when all were selected.
  Q_INVOKABLE void selectAll();
  // Back: true when it only cleared the selection (the page stays).
  Q_INVOKABLE bool clearSelection();
  Q_INVOKABLE void deleteSelected();
  // A drop from `from` to the gap before `to`; only the moved rule's link
  // gets a new key. False when no key fits (nothing is written then).
  Q_INVOKABLE bool moveRule(int from, int to);
  Q_INVOKABLE void setGlobalRuleEnabled(const QString& ruleId, bool enabled);
  // done(title, yamlText) once built, unless the profile went or this
  // controller did.
  Q_INVOKABLE void previewProfile(const QJSValue& done);

 signals:
  void profileChanged();
  void selectionChanged();

 private:
  void attach();
  void setProfile(std::optional<foundation::Profile> p);
  void markSelection();
  void markDisabled();

  std::optional<std::int64_t> id_;
  std::optional<foundation::Profile> profile_;
  OverrideRulesModel rules_;
  ScriptChoicesModel scripts_;
  OverrideRulesModel globalRules_;
  std::set<std::int64_t> selected_;
  std::vector<std::int64_t> disabled_;
  std::vector<state::ProviderSubscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::profiles
