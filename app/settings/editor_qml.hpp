// The list editor and the key/value editor: the working entries, the
// selection (by text, or by key), reorder, delete, select all, the back
// rule and the reset button's test. Add, edit and reset run through hooks
// (the page actions on the app's screen, a script in tests).
#pragma once

#include "pages/actions/page_actions.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QSet>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::settings {

using ListState = pages::actions::ListEditorState;
using MapState = pages::actions::MapEditorState;
using Entry = std::pair<std::string, std::string>;

// What the editors run on the screen. Each returns whether the working
// list changed.
struct EditorHooks {
  std::function<QCoro::Task<bool>(std::shared_ptr<ListState>, std::optional<std::string>)> editListItem;
  std::function<QCoro::Task<bool>(std::shared_ptr<ListState>)> resetListEditor;
  std::function<QCoro::Task<bool>(std::shared_ptr<MapState>, std::optional<Entry>)> editMapEntry;
  std::function<QCoro::Task<bool>(std::shared_ptr<MapState>)> resetMapEditor;
  static EditorHooks& installed();
};

class EditorModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isMap READ isMap WRITE setIsMap NOTIFY shapeChanged)
  Q_PROPERTY(int count READ count NOTIFY entriesChanged)
  Q_PROPERTY(bool changed READ changed NOTIFY entriesChanged)
  Q_PROPERTY(bool selectionMode READ selectionMode NOTIFY selectionChanged)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)

 public:
  enum Role { KeyRole = Qt::UserRole + 1, ValueRole, SelectedRole, FirstRole, LastRole };
  explicit EditorModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool isMap() const { return isMap_; }
  void setIsMap(bool map);
  int count() const;
  bool changed() const;
  bool selectionMode() const { return !selection_.isEmpty(); }
  int selectedCount() const { return int(selection_.size()); }

  // The collection the opener hands in (the list, or [[key, value], ...]).
  Q_INVOKABLE void load(const QVariantList& items);
  void loadList(std::vector<std::string> items);
  void loadMap(std::vector<Entry> entries);

  Q_INVOKABLE void toggleSelection(const QString& key);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  // With -1 a new entry; the hooks' dialogs decide.
  Q_INVOKABLE void edit(int row);
  Q_INVOKABLE void reset();
  // True when the page may close (it then returns result()); a selection
  // is cleared first.
  Q_INVOKABLE bool back();
  Q_INVOKABLE QVariantList result() const;

  const std::vector<std::string>& listItems() const { return list_->working; }
  const std::vector<Entry>& mapEntries() const { return map_->working; }

 signals:
  void shapeChanged();
  void entriesChanged();
  void selectionChanged();

 private:
  std::string keyAt(std::size_t row) const;
  void rebuild();
  void selectedRowsChanged();
  QCoro::Task<void> run(std::function<QCoro::Task<bool>()> work);

  bool isMap_ = false;
  std::shared_ptr<ListState> list_ = std::make_shared<ListState>();
  std::shared_ptr<MapState> map_ = std::make_shared<MapState>();
  QSet<QString> selection_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::settings
