// The single-instance lock and the hand-off socket, on real files and
// sockets with a real event loop (every wait bounded).
#include "shell/activation_message.hpp"
#include "shell/tests/shell_testing.hpp"
#include "shell/instance_lock.hpp"

#include "testing/files.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtNetwork/QLocalSocket>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both objects are static and shared by the tests here. The folder is declared first, so it is
// destroyed after the logger that writes into it.
foundation::AppLogger& testLogger() {
  static krav::testsupport::TempDir logs("tarvix-shell-logs");
  static foundation::AppLogger logger([] { return krav::Result<std::string>(logs.path().string()); });
  return logger;
}

// Creates the application on first need; the event loop helpers and the local sockets work only
// once it exists.
QCoreApplication& app() {
  tarvix::shell::testing::ensureApplication();
  return *QCoreApplication::instance();
}

// Runs the event loop until the condition holds or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asks once more after the loop, so a condition that came true in the last turn before the limit
  // still counts.
  return done();
}
// Unlike spinUntil this always uses up its time. It serves checks that something does not happen,
// where there is no condition to wait for.
void spinFor(std::chrono::milliseconds d) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < d.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(ActivationMessage, DecodesAsTable) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  // Decoding reports no error: a wrong shape, text cut in the middle or an empty message gives an
  // empty list, and a cut message does not yield the part that was readable. Elements that are not
  // strings are turned into their text, so [1, true, null, "t"] keeps four entries.
  const Case cases[] = {
      {R"({"args": ["vorta://install-config?url=x", "b"]})", {"vorta://install-config?url=x", "b"}},
      {R"({"args": []})", {}},
      {R"({"args": "x"})", {}},
      {R"({"args": [1, true, null, "t"]})", {"1", "true", "null", "t"}},
      {R"(["args"])", {}},
      {R"({"args": ["cut)", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeActivation(c.text), c.args) << c.text;
  // Quotes need escaping in JSON, ü is more than one byte in UTF-8 and %u would suffer from any
  // format step, so the round trip covers all three.
  std::vector<std::string> args = {"a \"b\"", "ü", "%u"};
  EXPECT_EQ(decodeActivation(encodeActivation(args)), args);
  EXPECT_EQ(argumentsText({"a", "b"}), "[a, b]");
  EXPECT_EQ(argumentsText({}), "[]");
}

TEST(InstanceLock, AsTable) {
  krav::testsupport::TempDir home("tarvix-lock");
  auto& log = testLogger();
  InstanceLock first = acquireInstanceLock(home.path().string(), log);
  ASSERT_EQ(first.result, InstanceLockResult::acquired) << first.error;
  // Another open file description is another instance.
  InstanceLock second = acquireInstanceLock(home.path().string(), log);
  EXPECT_EQ(second.result, InstanceLockResult::heldByOther);
  EXPECT_EQ(second.fd, -1);
  // Close-on-exec: a program started later never holds it.
  EXPECT_TRUE(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC);
  {
    // ls is started by the shell, and /proc/self is then ls itself. Its listing shows the
    // descriptors that survived the exec, so the lock file must be missing from it while this
    // process still holds the lock.
    std::string out = (home / "fds.txt").string();
    std::string cmd = "ls -l /proc/self/fd/ > '" + out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(listing.find("Krav.lock"), std::string::npos) << listing;
  }
  ::close(first.fd);
  // Closing frees the lock but leaves the file in place, and it stays empty: the lock is the
  // state, not the content.
  EXPECT_EQ(fs::file_size(home / "Krav.lock"), 0u);

  // A directory in the lock file's place cannot be opened.
  krav::testsupport::TempDir blocked("tarvix-lock-dir");
  fs::create_directory(blocked / "Krav.lock");
  InstanceLock failed = acquireInstanceLock(blocked.path().string(), log);
  EXPECT_EQ(failed.result, InstanceLockResult::failed);
  EXPECT_FALSE(failed.error.empty());
}

TEST(InstanceLock, AKilledHolderLeavesTheLockFree) {
  krav::testsupport::TempDir home("tarvix-lock-kill");
  // The child reports over this pipe once it has tried for the lock. Without that the parent could
  // ask first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child locks with plain system calls, which pins down what instances must agree on: the
    // file name Krav.lock and an exclusive flock on it.
    int fd = ::open((home / "Krav.lock").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(acquireInstanceLock(home.path().string(), testLogger()).result, InstanceLockResult::heldByOther);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel drops a flock when the last descriptor of its open file goes, which a killed
  // process cannot prevent. waitpid has returned by now, so the child is gone for certain and no
  // retry is needed.
  InstanceLock again = acquireInstanceLock(home.path().string(), testLogger());
  EXPECT_EQ(again.result, InstanceLockResult::acquired);
  ::close(again.fd);
  ::close(ready[0]);
  ::close(ready[1]);
}

// An activation server on a socket in its own folder, recording the arguments of each activation
// in seen. The order of the members matters: path is built from dir, and server comes last so that
// it is destroyed first, while seen and the folder still exist. The callback holds this, so a
// Server must not be moved once built.
struct Server {
  krav::testsupport::TempDir dir{"tarvix-act"};
  std::string path = (dir / "a.sock").string();
  std::vector<std::vector<std::string>> seen;
  std::unique_ptr<ActivationServer> server;
  explicit Server(ActivationOptions options = {}) {
    app();
    server = std::make_unique<ActivationServer>(
        path, testLogger(), [this](const std::vector<std::string>& a) { seen.push_back(a); }, options);
  }
};

TEST(Activation, BurstsCollapseToTheLastAndStaleSocketsGo) {
  Server s;
  // A dead instance's socket file is in the way.
  {
    // bind creates the socket file and close does not remove it, which is what a crashed instance
    // leaves behind. A plain bind to the same path would then fail with "address in use", so start
    // has to clear it away.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // stays terminated.
    std::strncpy(addr.sun_path, s.path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(s.server->start());
  EXPECT_EQ(fs::status(s.path).permissions() & fs::perms::others_all, fs::perms::none);
  ASSERT_TRUE(notifyRunningInstance(s.path, {"first"}, testLogger()));
  // This gap is shorter than the default quiet period, so the second message arrives while the
  // first still waits and replaces it.
  spinFor(50ms);
  ASSERT_TRUE(notifyRunningInstance(s.path, {"vorta://x", "second"}, testLogger()));
  ASSERT_TRUE(spinUntil([&] { return !s.seen.empty(); }));
  // Time for a surplus activation to arrive; without this wait the count of one would prove
  // nothing.
  spinFor(400ms);
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0], (std::vector<std::string>{"vorta://x", "second"}));

  // Launches apart from each other activate once each; a bad message
  // activates without arguments.
  QLocalSocket raw;
  // A raw socket is used because notifyRunningInstance encodes its arguments properly and could
  // not send "args" as a string.
  raw.connectToServer(QString::fromStdString(s.path));
  ASSERT_TRUE(raw.waitForConnected(1000));
  raw.write(R"({"args": "x"})");
  raw.flush();
  raw.disconnectFromServer();
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 2; }));
  EXPECT_TRUE(s.seen[1].empty());
}

TEST(Activation, OversizedAndStalledMessagesCarryNoArguments) {
  // Short limits keep the test quick: a stalled read ends after 300 ms, then the quiet period of
  // 50 ms passes, well inside the waits below.
  Server s(ActivationOptions{.quietPeriod = 50ms, .readDeadline = 300ms});
  ASSERT_TRUE(s.server->start());
  std::string big(kMaxActivationBytes + 10, ' ');
  big.replace(0, 12, R"({"args":["a"])");
  QLocalSocket a;
  a.connectToServer(QString::fromStdString(s.path));
  ASSERT_TRUE(a.waitForConnected(1000));
  a.write(QByteArray::fromStdString(big + "]}"));
  a.flush();
  // The client does not hang up, so the server has to end the read by itself. The launch still
  // counts as an activation, only without arguments.
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 1; }));
  EXPECT_TRUE(s.seen[0].empty());

  // Half a message and no end: the deadline ends the read.
  QLocalSocket b;
  b.connectToServer(QString::fromStdString(s.path));
  ASSERT_TRUE(b.waitForConnected(1000));
  b.write(R"({"args": ["never)");
  b.flush();
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 2; }, 3s));
  EXPECT_TRUE(s.seen[1].empty());
}

TEST(Activation, OtherUsersCannotActivate) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Server s;
  ASSERT_TRUE(s.server->start());
  // Open the way on purpose: the peer check alone must refuse.
  ::chmod(s.dir.path().c_str(), 0755);
  ::chmod(s.path.c_str(), 0777);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the process has given up root as its user, it may no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, s.path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char msg[] = R"({"args":["evil"]})";
    (void)!::write(fd, msg, sizeof msg - 1);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit code tells the stages apart: 3 means the change of user failed, 4 the connection.
  // Only 0 shows the other user really got through to the socket, so that the empty list below is
  // the server's doing. The connection succeeds while the parent is blocked in waitpid because the
  // kernel queues it; the server gets to it in spinFor.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  spinFor(400ms);
  EXPECT_TRUE(s.seen.empty());
}

TEST(Activation, NotifyGivesUpWhenNobodyListens) {
  krav::testsupport::TempDir dir("tarvix-act-none");
  QElapsedTimer t;
  t.start();
  // Even if each of the 3 attempts used its whole 100 ms, the total with the delays stays far
  // below the 5 s allowed here.
  EXPECT_FALSE(notifyRunningInstance((dir / "none.sock").string(), {"x"}, testLogger(),
                                     NotifyOptions{.attempts = 3, .retryDelay = 20ms, .timeout = 100ms}));
  EXPECT_LT(t.elapsed(), 5000);
}

TEST(Activation, SocketIsTheUsersOwn) {
  krav::testsupport::TempDir run("tarvix-run");
  ::chmod(run.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  // The folder is private (0700), so the socket goes there. Its name depends on the data folder,
  // which keeps instances with different homes from reaching each other.
  std::string p = activationSocketPath("/home/x/.local/share/Tarvix/Tessarvind");
  EXPECT_EQ(fs::path(p).parent_path(), run.path());
  EXPECT_NE(p, activationSocketPath("/home/y/.local/share/Tarvix/Tessarvind"));
  // A runtime folder others can enter is not used.
  ::chmod(run.path().c_str(), 0755);
  // The fallback lies in the data folder itself, and is the same whether the runtime folder is too
  // open or not set at all.
  EXPECT_EQ(activationSocketPath("/home/x/h"), "/home/x/h/activate.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(activationSocketPath("/home/x/h"), "/home/x/h/activate.sock");
}

}  // namespace
}  // namespace tarvix::shell
