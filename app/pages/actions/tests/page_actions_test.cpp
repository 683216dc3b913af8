// The page actions on their state, headless: scripts (the name settled
// before the text is written), the leave guard, ports reset, added rules,
// the list and map editors, and the log export (redacted, 0600, removed).
#include "actions_testing.hpp"

#include "foundation/paths.hpp"
#include "profiles/override_script.hpp"
#include "state/families.hpp"
#include "state/rule_notifiers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <sys/stat.h>

namespace tarvix::pages::actions {
namespace {

using namespace testing;
namespace f = foundation;
namespace fs = std::filesystem;
using profiles::testing::readAll;

// The fixture's tests set up the user's answers, run an action to its end through done, and then
// compare what the user was asked with the resulting state and files. Where a change reaches a
// list later, the test pumps until it shows before checking it. Several tables run on one shared
// state, so the order of their cases matters. The last test needs no fixture and checks a path
// function against a temporary folder.
class Actions : public ActionsWorld {
 protected:
  // Creates the record, writes its text, then lists the record that the save returned rather than
  // the one first created. The caller gets that same record, so its id and file path match the
  // list.
  f::Script storeScript(const std::string& label, const std::string& text) {
    auto made = h.container.notifier(state::scriptsProvider).create(label);
    EXPECT_TRUE(made);
    auto saved = profiles::saveScript(h.paths, *made, text);
    EXPECT_TRUE(saved);
    h.container.notifier(state::scriptsProvider).upsert(*saved);
    return *saved;
  }
  std::string scriptText(const f::Script& s) { return readAll(*profiles::scriptFilePath(h.paths, s)); }
};

TEST_F(Actions, ScriptNamesAreSettledBeforeTheTextIsWritten) {
  ASSERT_TRUE(scriptsSettle(0));
  const f::Script a = storeScript("A", "const main = (c) => c; // A\n");
  const f::Script b = storeScript("B", "// B\n");
  ASSERT_TRUE(scriptsSettle(2));
  // The whole list is kept, so the refused save below is checked against every field that equality
  // covers, not just the labels.
  const auto listed = scripts();

  // Editing A under B's name: the exists message, the list and A's text
  // as they were.
  TestPage editor;
  done(actions->saveScript("B", "// changed\n", a, editor.context()));
  EXPECT_EQ(ui.informed, std::vector<std::string>{"Current Name already exists"});
  EXPECT_EQ(scriptText(a), "const main = (c) => c; // A\n");
  EXPECT_EQ(scripts(), listed);
  EXPECT_EQ(readAll(*profiles::scriptFilePath(h.paths, b)), "// B\n");
  EXPECT_EQ(editor.closes, 0);

  // A new script without a name asks for one; a cancel leaves no file.
  auto files = [&] {
    // Counts the files themselves, so a file written before the name was settled would show even
    // if no list entry points to it.
    return std::distance(fs::directory_iterator(*h.paths.scriptsDirPath()), fs::directory_iterator());
  };
  const auto before = files();
  // Two ways to give no name: the dialog dismissed, and an empty text returned. Each takes one of
  // the two saves below, and neither may add a file or a list entry.
  ui.texts = {std::nullopt, std::string("")};
  done(actions->saveScript("", "// new\n", std::nullopt, editor.context()));
  done(actions->saveScript("", "// new\n", std::nullopt, editor.context()));
  ASSERT_EQ(ui.textRequests.size(), 2u);
  EXPECT_EQ(ui.textRequests[0].title, "Save");
  EXPECT_EQ(ui.textRequests[0].hint, "Please enter a script name");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(scripts().size(), 2u);

  // The name dialog's check.
  const struct {
    std::string name, error;
  } checks[] = {{"", "Name cannot be empty"}, {"B", "Current Name already exists"}, {"C", ""}};
  // The check is called directly on the request that was recorded. It gives no value for a good
  // name, which value_or turns into the empty string of the table's last row.
  for (const auto& c : checks)
    EXPECT_EQ(ui.textRequests[0].check(c.name).value_or(""), c.error) << c.name;

  // A name given: written, stored, the editor closed.
  ui.texts = {std::string("C")};
  done(actions->saveScript("", "// C\n", std::nullopt, editor.context()));
  ASSERT_TRUE(scriptsSettle(3));
  // Stays a default record if no script is called C, and then the label check below fails.
  f::Script c;
  for (const auto& s : scripts())
    if (s.label == "C") c = s;
  EXPECT_EQ(c.label, "C");
  EXPECT_EQ(scriptText(c), "// C\n");
  EXPECT_EQ(editor.closes, 1);
  // Renaming A to a free name keeps its id; an editor gone is not closed.
  editor.shown = false;
  done(actions->saveScript("A2", "// A2\n", a, editor.context()));
  ASSERT_TRUE(h.pumpUntil([&] {
    auto l = scripts();
    // Id and label are matched together: a second script called A2 beside an unchanged A would not
    // satisfy this.
    return std::any_of(l.begin(), l.end(), [&](const f::Script& s) { return s.id == a.id && s.label == "A2"; });
  }));
  // Read through the old record, which still carries the label A: the new text must be found at
  // the path made from it, so a rename may not move the file.
  EXPECT_EQ(scriptText(a), "// A2\n");
  EXPECT_EQ(editor.closes, 1);
}

TEST_F(Actions, ScriptEditorOpensGuardsAndDeletes) {
  ASSERT_TRUE(scriptsSettle(0));
  const f::Script a = storeScript("A", "// A\n");
  ASSERT_TRUE(scriptsSettle(1));
  TestPage page;
  done(actions->editScript(std::nullopt, page.context()));
  done(actions->editScript(a.id, page.context()));
  // The third call comes from a page that is gone, so three calls open only two editors.
  page.shown = false;
  done(actions->editScript(a.id, page.context()));
  ASSERT_EQ(ui.editors.size(), 2u);
  EXPECT_EQ(ui.editors[0].title, "");
  EXPECT_EQ(ui.editors[0].text, "const main = (config) => {\n  return config;\n}");
  EXPECT_EQ(ui.editors[0].syntax, "javaScript");
  EXPECT_TRUE(ui.editors[0].importAllowed && ui.editors[0].titleEditable);
  EXPECT_EQ(ui.editors[1].title, "A");
  EXPECT_EQ(ui.editors[1].text, "// A\n");

  // The leave guard: only the text counts.
  TestPage editor;
  // The guard returns whether the page may be left. A changed title with the same text leaves
  // unasked, and a no leaves without saving. A yes saves and returns false, and the one close
  // counted after the loop belongs to that save. It comes last because it changes the file.
  const struct {
    std::string title, text;
    std::optional<bool> answer;  // none: nothing asked
    bool leaves;
  } cases[] = {
      {"renamed", "// A\n", std::nullopt, true},
      {"A", "// edited\n", false, true},
      {"A", "// edited\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.title);
    // Cleared for each case, so the count below is 0 or 1 for this case alone.
    ui.confirmed.clear();
    if (c.answer) ui.confirms = {*c.answer};
    auto guard = ui.editors[1].leaveGuard(c.title, c.text, editor.context());
    EXPECT_EQ(done(std::move(guard)), c.leaves);
    EXPECT_EQ(ui.confirmed.size(), c.answer ? 1u : 0u);
    if (c.answer) EXPECT_EQ(ui.confirmed[0], "Do you want to save the changes?");
  }
  EXPECT_EQ(scriptText(a), "// edited\n");  // the yes saved it
  EXPECT_EQ(editor.closes, 1);

  // Delete: asked first; the selection cleared, the file gone.
  h.container.notifier(state::selectedItemProvider("scripts")).setState(std::to_string(a.id));
  // A no comes first and must leave the script listed; only the second call, answered yes, may
  // delete it.
  ui.confirms = {false};
  done(actions->deleteScript(a.id, "scripts"));
  EXPECT_EQ(ui.confirmed.back(), "Are you sure you want to delete the current Script?");
  EXPECT_EQ(scripts().size(), 1u);
  ui.confirms = {true};
  done(actions->deleteScript(a.id, "scripts"));
  EXPECT_TRUE(scriptsSettle(0));
  EXPECT_FALSE(h.container.read(state::selectedItemProvider("scripts")));
  EXPECT_FALSE(fs::exists(*profiles::scriptFilePath(h.paths, a)));
}

TEST_F(Actions, PortsResetToTheirDefaults) {
  // Five different ports, none at its default, so a port that the reset misses shows up with its
  // own value. The LAN switch is no port and must come through unchanged.
  setPatch([](f::VortaConfig c) {
    return c.with(&f::VortaConfig::mixedPort, std::int64_t{7890})
        .with(&f::VortaConfig::socksPort, std::int64_t{7891})
        .with(&f::VortaConfig::port, std::int64_t{7892})
        .with(&f::VortaConfig::redirPort, std::int64_t{7893})
        .with(&f::VortaConfig::tproxyPort, std::int64_t{7894})
        .with(&f::VortaConfig::allowLan, true);
  });
  TestPage dialog;
  ui.confirms = {false};
  done(actions->resetPortsToDefaults(dialog.context()));
  EXPECT_EQ(h.container.read(state::patchVortaConfigProvider).mixedPort, 7890);
  EXPECT_EQ(ui.confirmed, std::vector<std::string>{"Make sure to reset"});
  ui.confirms = {true};
  done(actions->resetPortsToDefaults(dialog.context()));
  const auto c = h.container.read(state::patchVortaConfigProvider);
  // The mixed port goes back to 26800 and the other four to 0. The dialog closes once over both
  // calls, so the refused reset left it open.
  EXPECT_EQ(std::vector<std::int64_t>({c.mixedPort, c.socksPort, c.port, c.redirPort, c.tproxyPort}),
            std::vector<std::int64_t>({26800, 0, 0, 0, 0}));
  EXPECT_TRUE(c.allowLan);
  EXPECT_EQ(dialog.closes, 1);
}

TEST_F(Actions, AddedRulesAreSavedAndSelectedOnesDeleted) {
  auto rules = [&] { return h.container.read(state::globalRulesProvider); };
  // The empty listener keeps the provider subscribed while the test polls it.
  h.subs.push_back(h.container.listen(state::globalRulesProvider,
                                      state::Listener<state::AsyncValue<std::vector<f::Rule>>>([](auto&, auto&) {})));
  // One answer for each of the three calls below. The first is a dismissal, so three calls give
  // two rules.
  ui.rules = {std::nullopt, f::Rule{.id = 11, .value = "DOMAIN,a.example,DIRECT"},
              f::Rule{.id = 12, .value = "DOMAIN,b.example,REJECT"}};
  done(actions->editGlobalRule(std::nullopt));  // dismissed
  done(actions->editGlobalRule(std::nullopt));
  done(actions->editGlobalRule(std::nullopt));
  // Gives an empty list while the provider has no data yet, so it can be polled before the first
  // load ends.
  auto values = [&] {
    std::vector<std::string> out;
    auto v = rules();
    if (v.hasData())
      for (const auto& r : *v.value) out.push_back(r.value);
    return out;
  };
  ASSERT_TRUE(h.pumpUntil([&] { return values().size() == 2; }, 10s));
  // The same id with a new value: the rule is replaced, and the count stays at 2. The wait looks
  // for the new value because the count is the same before and after.
  ui.rules = {f::Rule{.id = 11, .value = "DOMAIN,a.example,PROXY"}};
  done(actions->editGlobalRule(f::Rule{.id = 11, .value = "DOMAIN,a.example,DIRECT"}));
  ASSERT_TRUE(h.pumpUntil([&] {
    auto v = values();
    return std::find(v.begin(), v.end(), "DOMAIN,a.example,PROXY") != v.end();
  }, 10s));
  EXPECT_EQ(values().size(), 2u);

  // Selected keys are rule ids as text, so "11" picks the rule edited above and leaves number 12.
  h.container.notifier(state::selectedItemsProvider("rules")).setState(state::ItemKeys{"11"});
  ui.confirms = {true};
  done(actions->deleteSelectedGlobalRules("rules"));
  EXPECT_EQ(ui.confirmed.back(), "Are you sure you want to delete the selected Rule?");
  ASSERT_TRUE(h.pumpUntil([&] { return values() == std::vector<std::string>{"DOMAIN,b.example,REJECT"}; }, 10s));
  EXPECT_TRUE(h.container.read(state::selectedItemsProvider("rules")).empty());

  // A profile's own added rules: the same steps on its list only.
  const f::Profile p = storeProfile("Work", "rules:\n  - MATCH,DIRECT\n");
  h.subs.push_back(h.container.listen(state::profileAddedRulesProvider(p.id),
                                      state::Listener<state::AsyncValue<std::vector<f::Rule>>>([](auto&, auto&) {})));
  auto added = [&] {
    std::vector<std::int64_t> ids;
    auto v = h.container.read(state::profileAddedRulesProvider(p.id));
    if (v.hasData())
      for (const auto& r : *v.value) ids.push_back(r.id);
    return ids;
  };
  ui.rules = {f::Rule{.id = 21, .value = "DOMAIN,c.example,DIRECT"},
              f::Rule{.id = 22, .value = "DOMAIN,d.example,DIRECT"}};
  done(actions->editProfileAddedRule(p.id, std::nullopt));
  done(actions->editProfileAddedRule(p.id, std::nullopt));
  ASSERT_TRUE(h.pumpUntil([&] { return added().size() == 2; }, 10s));
  // The key "x" is no number and matches no rule: it must neither stop the delete nor take rule 22
  // with it.
  h.container.notifier(state::selectedItemsProvider("added")).setState(state::ItemKeys{"21", "x"});
  ui.confirms = {true};
  done(actions->deleteSelectedProfileAddedRules(p.id, "added"));
  ASSERT_TRUE(h.pumpUntil([&] { return added() == std::vector<std::int64_t>{22}; }, 10s));
  // The profile's rules came and went without touching the global list.
  EXPECT_EQ(values(), std::vector<std::string>{"DOMAIN,b.example,REJECT"});
}

TEST_F(Actions, ListAndMapEditors) {
  // Edits change the working list only; a reset copies the original back, here the single item x.
  ListEditorState list{.working = {"a", "b", "c"}, .original = {"x"}};
  // All cases run on the same list, so each one's wanted list is the next one's start. The d
  // appended by the second case is therefore in every later row.
  struct Case {
    std::optional<std::string> item;
    std::optional<std::string> answer;
    std::vector<std::string> want;
    bool changed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"a", "b", "c"}, false},      // dismissed
      {std::nullopt, "d", {"a", "b", "c", "d"}, true},            // appended
      {std::string("b"), "b", {"a", "b", "c", "d"}, true},        // own value: kept in place
      {std::string("b"), "B", {"a", "B", "c", "d"}, true},        // replaced at its place
      {std::string("a"), "c", {"a", "B", "c", "d"}, false},       // another item's value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.value_or("<new>") + " -> " + c.answer.value_or("<none>"));
    ui.keyValues = {c.answer ? std::optional<KeyValueAnswer>(KeyValueAnswer{.value = *c.answer}) : std::nullopt};
    // The result tells whether the answer was taken, not whether the list differs: b answered with
    // b gives true and an equal list, while a answered with c is refused because c is another
    // item.
    EXPECT_EQ(done(actions->editListItem(list, c.item)), c.changed);
    EXPECT_EQ(list.working, c.want);
  }
  // Each case made one request, so index 0 is the first add and index 2 the edit of b.
  EXPECT_EQ(ui.keyValueRequests[0].title, "Add");
  EXPECT_EQ(ui.keyValueRequests[2].title, "Edit");
  EXPECT_FALSE(ui.keyValueRequests[0].hasKey);
  // An edit accepts its own value but not that of another item, so b passes and a is refused.
  EXPECT_EQ(ui.keyValueRequests[2].valueCheck("b"), std::nullopt);
  EXPECT_EQ(ui.keyValueRequests[2].valueCheck("a").value_or(""), "Current Value already exists");

  ui.confirms = {false, true};
  EXPECT_FALSE(done(actions->resetListEditor(list)));
  EXPECT_EQ(ui.confirmed.back(), "The current page has changes. Are you sure you want to reset?");
  EXPECT_TRUE(done(actions->resetListEditor(list)));
  EXPECT_EQ(list.working, std::vector<std::string>{"x"});

  MapEditorState map{.working = {{"k1", "v1"}, {"k2", "v2"}}, .original = {}};
  // The answers serve the three calls in order: k1 gets w1, then k1 tries to become k2, which is
  // taken, then k3 is added.
  ui.keyValues = {KeyValueAnswer{.key = "k1", .value = "w1"}, KeyValueAnswer{.key = "k2", .value = "x"},
                  KeyValueAnswer{.key = "k3", .value = "v3"}};
  EXPECT_TRUE(done(actions->editMapEntry(map, std::pair<std::string, std::string>{"k1", "v1"})));
  // The entry is passed as it now stands, with w1 from the call before. The refusal must leave
  // both k1 and k2 as they were.
  EXPECT_FALSE(done(actions->editMapEntry(map, std::pair<std::string, std::string>{"k1", "w1"})));
  EXPECT_TRUE(done(actions->editMapEntry(map, std::nullopt)));
  EXPECT_EQ(map.working, (MapEntries{{"k1", "w1"}, {"k2", "v2"}, {"k3", "v3"}}));
  EXPECT_TRUE(ui.keyValueRequests.back().hasKey);
  EXPECT_EQ(ui.keyValueRequests.back().keyCheck("k2").value_or(""), "Current Key already exists");
  ui.confirms = {true};
  // The original map is empty, so the reset leaves nothing.
  EXPECT_TRUE(done(actions->resetMapEditor(map)));
  EXPECT_TRUE(map.working.empty());
}

TEST_F(Actions, ExportedLogsAreRedactedPrivateAndTheirTemporaryFileGoes) {
  auto& logs = h.container.notifier(state::logsProvider);
  // One secret sits in a URL's query and one in a key=value text, so both forms have to be caught
  // by the redaction.
  logs.appendBounded(
      f::Log{.logLevel = f::LogLevel::info, .payload = "fetch https://sub.example/x?token=s3cr3t", .dateTime = "t1"});
  logs.appendBounded(f::Log{.logLevel = f::LogLevel::warning, .payload = "password=hunter2", .dateTime = "t2"});
  const fs::path out = h.dir / "exported.log";
  std::string tempSeen;
  unsigned mode = 0;
  // The temporary file is gone once the export ends, so its path and mode are taken while the save
  // is under way.
  duringSave = [&] {
    for (const auto& e : fs::directory_iterator(fs::path(*h.paths.tempFilePath()).parent_path())) {
      struct stat st {};
      if (e.path().filename().string().rfind("temp", 0) == 0 && ::stat(e.path().c_str(), &st) == 0) {
        tempSeen = e.path().string();
        // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
        mode = st.st_mode & 0777;
      }
    }
  };
  // Cancelled: false, nothing left behind.
  EXPECT_FALSE(*done(actions->exportLogsFile()));
  // Must hold before the checks below, since an empty path does not exist either and the last one
  // would pass without any file having been seen.
  ASSERT_FALSE(tempSeen.empty());
  EXPECT_EQ(mode, 0600u);
  EXPECT_FALSE(fs::exists(tempSeen));

  savePath = out.string();
  TestPage page;
  done(actions->exportLogsToFile(page.context()));
  EXPECT_EQ(ui.informed, std::vector<std::string>{"Export Success"});
  EXPECT_EQ(suggestedNames.back(), f::logFileName());
  EXPECT_FALSE(fs::exists(tempSeen));
  const std::string text = readAll(out);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The whole query is replaced, parameter name included, while the host and path stay readable.
  EXPECT_NE(text.find("payload: fetch https://sub.example/x?<redacted>"), std::string::npos) << text;
  // Two entries with one line break: it separates them, and none follows the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.rfind("Log(logLevel: ", 0), 0u) << text;
}

TEST(ProviderWritePath, OnlyInsideTheProvidersFolder) {
  krav::testsupport::TempDir dir{"tarvix-provider-path"};
  const fs::path home = dir.path();
  const fs::path providers = home / "profiles" / "providers";
  fs::create_directories(providers / "1");
  fs::create_directories(home / "elsewhere");
  // The link lies inside the providers folder but leads out of it, so comparing the path's text
  // alone would wrongly allow the case that uses it.
  fs::create_directory_symlink(home / "elsewhere", providers / "link");
  // Relative paths count from the home folder, so "profiles/providers/../../x" ends at x directly
  // under home and is refused. The target need not exist: the first case names a proxies folder
  // that was never made. The providers folder itself is no valid target.
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {(providers / "1" / "proxies" / "abc").string(), true},
      {"profiles/providers/1/x.yaml", true},
      {"../../x", false},
      {"profiles/providers/../../x", false},
      {(home / "config.yaml").string(), false},
      {(providers / "link" / "x").string(), false},
      {providers.string(), false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(providerWritePath(home.string(), providers.string(), c.path).has_value(), c.allowed) << c.path;
}

}  // namespace
}  // namespace tarvix::pages::actions
