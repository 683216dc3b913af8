// The guarded run: on failure one warning in the in-app log (title,
// " ===> ", error, ", ", trace; "null" for no title), the error as a toast
// or in the dialog, none as result; URLs in the texts redacted; onEnd
// always, even when showing the failure throws.
#include "widgets/safe_run.hpp"

#include "foundation/logging.hpp"
#include "l10n/l10n_delegate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvix::widgets {
namespace {

using SafeRunOutcome = std::optional<std::optional<int>>;

// A named coroutine: the tasks here finish at once, so this does too.
QCoro::Task<void> collect(QCoro::Task<std::optional<int>> task, SafeRunOutcome* out) { *out = co_await std::move(task); }

// The value is a by-value parameter, so the coroutine frame owns its own copy and nothing depends
// on the caller's variable while the task lives.
QCoro::Task<krav::Result<int>> answer(krav::Result<int> value) { co_return value; }

// Each test gets fresh recorders for log lines, toasts, dialogs and hook calls. The log listener
// captures this fixture, so TearDown has to detach it before the vectors it writes to are
// destroyed.
class SafeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
    foundation::attachAppLog([this](const foundation::Log& l) {
      logs.push_back(l.payload);
      levels.push_back(l.logLevel);
    });
  }
  void TearDown() override { foundation::detachAppLog(); }

  // Replaces any onStart and onEnd the caller set, so both are recorded in events. The outer
  // optional is empty if the task never finished; the inner one is empty if it finished without a
  // value. collect writes through a pointer to the local out, so this helper only suits actions
  // that complete without suspending.
  SafeRunOutcome run(krav::Result<int> value, SafeRunHooks hooks) {
    hooks.onStart = [this] { events.push_back("start"); };
    hooks.onEnd = [this] { events.push_back("end"); };
    SafeRunOutcome out;
    std::function<QCoro::Task<krav::Result<int>>()> action = [value] { return answer(value); };
    auto done = collect(safeRun<int>(action, std::move(hooks), display), &out);
    return out;
  }

  FailureDisplay display{[this](std::string_view t) { toasts.emplace_back(t); },
                         [this](std::string_view title, std::string_view t) {
                           dialogs.push_back(std::string(title) + "|" + std::string(t));
                         }};
  std::vector<std::string> logs, toasts, dialogs, events;
  std::vector<foundation::LogLevel> levels;
};

TEST_F(SafeRun, SuccessPassesTheValue) {
  EXPECT_EQ(run(7, {.title = "Sync"}), SafeRunOutcome(std::optional<int>(7)));
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end"}));
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(toasts.empty());
}

TEST_F(SafeRun, FailureIsReportedOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
    // Chooses the display: true expects a toast, false a dialog. Each case fills just one of the
    // two texts, and the empty one means that display must not be called at all.
    bool silent;
    std::string error;
    std::string log, toast, dialog;
  };
  const Case cases[] = {
      {"silent", "Sync", true, "boom", "[APP] Sync ===> boom, ", "boom", ""},
      {"no title", std::nullopt, true, "boom", "[APP] null ===> boom, ", "boom", ""},
      {"dialog", "Sync", false, "boom", "[APP] Sync ===> boom, ", "", "Sync|boom"},
      {"dialog without title", std::nullopt, false, "boom", "[APP] null ===> boom, ", "", "tip|boom"},
      {"a URL with a token", "Update", true, "fetch http://u:p@h.test/s?token=abc failed",
       "[APP] Update ===> fetch http://<redacted>@h.test/s?<redacted> failed, ",
       "fetch http://<redacted>@h.test/s?<redacted> failed", ""},
      // The log redacts every line; the toast only texts with a URL.
      {"a token without a URL", "Update", true, "token=abc", "[APP] Update ===> token=<redacted>, ", "token=abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture and run() only appends, so leftovers from the previous case
    // would break the exact comparisons below.
    logs.clear(), toasts.clear(), dialogs.clear(), events.clear(), levels.clear();
    // An engaged outer optional around an empty inner one: the run completed but gave no value. A
    // plain empty SafeRunOutcome would mean it never completed.
    EXPECT_EQ(run(krav::Error::New(c.error), {.title = c.title, .silent = c.silent}), SafeRunOutcome(std::optional<int>()));
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
    EXPECT_EQ(levels, std::vector<foundation::LogLevel>{foundation::LogLevel::warning});
    EXPECT_EQ(toasts, c.toast.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.toast});
    EXPECT_EQ(dialogs, c.dialog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dialog});
    EXPECT_EQ(events, (std::vector<std::string>{"start", "end"}));
  }
}

TEST_F(SafeRun, AFailingReportStillEnds) {
  display.toast = [](std::string_view) { throw std::runtime_error("no message area"); };
  SafeRunHooks hooks{.title = "Sync"};
  hooks.onEnd = [this] { events.push_back("end"); };
  // safeRun is called directly because run() drops its task, and an exception held there would go
  // unseen.
  std::function<QCoro::Task<krav::Result<int>>()> action = [] { return answer(krav::Error::New("boom")); };
  auto task = safeRun<int>(action, std::move(hooks), display);
  // Checked before anything awaits the task, so onEnd must already have run during the safeRun
  // call. No onStart is set here, hence the single event.
  EXPECT_EQ(events, std::vector<std::string>{"end"});
  bool thrown = false;
  // The task and the flag are passed as parameters, not captured: parameters live in the coroutine
  // frame, while this temporary closure dies at the end of the statement. The toast's exception
  // surfaces at the co_await.
  auto rethrow = [](QCoro::Task<std::optional<int>> t, bool* seen) -> QCoro::Task<void> {
    try {
      (void)co_await std::move(t);
    } catch (const std::runtime_error&) {
      *seen = true;
    }
  }(std::move(task), &thrown);
  EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace tarvix::widgets
