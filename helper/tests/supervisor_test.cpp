/*
 * Drives CoreSupervisor directly, with small shell scripts in place of the core, through starting,
 * capturing output, replacing, refusing and killing. The outcome is read from the text start_core
 * returns (empty on success), from the state line that opens core_logs(), from the log's pid and
 * output lines, and from /proc. Output and exits arrive on their own time and are polled for,
 * while the effects of start_core and kill_core are checked as soon as they return.
 */
#include "helper_testing.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace krav::helper {
namespace {

namespace ts = krav::testsupport;
using testing::Alive;
using testing::Contains;
using testing::Eventually;
using testing::Messages;
using testing::StartedPid;

class SupervisorTest : public ::testing::Test {
 protected:
  ts::TempDir dir{"krav-sup"};
  std::filesystem::path core = dir / "KravCore";
  std::shared_ptr<HelperLog> log = std::make_shared<HelperLog>(dir / "helper.log");
  std::unique_ptr<CoreSupervisor> supervisor;

  // A supervisor that trusts the script written as the core.
  CoreSupervisor& Trusting(const std::string& script, SupervisorOptions options = {}) {
    // The script has to be in place before its digest is taken. The digest stays fixed afterwards,
    // so a test that writes another script gets a core that is no longer trusted.
    testing::WriteScript(core, script);
    options.core_file = core;
    options.expected_digest = sha256_file(core);
    supervisor = std::make_unique<CoreSupervisor>(std::move(options), log);
    return *supervisor;
  }
  bool Logged(const std::string& message) {
    return Eventually([&] { return Contains(Messages(*log), message); });
  }
};

TEST_F(SupervisorTest, StartsTheVerifiedCoreWithItsPortAndKeepsItsOutput) {
  // The script covers the ways a line can end: a plain newline, CR LF with the CR removed, and
  // "last" with no newline at all, which must still be logged when the stream ends.
  auto& s = Trusting("echo \"arg=$1 count=$#\"\nprintf 'crlf\\r\\n'\necho oops >&2\nprintf 'last'\nexit 3\n");
  // The core gets the parsed number, not the text of the request: " +08080 " arrives as the single
  // argument 8080.
  EXPECT_EQ(s.start_core({" +08080 "}), "");
  for (auto line : {"[out] arg=8080 count=1", "[out] crlf", "[out] last", "[out] stream closed", "[err] oops",
                    "[err] stream closed"})
    EXPECT_TRUE(Logged(line)) << line;
  EXPECT_TRUE(Eventually([&] { return s.core_logs().starts_with("# core: exited code=3\n"); })) << s.core_logs();
  EXPECT_NE(s.core_logs().find(fmt::format("[helper] core started pid={}", StartedPid(*log))), std::string::npos);
  EXPECT_FALSE(s.core_logs().ends_with("\n"));
  // Killing a core that has already exited clears its exit code, and the state returns to "not
  // running".
  s.kill_core();
  EXPECT_TRUE(s.core_logs().starts_with("# core: not running\n"));
}

TEST_F(SupervisorTest, StopKillsARunningCoreAndANewStartReplacesIt) {
  auto& s = Trusting("exec sleep 1000\n");
  ASSERT_EQ(s.start_core({"8080"}), "");
  pid_t first = StartedPid(*log);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(s.core_logs().starts_with("# core: running\n"));
  // No stop is needed in between: start_core ends the old core before it returns, so the checks
  // below need no polling.
  ASSERT_EQ(s.start_core({"8081"}), "");
  pid_t second = StartedPid(*log);
  EXPECT_NE(first, second);
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(second));
  s.kill_core();
  EXPECT_FALSE(Alive(second));
  EXPECT_TRUE(s.core_logs().starts_with("# core: not running\n"));
  s.kill_core();  // nothing left to stop
}

TEST_F(SupervisorTest, RefusesAnythingButTheVerifiedCore) {
  auto& s = Trusting("exec sleep 1000\n");
  std::string expected = sha256_file(core);
  // A verified core is kept running so that the refusals below can be shown to leave it alone.
  ASSERT_EQ(s.start_core({"8080", }), "");
  pid_t running = StartedPid(*log);

  auto mismatch = [&](const std::string& actual) {
    return "The SHA256 hash of the program requesting execution is: " + actual +
           ". The helper program only allows execution of applications with the SHA256 hash: " + expected + ".";
  };
  testing::WriteScript(core, "exec sleep 1001\n");
  EXPECT_EQ(s.start_core({"8080"}), mismatch(sha256_file(core)));
  std::filesystem::remove(core);
  EXPECT_EQ(s.start_core({"8080"}), "core executable not found next to helper");
  std::filesystem::create_directory(core);
  // A directory exists but cannot be hashed, so the reply is a mismatch with an empty digest, not
  // "not found".
  EXPECT_EQ(s.start_core({"8080"}), mismatch(""));
  // The directory is still in the core's place, so getting this message shows that the argument is
  // checked before the file.
  EXPECT_EQ(s.start_core({" 0"}), "invalid core argument:  0");
  // None of the refusals touched the running core.
  EXPECT_TRUE(Alive(running));
  // StartedPid takes the last start line, so an equal pid means that no refusal logged a new
  // start.
  EXPECT_EQ(StartedPid(*log), running);
}

TEST_F(SupervisorTest, CoreThatCannotBeStartedIsReported) {
  auto& s = Trusting("exit 0\n");
  ::chmod(core.c_str(), 0644);
  // Changing the mode leaves the content and its digest as they were, so verification passes and
  // only the exec fails. With no execute bit set at all, even root is refused.
  EXPECT_EQ(s.start_core({"8080"}), "Permission denied (os error 13)");
  EXPECT_TRUE(Contains(Messages(*log), "[helper] spawn failed: Permission denied (os error 13)"));
  EXPECT_TRUE(s.core_logs().starts_with("# core: not running\n"));
}

TEST_F(SupervisorTest, OutputThatIsNotUtf8EndsOnlyThatStream) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The later "more" goes to the stream
  // already given up, and exit code 0 shows that this write did not end the core.
  auto& s = Trusting("printf 'bad\\377\\n' >&2\necho after\necho more >&2\nexit 0\n");
  ASSERT_EQ(s.start_core({"8080"}), "");
  EXPECT_TRUE(Logged("[err] stream closed"));
  EXPECT_TRUE(Logged("[out] after"));
  EXPECT_TRUE(Logged("[out] stream closed"));
  EXPECT_TRUE(Eventually([&] { return s.core_logs().starts_with("# core: exited code=0\n"); }));
  auto messages = Messages(*log);
  // Something missing can only be judged once the core has exited and both streams are closed,
  // hence the waits above.
  EXPECT_FALSE(Contains(messages, "[err] more"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[err] stream closed"), 1);
}

TEST_F(SupervisorTest, KillWaitsOnlyABoundedTime) {
  // Signal 0 leaves the core alive, as a core stuck in the kernel would be.
  SupervisorOptions options;
  options.kill_signal = 0;
  options.kill_wait = std::chrono::milliseconds(100);
  auto& s = Trusting("exec sleep 1000\n", options);
  ASSERT_EQ(s.start_core({"8080"}), "");
  pid_t pid = StartedPid(*log);
  s.kill_core();
  // After the 100 ms wait the supervisor lets go of the core and reports "not running", although
  // the process is still there.
  EXPECT_TRUE(s.core_logs().starts_with("# core: not running\n"));
  EXPECT_TRUE(Alive(pid));
  EXPECT_NE(ts::ReadFile(dir / "helper.log").find(fmt::format("[helper] core pid={} still running 100 ms after kill", pid)),
            std::string::npos);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));  // reaped, not left a zombie
}

TEST(SupervisorStressTest, OverlappingStartsLeaveOneCore) {
  ts::TempDir dir{"krav-sup"};
  auto core = dir / "KravCore";
  testing::WriteScript(core, "exec sleep 1000\n");
  auto log = std::make_shared<HelperLog>("");
  CoreSupervisor s({core, sha256_file(core)}, log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&s] {
      // Each start replaces whichever core is running at that moment, so all 18 must succeed
      // whatever the order of the threads.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(s.start_core({"8080"}), "");
    });
  for (auto& t : threads) t.join();
  std::vector<pid_t> pids;
  // The prefix is 26 characters long, so substr(26) begins at the pid.
  for (auto& m : Messages(*log))
    if (m.rfind("[helper] core started pid=", 0) == 0) pids.push_back(std::stoi(m.substr(26)));
  ASSERT_EQ(pids.size(), 18u);
  // Alive does not count zombies, so this is the number of cores really running: only the last one
  // started.
  EXPECT_EQ(std::count_if(pids.begin(), pids.end(), Alive), 1);
  s.kill_core();
  EXPECT_EQ(std::count_if(pids.begin(), pids.end(), Alive), 0);
}

}  // namespace
}  // namespace krav::helper
