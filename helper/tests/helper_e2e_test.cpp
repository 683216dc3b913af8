// The built helper and KravCore, copied side by side into a folder of
// their own, driven over HTTP like the app drives them.
#include "helper_testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace krav::helper {
namespace {

namespace fs = std::filesystem;
namespace ts = krav::testsupport;
using testing::Eventually;

// A listener of the test's own, as the app's loopback server would be.
struct AppListener {
  AppListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~AppListener() { ::close(fd); }
  // The core's connection, or -1 when none came within the time.
  int Accept(int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd;
  uint16_t port;
};

class HelperE2eTest : public ::testing::Test {
 protected:
  ts::TempDir dir{"krav-helper-e2e"};
  pid_t helper = -1;
  uint16_t port = ts::FreeLoopbackPort();

  ~HelperE2eTest() override {
    if (helper > 0) {
      ::kill(helper, SIGKILL);
      ::waitpid(helper, nullptr, 0);
    }
  }

  void Place(const fs::path& from, const std::string& name) {
    fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
    fs::permissions(dir / name, fs::perms(0755));
  }
  void Launch(const std::string& binary, const std::vector<std::string>& env = {}) {
    Place(binary, "helper");
    std::vector<std::string> vars{"KRAV_HELPER_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"};
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = (dir / "helper").string();
    char* argv[] = {program.data(), nullptr};
    helper = ::fork();
    if (helper == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(Eventually([&] { return ts::LoopbackPortOpen(port); }));
  }
  std::string Logs() { return testing::Request(port, "GET", "/logs").body; }
  pid_t CorePid() {
    pid_t pid = 0;
    std::string logs = Logs();
    std::string key = "[helper] core started pid=";
    for (size_t at = logs.find(key); at != std::string::npos; at = logs.find(key, at + 1))
      pid = std::stoi(logs.substr(at + key.size()));
    return pid;
  }
  // SIGTERM, the service's Stop; the helper's exit code.
  int Terminate() {
    ::kill(helper, SIGTERM);
    int status = 0;
    bool ended = Eventually([&] { return ::waitpid(helper, &status, WNOHANG) == helper; });
    if (!ended) return -1;
    helper = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(HelperE2eTest, StartsTheBuiltCoreOnlyAsBuilt) {
  Place(KRAV_CORE_BIN, "KravCore");
  Launch(KRAV_HELPER_BIN);
  std::string pinned = sha256_file(dir / "KravCore");
  EXPECT_EQ(testing::Request(port, "GET", "/ping").body, pinned);

  AppListener app;
  EXPECT_EQ(testing::Start(port, std::to_string(app.port)).body, "");
  // The core connects back to the caller's port and runs while the caller
  // keeps the channel open; it ends with 0 when the caller closes it.
  int channel = app.Accept();
  ASSERT_GE(channel, 0) << Logs();
  EXPECT_TRUE(Logs().starts_with("# core: running\n")) << Logs();
  EXPECT_GT(CorePid(), 0);
  ::close(channel);
  ASSERT_TRUE(Eventually([&] { return Logs().starts_with("# core: exited code=0\n"); })) << Logs();
  EXPECT_EQ(Logs().find("Arguments error"), std::string::npos);

  // The kernel may hold the finished core's program busy a moment after
  // its exit was reaped (ETXTBSY): the change is retried until it lands.
  ASSERT_TRUE(Eventually([&] {
    std::ofstream out(dir / "KravCore", std::ios::app);
    if (!out) return false;
    out << "x";
    return bool(out.flush());
  }));
  std::string changed = sha256_file(dir / "KravCore");
  EXPECT_EQ(testing::Start(port, std::to_string(app.port)).body,
            "The SHA256 hash of the program requesting execution is: " + changed +
                ". The helper program only allows execution of applications with the SHA256 hash: " + pinned + ".");
  EXPECT_EQ(testing::Request(port, "POST", "/stop").body, "");
  EXPECT_TRUE(Logs().starts_with("# core: not running\n"));
  EXPECT_EQ(Terminate(), 0);
  EXPECT_EQ(ts::ReadFile(dir / "helper.log").find("error"), std::string::npos);
}

TEST_F(HelperE2eTest, ShippedHelperIgnoresTheTestDigest) {
  Place("/bin/sleep", "KravCore");
  Launch(KRAV_HELPER_BIN, {"KRAV_HELPER_TEST_DIGEST=" + sha256_file(dir / "KravCore")});
  EXPECT_TRUE(testing::Start(port, "8080").body.starts_with("The SHA256 hash of the program requesting execution is: "));
  EXPECT_EQ(Terminate(), 0);
}

TEST_F(HelperE2eTest, StopsALongRunningCoreOnRestartAndOnServiceStop) {
  // sleep stands in for a core that keeps running: it takes the port as
  // its one argument.
  Place("/bin/sleep", "KravCore");
  Launch(KRAV_HELPER_TESTBUILD_BIN, {"KRAV_HELPER_TEST_DIGEST=" + sha256_file(dir / "KravCore")});
  ASSERT_EQ(testing::Start(port, "8080").body, "");
  pid_t first = CorePid();
  EXPECT_TRUE(Logs().starts_with("# core: running\n"));
  EXPECT_EQ(testing::CommandLine(first), (std::vector<std::string>{(dir / "KravCore").string(), "8080"}));

  ASSERT_EQ(testing::Start(port, " +08081 ").body, "");
  pid_t second = CorePid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(testing::Alive(first));
  EXPECT_EQ(testing::CommandLine(second), (std::vector<std::string>{(dir / "KravCore").string(), "8081"}));

  EXPECT_EQ(Terminate(), 0);
  EXPECT_FALSE(testing::Alive(second));
}

}  // namespace
}  // namespace krav::helper
