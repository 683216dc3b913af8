// The hotkey page's five rows and the record dialog's model: the recorded
// combination from the shared recorder, the confirm checks (a key and a
// modifier; no stored binding with the same key and modifiers, the
// action's own included) and the one write, replace or append.
#pragma once

#include "foundation/settings.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

#include <QtQuick/QQuickItem>

namespace tarvix::widgets {
class HotkeyRecorder;
}

namespace tarvix::settings {

enum class HotkeyConfirm { store, inputCorrectHotkey, hotkeyConflict };

// What Confirm does with `recorded` against the stored bindings.
HotkeyConfirm checkHotkeyConfirm(const std::vector<foundation::HotKeyAction>& stored,
                                 const foundation::HotKeyAction& recorded);
// The list with the action's entry replaced, or the binding appended.
std::vector<foundation::HotKeyAction> withHotKeyAction(std::vector<foundation::HotKeyAction> list,
                                                       const foundation::HotKeyAction& binding);
void saveHotKeyAction(state::Container& c, const foundation::HotKeyAction& binding);

// The localised label of an action ("action_" + its name).
QString hotActionLabel(foundation::HotAction action);

class HotkeyListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum Role { ActionRole = Qt::UserRole + 1, TitleRole, SubtitleRole };
  explicit HotkeyListModel(QObject* parent = nullptr);
  explicit HotkeyListModel(state::Container& c, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  void attach();
  state::Container* c_ = nullptr;
  std::vector<foundation::HotKeyAction> rows_;
  std::vector<state::ProviderSubscription> subs_;
};

class HotkeyRecordModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The action's name; setting it starts from its stored binding.
  Q_PROPERTY(QString action READ action WRITE setAction NOTIFY actionChanged)
  Q_PROPERTY(QString title READ title NOTIFY actionChanged)
  Q_PROPERTY(bool hasKey READ hasKey NOTIFY recordedChanged)
  // The key caps: one per modifier, in the set's order.
  Q_PROPERTY(QStringList modifierLabels READ modifierLabels NOTIFY recordedChanged)
  Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY recordedChanged)
  Q_PROPERTY(QString text READ text NOTIFY recordedChanged)
 public:
  explicit HotkeyRecordModel(QObject* parent = nullptr);
  explicit HotkeyRecordModel(state::Container& c, QObject* parent = nullptr);
  ~HotkeyRecordModel() override;

  QString action() const;
  void setAction(const QString& name);
  QString title() const;
  bool hasKey() const;
  QStringList modifierLabels() const;
  QString keyLabel() const;
  QString text() const;
  const foundation::HotKeyAction& recorded() const { return recorded_; }

  // The recorder follows the item's key events from now on.
  Q_INVOKABLE void attach(QQuickItem* item);
  // Stores the recorded binding, or "" is not returned: the refusal's text
  // (the message dialog's, titled "tip").
  Q_INVOKABLE QString confirm();
  // The action keeps an entry without hotkey.
  Q_INVOKABLE void remove();

 signals:
  void actionChanged();
  void recordedChanged();

 private:
  void take(const foundation::HotKeyAction& next);
  void setRecording(bool on);
  state::Container* c_ = nullptr;
  foundation::HotKeyAction recorded_;
  std::unique_ptr<widgets::HotkeyRecorder> recorder_;
  QPointer<QQuickItem> item_;
  bool recording_ = false;
};

}  // namespace tarvix::settings
