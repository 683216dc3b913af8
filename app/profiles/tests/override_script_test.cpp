/*
 * Runs JavaScript override scripts in the runner program and checks what comes back. A
 * configuration goes from JSON text to an object, then with the script source and the limits into
 * runOverrideScript, which gives either the changed object or an error whose text the tests
 * search. The failing scripts form one table that shares a single test body, and its expected text
 * also picks the time limit. The last test covers how scripts are stored: they are saved, read and
 * deleted as files in a temporary folder.
 */
#include "profiles/override_script.hpp"

#include "foundation/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace tarvix::profiles {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

ScriptRunnerOptions quickOptions() {
  ScriptRunnerOptions o;
  o.runnerPath = TARVIX_SCRIPT_RUNNER;
  // 64 << 20 is 67108864 bytes, that is 64 MiB.
  o.memoryBytes = std::size_t(64) << 20;
  o.timeLimit = 1000ms;
  // Longer than timeLimit by three seconds, which leaves room for an overrun to be reported as a
  // time limit before killAfter is reached.
  o.killAfter = 4000ms;
  return o;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON with an object at the
// top. Returning by value lets the object outlive the temporary parse result.
bj::object config(std::string_view json) { return foundation::parseJson(json)->as_object(); }

constexpr const char* kIdentity = "const main = (config) => {\n  return config;\n}";

TEST(OverrideScript, IdentityKeepsTheConfigurationAndAddsProxyProviders) {
  auto in = config(R"({"mixed-port":7890,"rules":["MATCH,DIRECT"],"proxies":[{"name":"a","port":1}],)"
                   R"("text":"\u00e9\u2028\"q\"","__proto__":{"polluted":true}})");
  auto out = runOverrideScript(kIdentity, in, quickOptions());
  ASSERT_TRUE(out) << out.error().Message();
  auto expected = in;
  // The single difference allowed: the input has no "proxy-providers", and the output has an empty
  // object there.
  expected["proxy-providers"] = bj::object();
  EXPECT_EQ(*out, expected);

  // A "__proto__" key is data, not the object's prototype.
  auto probe = runOverrideScript(
      "function main(c) { c.seen = ({}).polluted === undefined && c.__proto__.polluted === true "
      "&& Object.keys(c).includes('__proto__'); return c; }",
      in, quickOptions());
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->at("seen"), true);
}

TEST(OverrideScript, ScriptsChangeTheConfiguration) {
  // "proxy-providers" is null in the input, and setting a property on null throws in JavaScript.
  // The script can succeed only because main already receives an object in its place.
  auto out = runOverrideScript(
      "function main(c) { c.rules.unshift('DOMAIN,x.test,DIRECT'); c['proxy-providers'].p = {type: 'file'};"
      " return c; }",
      config(R"({"rules":["MATCH,Proxy"],"proxy-providers":null})"), quickOptions());
  ASSERT_TRUE(out) << out.error().Message();
  // Comparing the text also pins the order of the keys, which comparing two objects would ignore.
  EXPECT_EQ(foundation::jsonText(*out),
            R"({"rules":["DOMAIN,x.test,DIRECT","MATCH,Proxy"],"proxy-providers":{"p":{"type":"file"}}})");
}

// Every script of this table fails; `expect` is a part of the error text.
struct Failing {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  const char* script;
  // An empty text is found in every message, so such a row asks just for a failure. The exact text
  // "time limit" also selects the short limit in the test body.
  const char* expect;
};

class OverrideScriptFails : public ::testing::TestWithParam<Failing> {};

TEST_P(OverrideScriptFails, WithAClearError) {
  auto options = quickOptions();
  // Only the rows about the time limit want it short: the others end by
  // their own fault, which a loaded machine takes longer to reach. Below a
  // second the runner's CPU limit is its least (2 s), which a regular
  // expression that never looks at the clock runs into.
  if (std::string_view(GetParam().expect) != "time limit") {
    options.timeLimit = 20s;
    options.killAfter = 25s;
  } else {
    // killAfter keeps the 4 s of quickOptions here, which is above the runner's 2 s CPU minimum,
    // so that minimum can act first.
    options.timeLimit = 500ms;
  }
  auto out = runOverrideScript(GetParam().script, config(R"({"rules":[]})"), options);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find(GetParam().expect), std::string::npos) << out.error().Message();
}


// loopInTryCatch swallows what a script can catch, so the time limit has to end it from outside
// the script's own error handling. hugeString doubles its text each round and would hold 2^26
// characters after 26 rounds; its row leaves open which limit stops it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverrideScriptFails,
    ::testing::Values(
        Failing{"async", "async function main(c) { return c; }", "promise"},
        Failing{"promise", "function main(c) { return Promise.resolve(c); }", "promise"},
        Failing{"function", "function main(c) { return main; }", "function"},
        Failing{"number", "function main(c) { return 42; }", "number"},
        Failing{"array", "function main(c) { return [c]; }", "array"},
        Failing{"nothing", "function main(c) {}", "not an object"},
        Failing{"noMain", "const x = 1;", "'main' is not defined"},
        Failing{"syntax", "function main(c) { return c", "SyntaxError"},
        Failing{"throws", "function main(c) { throw new Error('bad profile'); }", "Error: bad profile"},
        Failing{"noStd", "function main(c) { std.exit(0); return c; }", "'std' is not defined"},
        Failing{"noOs", "function main(c) { os.exec(['true']); return c; }", "'os' is not defined"},
        Failing{"noImport", "import * as os from 'os'; function main(c) { return c; }", "SyntaxError"},
        // Hostile scripts: each ends within its limits.
        Failing{"loopInTryCatch", "function main(c) { for (;;) { try { while (true) {} } catch (e) {} } }",
                "time limit"},
        Failing{"regexBacktracking",
                "function main(c) { /(a+)+$/.test('a'.repeat(100000) + 'b'); return c; }", "time limit"},
        Failing{"hugeString", "function main(c) { let s = 'x'; for (;;) s += s; }", ""},
        Failing{"memory", "function main(c) { const a = []; for (;;) a.push(new Array(100000).fill(7)); }",
                "out of memory"},
        Failing{"recursion", "function f(n) { return f(n + 1) + 1; } function main(c) { return f(0); }",
                "stack overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverrideScript, NoGlobalSurvivesARun) {
  auto first = runOverrideScript("globalThis.left = 1; Object.prototype.leak = 2; function main(c) { return c; }",
                                 config("{}"), quickOptions());
  ASSERT_TRUE(first) << first.error().Message();
  // typeof gives "undefined" for an undeclared name where a plain read would throw, so the script
  // reaches its return in either case and reports what it saw.
  auto second = runOverrideScript(
      "function main(c) { c.left = typeof left; c.leak = typeof ({}).leak; return c; }", config("{}"),
      quickOptions());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->at("left"), "undefined");
  EXPECT_EQ(second->at("leak"), "undefined");
}

TEST(OverrideScript, OutputIsCapped) {
  auto o = quickOptions();
  o.outputCap = 1000;
  // The script itself succeeds; its 5000 characters of text push the result over the cap of 1000
  // bytes, and the whole run fails instead of returning a cut result.
  auto out = runOverrideScript("function main(c) { c.big = 'y'.repeat(5000); return c; }", config("{}"), o);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("larger than 1000 bytes"), std::string::npos) << out.error().Message();
}

TEST(OverrideScript, ARunnerThatReadsNothingFailsWithoutEndingTheApp) {
  auto o = quickOptions();
  // This program exits at once with success and reads no input, so a good exit status alone must
  // not count as a result.
  o.runnerPath = "/bin/true";
  bj::object big;
  // 4 MiB is far more than a default Linux pipe buffers, so the input cannot be handed over in
  // full before the reader is gone. Writing to a pipe without a reader raises SIGPIPE, which by
  // default ends the process.
  big["blob"] = std::string(4 << 20, 'x');
  auto out = runOverrideScript(kIdentity, big, o);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("gave no result"), std::string::npos) << out.error().Message();
}

TEST(OverrideScript, AMissingRunnerFails) {
  auto o = quickOptions();
  o.runnerPath = "/nonexistent/tarvix-script-runner";
  auto out = runOverrideScript(kIdentity, config("{}"), o);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("start /nonexistent/tarvix-script-runner"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::profiles

#include "core/tests/core_testing.hpp"

namespace tarvix::profiles {
namespace {

TEST(ScriptFiles, SaveMakesTheFolderReadGivesTheTextDeleteRemovesIt) {
  krav::testsupport::TempDir dir{"tarvix-script-files"};
  foundation::AppPaths paths(std::make_unique<core::testing::TestFolders>(dir.path()));
  // The file is named after the id, not the label: id 77 gives "77.js".
  const foundation::Script script{.id = 77, .label = "s"};
  EXPECT_EQ(readScriptContent(paths, script), std::nullopt);
  auto saved = saveScript(paths, script, "const main = (c) => c;");
  ASSERT_TRUE(saved) << saved.error().Message();
  // saveScript returns a script with a new update time; the one passed in is const and keeps its
  // old time, yet still finds the file because its id is the same.
  EXPECT_NE(saved->lastUpdateTime, script.lastUpdateTime);
  EXPECT_EQ(readScriptContent(paths, script), "const main = (c) => c;");
  EXPECT_EQ(scriptReader(paths)(script), "const main = (c) => c;");
  EXPECT_EQ(*scriptFilePath(paths, script), *paths.scriptsDirPath() + "/77.js");
  ASSERT_TRUE(deleteScriptFile(paths, 77));
  EXPECT_EQ(readScriptContent(paths, script), std::nullopt);
  // Deleting a file that is already gone counts as success, so a delete can be repeated.
  EXPECT_TRUE(deleteScriptFile(paths, 77));
}

}  // namespace
}  // namespace tarvix::profiles
