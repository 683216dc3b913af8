// The global "Added rules" page and the "Script" page. Each page instance
// keeps its selection under a key of its own (a set of rule ids, or one
// script id), so two pages never share one. Rules follow the global rules'
// notifier: a save, a delete and a move publish at once and write without
// waiting; a move writes the moved rule's order key alone. Script saves and
// the editor's leave question run the page actions through SettingsHub.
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
#include <string>
#include <vector>

namespace tarvix::settings {

class GlobalRulesModel : public QAbstractListModel {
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

  // A list of the same ids in the same order redraws only the rows that
  // differ; a move is one row move; anything else resets.
  void setRules(std::vector<foundation::Rule> rules);
  void setSelected(std::set<std::int64_t> ids);
  const std::vector<foundation::Rule>& rules() const { return rules_; }

 signals:
  void countChanged();

 private:
  std::vector<foundation::Rule> rules_;
  std::set<std::int64_t> selected_;
};

class GlobalRulesController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(GlobalRulesModel* rules READ rules CONSTANT)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
  Q_PROPERTY(QString selectionKey READ selectionKey CONSTANT)

 public:
  explicit GlobalRulesController(QObject* parent = nullptr);
  explicit GlobalRulesController(state::Container& c, QObject* parent = nullptr);
  ~GlobalRulesController() override;

  GlobalRulesModel* rules() { return &rules_; }
  int selectedCount() const { return static_cast<int>(selected_.size()); }
  QString selectionKey() const { return QString::fromStdString(key_); }

  // {id, value, order} of a row, for the rule dialog's edit.
  Q_INVOKABLE QVariantMap ruleAt(int row) const;
  // The rule dialog's result: replaces the rule of that id, or goes first.
  Q_INVOKABLE bool saveRule(const QVariant& rule);
  Q_INVOKABLE void toggleSelected(const QString& ruleId);
  // Every rule, or none when every rule was selected.
  Q_INVOKABLE void selectAll();
  // Back: true when it only cleared the selection (the page stays).
  Q_INVOKABLE bool clearSelection();
  // After the confirmation: the selected rules and their links go.
  Q_INVOKABLE void deleteSelected();
  // A drag from `from` to the gap before `to` (counted before the removal).
  // False when no key fits between the neighbours (nothing is written).
  Q_INVOKABLE bool moveRule(int from, int to);

 signals:
  void selectionChanged();

 private:
  void attach();
  void takeSelection(const std::set<std::int64_t>& ids);
  void storeSelection(const std::set<std::int64_t>& ids);

  state::Container* c_ = nullptr;
  std::string key_;
  GlobalRulesModel rules_;
  std::set<std::int64_t> selected_;
  std::vector<state::ProviderSubscription> subs_;
};

class ScriptsListModel : public QAbstractListModel {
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
  const std::vector<foundation::Script>& scripts() const { return scripts_; }

 signals:
  void countChanged();

 private:
  std::vector<foundation::Script> scripts_;
  std::optional<std::int64_t> selected_;
};

class ScriptsPageController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ScriptsListModel* scripts READ scripts CONSTANT)
  // "" while nothing is selected.
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
  Q_PROPERTY(QString selectionKey READ selectionKey CONSTANT)

 public:
  explicit ScriptsPageController(QObject* parent = nullptr);
  explicit ScriptsPageController(state::Container& c, QObject* parent = nullptr);
  ~ScriptsPageController() override;

  ScriptsListModel* scripts() { return &scripts_; }
  QString selectedId() const;
  QString selectionKey() const { return QString::fromStdString(key_); }

  // The tapped script becomes the selection; the selected one tapped again
  // clears it.
  Q_INVOKABLE void tap(const QString& scriptId);
  Q_INVOKABLE bool clearSelection();
  // The label of a script ("" for a new one or an unknown id).
  Q_INVOKABLE QString labelOf(const QString& scriptId) const;
  // The script's file text; the default script for a new one or a missing
  // file.
  Q_INVOKABLE QString scriptText(const QString& scriptId) const;
  // The editor's save: the page actions' save (the name asked for when
  // empty, a taken name refused); the editor closes once stored.
  Q_INVOKABLE void saveScript(QObject* editor, const QString& scriptId, const QString& title, const QString& text);
  // The editor's leave question: done(bool) once answered.
  Q_INVOKABLE void leaveEditor(QObject* editor, const QString& scriptId, const QString& title, const QString& text,
                               const QString& openingText, const QJSValue& done);
  // After the confirmation: the script, its file and the selection go.
  Q_INVOKABLE void deleteScript(const QString& scriptId);

 signals:
  void selectionChanged();

 private:
  void attach();
  std::optional<foundation::Script> scriptOf(const QString& id) const;

  state::Container* c_ = nullptr;
  std::string key_;
  ScriptsListModel scripts_;
  std::optional<std::int64_t> selected_;
  std::vector<state::ProviderSubscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::settings
