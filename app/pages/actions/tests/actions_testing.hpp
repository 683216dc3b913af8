// Test support of the page actions: a screen that answers from a script
// and records what was shown, over the app controller's world (the real
// core, a real database).
#pragma once

#include "core/tests/app_testing.hpp"
#include "pages/actions/page_actions.hpp"
#include "state/rule_notifiers.hpp"

#include <deque>

namespace tarvix::pages::actions::testing {

using namespace std::chrono_literals;

// A running task's end, for tests that look while it runs.
inline core::Completion<bool> running(QCoro::Task<void> task) {
  // The task is passed as a parameter so that it lives in the coroutine's frame; a capture would
  // die with the temporary lambda. Returning true gives the completion a value to carry.
  return core::completionOf([](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// Each question records its request, then takes the front of its own answer queue without
// suspending. An empty queue answers as a dismissed dialog would: with confirms = {true}, the
// first confirm gives true and the second false.
class ScriptedUi final : public ActionUi {
 public:
  QCoro::Task<bool> confirm(std::string message) override {
    confirmed.push_back(message);
    bool answer = false;
    if (!confirms.empty()) {
      answer = confirms.front();
      confirms.pop_front();
    }
    co_return answer;
  }
  void inform(std::string message) override { informed.push_back(std::move(message)); }
  QCoro::Task<std::optional<std::string>> editText(TextEditRequest request) override {
    textRequests.push_back(request);
    // A queued nullopt gives the same answer as an empty queue, which lets a test script a
    // dismissal ahead of later answers.
    std::optional<std::string> answer;
    if (!texts.empty()) {
      answer = texts.front();
      texts.pop_front();
    }
    co_return answer;
  }
  QCoro::Task<std::optional<KeyValueAnswer>> editKeyValue(KeyValueEditRequest request) override {
    keyValueRequests.push_back(request);
    std::optional<KeyValueAnswer> answer;
    if (!keyValues.empty()) {
      answer = keyValues.front();
      keyValues.pop_front();
    }
    co_return answer;
  }
  QCoro::Task<std::optional<foundation::Rule>> editRule(std::optional<foundation::Rule> rule) override {
    ruleRequests.push_back(rule);
    std::optional<foundation::Rule> answer;
    if (!rules.empty()) {
      answer = rules.front();
      rules.pop_front();
    }
    co_return answer;
  }
  void openEditor(EditorRequest request) override { editors.push_back(std::move(request)); }
  void showFailures(FailureRows rows) override { failures.push_back(std::move(rows)); }
  // The callbacks write into this object, so it must outlive the display it hands out. A dialog is
  // kept as one string, title|text.
  widgets::FailureDisplay failureDisplay() override {
    return {.toast = [this](std::string_view t) { toasts.emplace_back(t); },
            .dialog = [this](std::string_view title, std::string_view t) {
              dialogs.push_back(std::string(title) + "|" + std::string(t));
            }};
  }

  std::deque<bool> confirms;
  std::deque<std::optional<std::string>> texts;
  std::deque<std::optional<KeyValueAnswer>> keyValues;
  std::deque<std::optional<foundation::Rule>> rules;
  std::vector<std::string> confirmed, informed, toasts, dialogs;
  std::vector<TextEditRequest> textRequests;
  std::vector<KeyValueEditRequest> keyValueRequests;
  std::vector<std::optional<foundation::Rule>> ruleRequests;
  std::vector<EditorRequest> editors;
  std::vector<FailureRows> failures;
};

// A page that is shown until the test says otherwise and counts its closes.
struct TestPage {
  bool shown = true;
  int closes = 0;
  PageContext context() {
    // Both callbacks point at this page, so it must stay in place while a task holds the context.
    // shown is read at each call, so a change made during an await is seen by the next check.
    return {.mounted = [this] { return shown; }, .close = [this] { ++closes; }};
  }
};

class ActionsWorld : public core::testing::AppWorld {
 protected:
  void SetUp() override {
    // The base comes first: controller and app are dereferenced below.
    AppWorld::SetUp();
    h.subs.push_back(h.container.listen(state::scriptsProvider,
                                        state::Listener<state::AsyncValue<std::vector<foundation::Script>>>(
                                            [](auto&, auto&) {})));
    actions = std::make_unique<PageActions>(ActionServices{
        .container = h.container,
        .controller = *controller,
        .app = *app,
        .paths = h.paths,
        .ui = ui,
        .openDialog = [this]() -> std::optional<std::string> { return pickedPath; },
        .saveDialog = [this](std::string_view name) -> std::optional<std::string> {
          suggestedNames.emplace_back(name);
          // Runs while the dialog counts as open, so a test can change the world there, even
          // savePath, which is read afterwards.
          if (duringSave) duringSave();
          return savePath;
        }});
  }
  void TearDown() override {
    // PageActions holds references into the base's world, so it goes before that is torn down.
    actions.reset();
    AppWorld::TearDown();
  }
  template <class T>
  T done(QCoro::Task<T> task) {
    auto r = h.run(std::move(task));
    EXPECT_TRUE(r) << "the action did not end";
    // A task that did not end fails the test but does not stop it; the caller goes on with a
    // default T.
    return r ? std::move(*r) : T{};
  }
  void done(QCoro::Task<void> task) { EXPECT_TRUE(h.run(std::move(task))) << "the action did not end"; }
  std::vector<foundation::Script> scripts() {
    auto v = h.container.read(state::scriptsProvider);
    // No data yet and an empty list look the same here, so scriptsSettle() asks hasData() itself.
    return v.hasData() ? *v.value : std::vector<foundation::Script>{};
  }
  // The list once the database's stream agrees with it (a write's own
  // answer may come after a later publish).
  bool scriptsSettle(std::size_t n) {
    auto settled = [&] { return h.container.read(state::scriptsProvider).hasData() && scripts().size() == n; };
    if (!h.pumpUntil(settled, 10s)) return false;
    // The condition is never true, so this just pumps for 300 ms to let late publishes in. For n =
    // 2, a stale list of one script arriving now makes the last wait run until two are back.
    h.pumpUntil([] { return false; }, 300ms);
    return h.pumpUntil(settled, 10s);
  }

  // Declared before actions, which refers to it, and so destroyed after it.
  ScriptedUi ui;
  std::unique_ptr<PageActions> actions;
  // The dialogs read these paths when called, so a test can set them after SetUp; left empty, they
  // stand for a cancelled dialog.
  std::optional<std::string> pickedPath;
  std::optional<std::string> savePath;
  std::function<void()> duringSave;
  std::vector<std::string> suggestedNames;
};

}  // namespace tarvix::pages::actions::testing
