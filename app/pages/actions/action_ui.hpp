// What the page actions ask of the screen: the confirmation and message
// dialogs, the edit dialogs, the rule dialog, the editor page, the
// failures dialog and where a failure is shown. The QML bridge
// (page_actions_qml.hpp) answers them through the widgets' routes; the
// tests answer them from a script.
#pragma once

#include "foundation/profile.hpp"
#include "widgets/safe_run.hpp"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvix::pages::actions {

// A page as an action sees it after an await: whether it is still shown,
// and how it closes.
struct PageContext {
  std::function<bool()> mounted;
  std::function<void()> close;
  bool isMounted() const { return !mounted || mounted(); }
  void closeIfMounted() const {
    if (isMounted() && close) close();
  }
};

// A field's check: an error text, or none when the text is fine.
using FieldCheck = std::function<std::optional<std::string>(const std::string&)>;

struct TextEditRequest {
  std::string title;
  std::string value;
  std::string label;
  std::string hint;
  FieldCheck check;
};

struct KeyValueEditRequest {
  std::string title;
  bool hasKey = false;
  std::string keyLabel;
  std::string key;
  FieldCheck keyCheck;
  std::string valueLabel;
  std::string value;
  FieldCheck valueCheck;
};

struct KeyValueAnswer {
  std::string key;  // empty without a key field
  std::string value;
};

struct EditorRequest {
  std::string title;
  std::string text;
  std::string syntax;  // "javaScript", "yaml"
  bool importAllowed = false;
  bool titleEditable = false;
  // The save button: the title and text shown, the editor page.
  std::function<QCoro::Task<void>(std::string title, std::string text, PageContext editor)> save;
  // Asked when the page is to close: whether it may.
  std::function<QCoro::Task<bool>(std::string title, std::string text, PageContext editor)> leaveGuard;
};

using FailureRows = std::vector<std::pair<std::string, std::string>>;

class ActionUi {
 public:
  virtual ~ActionUi() = default;
  // The message dialog titled "tip" with Cancel and Confirm: true only on
  // Confirm (a dismissed dialog is no).
  virtual QCoro::Task<bool> confirm(std::string message) = 0;
  // The same dialog as information; its answer is not read.
  virtual void inform(std::string message) = 0;
  virtual QCoro::Task<std::optional<std::string>> editText(TextEditRequest request) = 0;
  virtual QCoro::Task<std::optional<KeyValueAnswer>> editKeyValue(KeyValueEditRequest request) = 0;
  // The rule editor dialog: the new or edited rule, none when dismissed.
  virtual QCoro::Task<std::optional<foundation::Rule>> editRule(std::optional<foundation::Rule> rule) = 0;
  virtual void openEditor(EditorRequest request) = 0;
  // One dialog listing (name, message) rows.
  virtual void showFailures(FailureRows rows) = 0;
  // Where safeRun shows a failure (toast and dialog).
  virtual widgets::FailureDisplay failureDisplay() = 0;
};

}  // namespace tarvix::pages::actions
