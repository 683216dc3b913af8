// ActionUi on the app's screen: the confirmations, information, edit
// dialogs and the failures dialog through ActionDialogs.qml on the root
// navigator; failures of guarded runs as the global toast or the message
// dialog. The rule dialog and the editor page belong to the pages that own
// them and come in as hooks (without one, the rule dialog counts as
// dismissed and no editor opens).
#pragma once

#include "pages/actions/action_ui.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVariant>

#include <memory>

class QQmlEngine;

namespace tarvix::pages::actions {

// One open dialog's way back to its task: the field checks while it is
// shown and its answer once it has gone.
class DialogSink : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(QVariant)>;
  DialogSink(std::vector<FieldCheck> checks, Done done) : checks_(std::move(checks)), done_(std::move(done)) {}
  Q_INVOKABLE QString check(int field, const QString& text) const;
  Q_INVOKABLE void answer(const QVariant& value);

 private:
  std::vector<FieldCheck> checks_;
  Done done_;
};

struct RoutesHooks {
  std::function<QCoro::Task<std::optional<foundation::Rule>>(std::optional<foundation::Rule>)> editRule;
  std::function<void(EditorRequest)> openEditor;
};

class RoutesActionUi final : public ActionUi {
 public:
  RoutesActionUi(QQmlEngine& engine, RoutesHooks hooks = {});
  ~RoutesActionUi() override;

  QCoro::Task<bool> confirm(std::string message) override;
  void inform(std::string message) override;
  QCoro::Task<std::optional<std::string>> editText(TextEditRequest request) override;
  QCoro::Task<std::optional<KeyValueAnswer>> editKeyValue(KeyValueEditRequest request) override;
  QCoro::Task<std::optional<foundation::Rule>> editRule(std::optional<foundation::Rule> rule) override;
  void openEditor(EditorRequest request) override;
  void showFailures(FailureRows rows) override;
  widgets::FailureDisplay failureDisplay() override;

 private:
  // Calls the helper's function with the arguments and, when it takes a
  // sink, waits for its answer (none when nothing could be shown).
  QCoro::Task<QVariant> ask(const char* function, QVariant request, std::vector<FieldCheck> checks);
  QObject* helper();

  QPointer<QQmlEngine> engine_;
  RoutesHooks hooks_;
  std::unique_ptr<QObject> helper_;
};

}  // namespace tarvix::pages::actions
