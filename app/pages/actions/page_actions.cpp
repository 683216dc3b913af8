/*
 * Carries out what a page's buttons and dialogs start: ask the user through s_.ui, then change
 * container state, call the controller or touch files. The methods are coroutines, so the page,
 * the selection and the lists may have changed by the time an answer arrives; that is why values
 * are read, or checked again, after an await. A dismissed dialog ends an action with nothing
 * changed. Errors from file and core work come back as a Result or Status, and the outer methods
 * hand them to safeRun or reportSafeRunFailure for display. The free functions at the top hold the
 * rules for names, keys and write paths and show nothing themselves.
 */
#include "pages/actions/page_actions.hpp"

#include "core/app_controller/app_controller.hpp"
#include "core/controller.hpp"
#include "core/coro.hpp"
#include "foundation/paths.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/override_script.hpp"
#include "profiles/profiles.hpp"
#include "profiles/worker.hpp"
#include "pages/proxies/delay_tests.hpp"
#include "state/families.hpp"
#include "state/rule_notifiers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QString>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

namespace tarvix::pages::actions {

namespace f = foundation;
namespace fs = std::filesystem;

namespace {

// The l10n texts are QStrings, while ActionUi takes std::string; the conversion gives UTF-8.
std::string tr(const QString& s) { return s.toStdString(); }
l10n::L10n& texts() { return l10n::appL10n(); }

// Selection keys are texts, rule ids are numbers. A key counts only when the whole text is one
// number in range: "12" gives 12, while "12a", "" and a value too large for 64 bits are skipped
// without an error.
std::set<std::int64_t> selectedIds(state::Container& c, const std::string& key) {
  std::set<std::int64_t> ids;
  for (const auto& k : c.read(state::selectedItemsProvider(key))) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec == std::errc() && end == k.data() + k.size()) ids.insert(id);
  }
  return ids;
}

// Strict: a text that does not come back unchanged from UTF-8 is refused.
bool validUtf8(std::string_view s) {
  // fromUtf8 puts a replacement character where bytes are malformed, so encoding again gives other
  // bytes. A lone 0xFF comes back as EF BF BD and the comparison fails.
  const QByteArray bytes(s.data(), qsizetype(s.size()));
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

}  // namespace

// ---- Checks and pure helpers ----

std::optional<std::string> checkListValue(const std::vector<std::string>& working,
                                          const std::optional<std::string>& own, const std::string& value) {
  // The item being edited is itself in the working list, so its unchanged value must pass before
  // the search. With working {a, b} and own a: a is fine, b is refused, c is fine.
  if (own && value == *own) return std::nullopt;
  if (std::find(working.begin(), working.end(), value) != working.end())
    return tr(texts().existsTip(texts().value()));
  // No value means the text is accepted, as FieldCheck expects.
  return std::nullopt;
}

// Only keys have to be unique; two entries may hold the same value. As with lists, an entry may
// keep its own key.
std::optional<std::string> checkMapKey(const MapEntries& working, const std::optional<std::string>& ownKey,
                                       const std::string& key) {
  if (ownKey && key == *ownKey) return std::nullopt;
  for (const auto& [k, v] : working)
    if (k == key) return tr(texts().existsTip(texts().key()));
  return std::nullopt;
}

// An empty name is refused before anything else. A new script passes an empty labelBefore, so its
// name is compared with all the labels; an existing script may keep the one it has.
std::optional<std::string> checkScriptName(const std::vector<f::Script>& scripts, const std::string& labelBefore,
                                           const std::string& name) {
  if (name.empty()) return tr(texts().emptyTip(texts().name()));
  if (name != labelBefore)
    for (const auto& s : scripts)
      if (s.label == name) return tr(texts().existsTip(texts().name()));
  return std::nullopt;
}

// Redaction happens here, as the text is built, so what reaches the temporary file has already
// been through it. Newlines go between entries only: logs a and b give "a", a newline, "b", and no
// logs give an empty text.
std::string logsExportText(const std::vector<f::Log>& logs) {
  std::string out;
  for (const auto& l : logs) {
    if (!out.empty()) out += "\n";
    out += f::redactSecrets(f::textOf(l));
  }
  return out;
}

// Answers the resolved path when it lies below the providers folder, otherwise none. With home /h
// and providers /h/p/providers, "p/providers/x.yaml" gives /h/p/providers/x.yaml, while
// "p/providers/../x.yaml" resolves to /h/p/x.yaml and is refused.
std::optional<std::string> providerWritePath(const std::string& homeDir, const std::string& providersDir,
                                             const std::string& path) {
  if (path.empty() || homeDir.empty() || providersDir.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p(path);
  // A relative path counts from the home folder, not from the directory the process happens to run
  // in.
  if (p.is_relative()) p = fs::path(homeDir) / p;
  // Links resolved as far as the path exists, so none leads out.
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  // The root is resolved the same way as the path. If the providers folder were reached through a
  // link, a resolved path would not match an unresolved root.
  const fs::path root = fs::weakly_canonical(fs::path(providersDir), ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto x = real.begin();
  // Compared part by part, not as text: /h/providers2/x starts with the characters of
  // /h/providers, but its second part differs, so it is refused.
  for (; r != root.end(); ++r, ++x)
    if (x == real.end() || *x != *r) return std::nullopt;
  if (x == real.end()) return std::nullopt;  // the folder itself
  return real.string();
}

// The coroutines and the editor callbacks keep a pointer to this object, so it has to outlive the
// tasks and editor pages it starts.
PageActions::PageActions(ActionServices services) : s_(std::move(services)) {}

// ---- Ports dialog ----

QCoro::Task<void> PageActions::resetPortsToDefaults(PageContext dialog) {
  auto asked = s_.ui.confirm(tr(texts().resetTip()));
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) co_return;
  auto& patch = s_.container.notifier(state::patchVortaConfigProvider);
  // All five ports change in one state update, built from the current config, so listeners do not
  // see a half reset set and the other fields keep their values.
  patch.updateState([](const f::VortaConfig& c) {
    return c.with(&f::VortaConfig::mixedPort, std::int64_t{26800})
        .with(&f::VortaConfig::socksPort, std::int64_t{0})
        .with(&f::VortaConfig::port, std::int64_t{0})
        .with(&f::VortaConfig::redirPort, std::int64_t{0})
        .with(&f::VortaConfig::tproxyPort, std::int64_t{0});
  });
  // The ports dialog may have gone while the question was open. The defaults apply all the same;
  // only the close is skipped.
  dialog.closeIfMounted();
}

// ---- Added rules ----

QCoro::Task<void> PageActions::editGlobalRule(std::optional<f::Rule> rule) {
  // Without a rule the dialog makes a new one. Both cases end in saveRule, and a dismissed dialog
  // leaves the rules as they were.
  auto asked = s_.ui.editRule(std::move(rule));
  auto edited = co_await std::move(asked);
  if (!edited) co_return;
  s_.container.notifier(state::globalRulesProvider).saveRule(*edited);
}

// The selection is read after the answer, so what is deleted is what is selected at that moment.
// It is cleared last: clearing it first would leave selectedIds with nothing to return.
QCoro::Task<void> PageActions::deleteSelectedGlobalRules(std::string selectionKey) {
  auto asked = s_.ui.confirm(tr(texts().deleteMultipTip(texts().rule())));
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) co_return;
  s_.container.notifier(state::globalRulesProvider).deleteRules(selectedIds(s_.container, selectionKey));
  s_.container.notifier(state::selectedItemsProvider(selectionKey)).setState({});
}

// Same steps as editGlobalRule, but the rule goes to the notifier belonging to this profile id.
QCoro::Task<void> PageActions::editProfileAddedRule(std::int64_t profileId, std::optional<f::Rule> rule) {
  auto asked = s_.ui.editRule(std::move(rule));
  auto edited = co_await std::move(asked);
  if (!edited) co_return;
  s_.container.notifier(state::profileAddedRulesProvider(profileId)).saveRule(*edited);
}

// Keeps the order of deleteSelectedGlobalRules: confirm, delete by the selection, then clear the
// selection.
QCoro::Task<void> PageActions::deleteSelectedProfileAddedRules(std::int64_t profileId, std::string selectionKey) {
  auto asked = s_.ui.confirm(tr(texts().deleteMultipTip(texts().rule())));
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) co_return;
  s_.container.notifier(state::profileAddedRulesProvider(profileId))
      .deleteRules(selectedIds(s_.container, selectionKey));
  s_.container.notifier(state::selectedItemsProvider(selectionKey)).setState({});
}

// ---- Scripts ----

QCoro::Task<std::vector<f::Script>> PageActions::loadedScripts() {
  // Turns the whenReady callback into something to await. The callback holds its own copy of the
  // completion, and completing that copy resumes the await below.
  core::Completion<state::AsyncValue<std::vector<f::Script>>> loaded;
  auto sub = state::whenReady<std::vector<f::Script>>(
      s_.container, state::scriptsProvider,
      [loaded](const state::AsyncValue<std::vector<f::Script>>& v) mutable { loaded.complete(v); });
  auto scripts = co_await loaded;
  // The subscription has to live until the value arrives; after that it is dropped at once.
  sub = {};
  // A failed load gives an empty list, so callers cannot tell it from having no scripts.
  co_return scripts.hasData() ? *scripts.value : std::vector<f::Script>{};
}

// Without an id, or with an id not in the loaded list, the editor opens as for a new script: empty
// title and the default text.
QCoro::Task<void> PageActions::editScript(std::optional<std::int64_t> id, PageContext page) {
  std::optional<f::Script> script;
  if (id) {
    auto loading = loadedScripts();
    const auto known = co_await std::move(loading);
    for (const auto& s : known)
      if (s.id == *id) script = s;
  }
  std::string text(kDefaultScript);
  if (script)
    if (auto content = profiles::readScriptContent(s_.paths, *script)) text = *content;
  // Loading may have taken a while; if the page has closed meanwhile, no editor opens on top of
  // whatever is shown now.
  if (!page.isMounted()) co_return;
  // Kept apart from the request, so that the leave guard can compare the text at closing with the
  // one the editor started from.
  const std::string opening = text;
  EditorRequest request{.title = script ? script->label : std::string(),
                        .text = text,
                        .syntax = "javaScript",
                        .importAllowed = true,
                        .titleEditable = true};
  // The callbacks run long after this coroutine has ended, so they capture script by value. They
  // are plain lambdas that pass copies on; the running save keeps its data in its own coroutine
  // frame.
  request.save = [this, script](std::string title, std::string body, PageContext editor) {
    return saveScript(std::move(title), std::move(body), script, std::move(editor));
  };
  request.leaveGuard = [this, script, opening](std::string title, std::string body, PageContext editor) {
    return confirmLeaveScriptEditor(std::move(title), std::move(body), opening, script, std::move(editor));
  };
  s_.ui.openEditor(std::move(request));
}

// The answer tells the editor whether it may close. Unchanged text closes without a question.
QCoro::Task<bool> PageActions::confirmLeaveScriptEditor(std::string title, std::string text, std::string openingText,
                                                        std::optional<f::Script> script, PageContext editor) {
  if (text == openingText) co_return true;
  auto asked = s_.ui.confirm(tr(texts().saveChanges()));
  const bool save = co_await std::move(asked);
  // Declining, which includes dismissing the question, lets the page close with the edits dropped.
  // If the editor is already gone there is nothing to hold open.
  if (!save || !editor.isMounted()) co_return true;
  auto saving = saveScript(std::move(title), std::move(text), std::move(script), std::move(editor));
  co_await std::move(saving);
  // False even after a good save, because saveScript closes the editor itself. After a refused or
  // failed save the page must stay open so the text is not lost.
  co_return false;
}

// Settles the script's identity and name, writes the file, then updates the list and closes the
// editor. Every early return leaves the editor open with the user's text in it.
QCoro::Task<void> PageActions::saveScript(std::string title, std::string text, std::optional<f::Script> script,
                                          PageContext editor) {
  auto& scripts = s_.container.notifier(state::scriptsProvider);
  const std::string labelBefore = script ? script->label : std::string();
  f::Script next;
  if (script) {
    // An existing script keeps its other fields and takes only the new label; a new one gets its
    // record from the notifier.
    next = script->with(&f::Script::label, title);
  } else {
    auto made = scripts.create(title);
    if (!made) {
      widgets::reportSafeRunFailure({tr(texts().save()), made.error().Message(), "", true}, s_.ui.failureDisplay());
      co_return;
    }
    next = *made;
  }
  // The name is settled before the text is written: a refused save leaves
  // the script's file as it was.
  if (next.label.empty()) {
    auto loading = loadedScripts();
    const auto known = co_await std::move(loading);
    TextEditRequest ask{.title = tr(texts().save()), .hint = tr(texts().pleaseEnterScriptName())};
    // The check holds its own copies of the list and the old label, so it works for as long as the
    // dialog is open.
    ask.check = [known, labelBefore](const std::string& name) { return checkScriptName(known, labelBefore, name); };
    auto asking = s_.ui.editText(std::move(ask));
    auto name = co_await std::move(asking);
    // A dismissed name dialog cancels the whole save; nothing has been written yet.
    if (!name || name->empty()) co_return;
    next = next.with(&f::Script::label, *name);
  }
  // Asked again on the live list, since a title typed in the editor has not been through
  // checkScriptName and the list may have changed during the dialog. An unchanged label skips the
  // test, as it would find the script itself.
  if (next.label != labelBefore && scripts.hasLabel(next.label)) {
    s_.ui.inform(tr(texts().existsTip(texts().name())));
    co_return;
  }
  auto saved = profiles::saveScript(s_.paths, next, text);
  if (!saved) {
    widgets::reportSafeRunFailure({tr(texts().save()), saved.error().Message(), "", false}, s_.ui.failureDisplay());
    co_return;
  }
  // The list takes the record that the save returned, not next, and only after the file was
  // written, so a failed write does not alter the list.
  scripts.upsert(*saved);
  editor.closeIfMounted();
}

// The script leaves the list and the selection first, then its file goes. By then the deletion has
// happened for the user, so a file that cannot be removed is only logged.
QCoro::Task<void> PageActions::deleteScript(std::int64_t id, std::string selectionKey) {
  auto asked = s_.ui.confirm(tr(texts().deleteTip(texts().script())));
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) co_return;
  s_.container.notifier(state::scriptsProvider).removeById(id);
  s_.container.notifier(state::selectedItemProvider(selectionKey)).setState(std::nullopt);
  if (auto st = profiles::deleteScriptFile(s_.paths, id); !st)
    f::appLog("delete script file: " + st.error().Message(), f::LogLevel::warning);
}

// ---- Connections ----

QCoro::Task<krav::Status> PageActions::refreshConnections(ConnectionsPage page) {
  auto asking = s_.controller.getConnections();
  auto list = co_await std::move(asking);
  if (!list) co_return list.error();
  // The view is read after the request returned, so changes made to it meanwhile are kept and only
  // trackerInfos is replaced. On an error nothing is published and the page keeps its old list.
  ConnectionsView view = page.current ? page.current() : ConnectionsView{};
  view.trackerInfos = std::move(*list);
  if (page.publish) page.publish(std::move(view));
  co_return krav::Status{};
}

// The returned status is that of the refresh alone; a failed close does not appear in it.
QCoro::Task<krav::Status> PageActions::closeConnectionAndRefresh(ConnectionsPage page, std::string id) {
  // Sent at once; its answer is not awaited.
  core::detach(s_.controller.closeConnection(std::move(id)));
  auto refreshing = refreshConnections(std::move(page));
  auto refreshed = co_await std::move(refreshing);
  co_return refreshed;
}

QCoro::Task<krav::Status> PageActions::closeAllConnections(ConnectionsPage page) {
  core::detach(s_.controller.closeConnections());
  auto refreshing = refreshConnections(std::move(page));
  auto refreshed = co_await std::move(refreshing);
  co_return refreshed;
}

// ---- Logs ----

QCoro::Task<krav::Result<bool>> PageActions::exportLogsFile() {
  // A snapshot is taken here, and the job owns it, so the worker does not read the container while
  // new logs come in.
  std::vector<f::Log> logs = s_.container.read(state::logsProvider).list();
  std::function<std::string()> job = [logs = std::move(logs)] { return logsExportText(logs); };
  auto joining = profiles::onWorker<std::string>(s_.container.scheduler(), std::move(job));
  const std::string text = co_await std::move(joining);

  auto temp = s_.paths.tempFilePath();
  if (!temp) co_return temp.error();
  std::error_code ec;
  // The error is not looked at: if the folder is missing, the open below fails and reports it.
  fs::create_directories(fs::path(*temp).parent_path(), ec);
  // Only the user reads it while it waits for the save dialog.
  const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail when something already exists at that path, so an existing file is
  // not written into.
  if (fd < 0) co_return krav::Error::New("cannot create " + *temp);
  std::size_t done = 0;
  bool failed = false;
  // write may take fewer bytes than offered, so each round goes on from done. Of 10000 bytes, a
  // first write of 4096 leaves 5904 for the next. An empty text skips the loop and leaves an empty
  // file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (::close(fd) != 0) failed = true;
  if (failed) {
    // A partly written log is not left behind.
    fs::remove(*temp, ec);
    co_return krav::Error::New("cannot write " + *temp);
  }
  // saveFileAs removes the prepared file on every path.
  auto saved = f::saveFileAs(f::logFileName(), *temp, s_.saveDialog);
  // Done before the result is examined, so a failed save leaves no copy of the logs either.
  if (fs::exists(*temp, ec)) fs::remove(*temp, ec);
  if (!saved) co_return saved.error();
  // True when a file was saved, false when the save dialog was dismissed; neither is an error.
  co_return saved->has_value();
}

QCoro::Task<void> PageActions::exportLogsToFile(PageContext page) {
  std::function<QCoro::Task<krav::Result<bool>>()> work = [this] { return exportLogsFile(); };
  auto running = widgets::safeRun<bool>(std::move(work), {.title = tr(texts().exportLogs()), .silent = false},
                                        s_.ui.failureDisplay());
  auto chosen = co_await std::move(running);
  // Three outcomes meet here: a failure has been handled by safeRun and gives no value, a
  // dismissed dialog gives false and stays quiet, and only a real save on a page still shown is
  // announced.
  if (chosen && *chosen && page.isMounted()) s_.ui.inform(tr(texts().exportSuccess()));
}

// ---- List and map editors ----

QCoro::Task<bool> PageActions::editListItem(ListEditorState& state, std::optional<std::string> item) {
  // hasKey stays false, so the dialog has a value field only. The caller's state is held by
  // reference across the await and must live until the task ends; true means that working changed.
  KeyValueEditRequest ask{.title = tr(item ? texts().edit() : texts().add()),
                          .valueLabel = tr(texts().value()),
                          .value = item.value_or("")};
  ask.valueCheck = [working = state.working, item](const std::string& v) { return checkListValue(working, item, v); };
  auto asking = s_.ui.editKeyValue(std::move(ask));
  auto answer = co_await std::move(asking);
  if (!answer) co_return false;
  // The dialog's check ran on the list it was opened with.
  if (checkListValue(state.working, item, answer->value)) co_return false;
  auto copy = state.working;
  // An edited item is replaced where it stands; a new one, or one that left the list meanwhile,
  // goes to the end. From {a, b, c}, editing b to x gives {a, x, c}, and adding x gives {a, b, c,
  // x}.
  auto at = item ? std::find(copy.begin(), copy.end(), *item) : copy.end();
  if (at != copy.end()) *at = answer->value;
  else copy.push_back(answer->value);
  state.working = std::move(copy);
  co_return true;
}

QCoro::Task<bool> PageActions::resetListEditor(ListEditorState& state) {
  auto asked = s_.ui.confirm(tr(texts().resetPageChangesTip()));
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) co_return false;
  // Copied, not moved, so the editor can be reset again later.
  state.working = state.original;
  co_return true;
}

// Works like editListItem, with the key as the entry's identity. The old key is remembered because
// the answer may rename it.
QCoro::Task<bool> PageActions::editMapEntry(MapEditorState& state,
                                            std::optional<std::pair<std::string, std::string>> entry) {
  std::optional<std::string> ownKey;
  if (entry) ownKey = entry->first;
  KeyValueEditRequest ask{.title = tr(entry ? texts().edit() : texts().add()),
                          .hasKey = true,
                          .keyLabel = tr(texts().key()),
                          .key = entry ? entry->first : std::string(),
                          .valueLabel = tr(texts().value()),
                          .value = entry ? entry->second : std::string()};
  ask.keyCheck = [working = state.working, ownKey](const std::string& k) { return checkMapKey(working, ownKey, k); };
  auto asking = s_.ui.editKeyValue(std::move(ask));
  auto answer = co_await std::move(asking);
  if (!answer) co_return false;
  // Repeated on the current entries, as the dialog's check only knew those present when it opened.
  if (checkMapKey(state.working, ownKey, answer->key)) co_return false;
  auto copy = state.working;
  // The entries are an ordered sequence, so a renamed entry keeps its place: in {(a,1), (b,2)},
  // changing a to (c,3) gives {(c,3), (b,2)}.
  auto at = ownKey ? std::find_if(copy.begin(), copy.end(), [&](const auto& e) { return e.first == *ownKey; })
                   : copy.end();
  if (at != copy.end()) *at = {answer->key, answer->value};
  else copy.emplace_back(answer->key, answer->value);
  state.working = std::move(copy);
  co_return true;
}

QCoro::Task<bool> PageActions::resetMapEditor(MapEditorState& state) {
  auto asked = s_.ui.confirm(tr(texts().resetPageChangesTip()));
  const bool confirmed = co_await std::move(asked);
  if (!confirmed) co_return false;
  state.working = state.original;
  co_return true;
}

// ---- Providers ----

QCoro::Task<krav::Result<std::string>> PageActions::updateProvider(f::ExternalProvider provider) {
  // Through the container, not a row's own reference: the flag clears
  // also when the provider's row went away meanwhile.
  const std::string key = provider.providerUpdatingKey();
  // Whoever adds a return below must clear the flag before it, as the present ones do; otherwise
  // the provider stays marked as updating.
  auto flag = [this, key](bool on) { s_.container.notifier(state::isUpdatingProvider(key)).setState(on); };
  flag(true);
  auto updating = s_.controller.updateExternalProvider(provider.name);
  auto answer = co_await std::move(updating);
  if (!answer) {
    flag(false);
    co_return answer.error();
  }
  // The call went through but the core answered with a message. It is passed on as a value: an
  // error means the call failed, a text means the core refused, and an empty text means success.
  if (!answer->empty()) {
    flag(false);
    co_return *answer;
  }
  // The update's answer carries no provider data, so the new state is fetched separately.
  auto asking = s_.controller.getExternalProvider(provider.name);
  auto fresh = co_await std::move(asking);
  if (!fresh) {
    flag(false);
    co_return fresh.error();
  }
  // Stored before the flag clears, so whoever reacts to the end of the update already finds the
  // new data.
  s_.app.setProvider(*fresh);
  flag(false);
  co_return std::string();
}

QCoro::Task<void> PageActions::syncProvider(f::ExternalProvider provider) {
  // This lambda is itself a coroutine: its captures live in the function object, which must
  // therefore last until the task is done. It turns a refusal text into an error, so safeRun
  // handles both kinds of failure alike.
  std::function<QCoro::Task<krav::Result<bool>>()> work = [this, provider]() -> QCoro::Task<krav::Result<bool>> {
    auto updating = updateProvider(provider);
    auto answer = co_await std::move(updating);
    if (!answer) co_return answer.error();
    if (!answer->empty()) co_return krav::Error::New(*answer);
    co_return true;
  };
  auto running = widgets::safeRun<bool>(std::move(work), {.silent = false}, s_.ui.failureDisplay());
  co_await std::move(running);
  // Runs after a failure as well.
  s_.app.scheduleUpdateGroups();
}

QCoro::Task<void> PageActions::updateAllProviders() {
  // A copy, so that providers[i] still belongs to running[i] after the awaits, even when the
  // state's list changes.
  const auto providers = s_.container.read(state::providersProvider);
  // All at once, then every answer awaited.
  std::vector<QCoro::Task<krav::Result<std::string>>> running;
  // A QCoro task starts when it is called, so the updates overlap. Awaiting them in order costs
  // about as long as the slowest, not the sum.
  for (const auto& p : providers) running.push_back(updateProvider(p));
  FailureRows failures;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto answer = co_await std::move(running[i]);
    // Folds both kinds of failure into one text; an empty one means this provider succeeded and
    // gets no row.
    std::string message = answer ? *answer : answer.error().Message();
    if (!message.empty())
      failures.emplace_back(f::redactUrlQueries(providers[i].name), f::redactUrlQueries(message));
  }
  s_.app.scheduleUpdateGroups();
  if (!failures.empty()) s_.ui.showFailures(std::move(failures));
}

// Checks run from cheap to lasting: pick, path, encoding, core, disk, state. A refused path or
// text stops before the core sees it.
QCoro::Task<krav::Status> PageActions::uploadWork(f::ExternalProvider provider) {
  auto picked = f::pickFile(s_.openDialog, true);
  if (!picked) co_return picked.error();
  // A dismissed file dialog is a success that changed nothing.
  if (!*picked) co_return krav::Status{};
  const std::string bytes = (*picked)->bytes.value_or("");
  // Where it will be written, checked before anything changes.
  std::optional<std::string> target;
  // A provider without a path is only loaded into the core, and nothing is written to disk.
  if (provider.path && !provider.path->empty()) {
    auto home = s_.paths.homeDirPath();
    auto profilesDir = s_.paths.profilesDirPath();
    if (!home) co_return home.error();
    if (!profilesDir) co_return profilesDir.error();
    target = providerWritePath(*home, (fs::path(*profilesDir) / "providers").string(), *provider.path);
    if (!target) co_return krav::Error::New("provider path outside the providers folder: " + *provider.path);
  }
  if (!validUtf8(bytes)) co_return krav::Error::New("the file is not valid UTF-8 text");
  auto loading = s_.controller.sideLoadExternalProvider(provider.name, bytes);
  auto answer = co_await std::move(loading);
  if (!answer) co_return answer.error();
  if (!answer->empty()) co_return krav::Error::New(*answer);
  // Kept on disk only once the core took it.
  if (target) {
    std::error_code ec;
    // The error is left to the write that follows, which cannot succeed without the folder.
    fs::create_directories(fs::path(*target).parent_path(), ec);
    if (auto st = profiles::writeFileAtomically(*target, bytes); !st) co_return st;
  }
  auto asking = s_.controller.getExternalProvider(provider.name);
  auto fresh = co_await std::move(asking);
  if (!fresh) co_return fresh.error();
  s_.app.setProvider(*fresh);
  co_return krav::Status{};
}

// Wraps uploadWork's Status as a Result, the form safeRun takes. The groups are refreshed whatever
// the outcome, a dismissed file dialog included.
QCoro::Task<void> PageActions::uploadProvider(f::ExternalProvider provider) {
  std::function<QCoro::Task<krav::Result<bool>>()> work = [this, provider]() -> QCoro::Task<krav::Result<bool>> {
    auto uploading = uploadWork(provider);
    auto st = co_await std::move(uploading);
    if (!st) co_return st.error();
    co_return true;
  };
  auto running = widgets::safeRun<bool>(std::move(work), {.silent = true}, s_.ui.failureDisplay());
  co_await std::move(running);
  s_.app.scheduleUpdateGroups();
}

// ---- Proxies ----

QCoro::Task<void> PageActions::testCurrentGroupDelay(ShownProxies shown) {
  // Without a current group the names and the test URL stay empty, and the bulk test is called
  // with nothing to test.
  const auto group = s_.app.readCurrentGroupName();
  std::vector<std::string> names;
  std::optional<std::string> groupTestUrl;
  if (group) {
    // shown is optional and may know no list for the group; names then stays empty.
    if (shown)
      if (auto list = shown(*group)) names = *list;
    // The group's own test URL goes along when the group is found and has one.
    for (const auto& g : s_.app.readGroups())
      if (g.name == *group) groupTestUrl = g.testUrl;
  }
  // The shared bulk test: nested groups followed, the lists sorted again once.
  co_await proxies::testProxiesDelay(proxies::delayTestServicesOf(s_.container, s_.controller, s_.app),
                                     std::move(names), std::move(groupTestUrl));
}

}  // namespace tarvix::pages::actions
