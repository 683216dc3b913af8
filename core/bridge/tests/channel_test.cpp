// KravCore driven as the app drives it: the test listens, starts the real
// executable with its port (or socket path) and exchanges JSON lines.
#include "bridge/action.hpp"
#include "bridge/channel.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace krav::bridge {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

constexpr int kChannelWaitMs = 20000;

// The app's end: a listening socket and, once the core connected, its line stream.
class AppEnd {
 public:
  // receiveBuffer > 0 fixes the connection's receive buffer (no growth),
  // so an app that stops reading makes the core's writes block soon.
  static AppEnd Tcp(int receiveBuffer = 0) {
    AppEnd app;
    app.listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(app.listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(app.listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(app.listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    app.target = std::to_string(ntohs(sa.sin_port));
    EXPECT_EQ(::listen(app.listen_, 4), 0);
    return app;
  }
  static AppEnd Unix(const std::string& path) {
    AppEnd app;
    app.listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(app.listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(app.listen_, 4), 0);
    app.target = path;
    return app;
  }
  AppEnd() = default;
  AppEnd(AppEnd&& o) noexcept : target(o.target), listen_(o.listen_), conn_(o.conn_) { o.listen_ = o.conn_ = -1; }
  ~AppEnd() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
  }

  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, kChannelWaitMs) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void Write(std::string_view bytes) {
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next line without its line feed; nullopt at the end or after the wait.
  std::optional<std::string> ReadLine(int waitMs = kChannelWaitMs) {
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    ::close(conn_);
    conn_ = -1;
  }
  int fd() const { return conn_; }
  void CloseListener() {
    ::close(listen_);
    listen_ = -1;
  }

  std::string target;

 private:
  int listen_ = -1;
  int conn_ = -1;
  std::string buffered_;
};

// The running KravCore with its output in files.
class Core {
 public:
  explicit Core(std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = testsupport::CoreUnderTest();
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Core() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when the process did not end within the wait.
  int Wait(int waitMs = kChannelWaitMs) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int ready = ::poll(&p, 1, waitMs);
      ::close(pidfd);
      if (ready != 1) return -1;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The resident memory of the process, in kB; -1 when unknown.
  long RssKb() const {
    std::string status = ReadFile(std::filesystem::path("/proc") / std::to_string(pid_) / "status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }
  std::string Out() const { return ReadFile(dir_ / "out"); }
  std::string Err() const { return ReadFile(dir_ / "err"); }

 private:
  TempDir dir_{"krav-core"};
  pid_t pid_ = -1;
};

std::string Request(std::string_view id, std::string_view method, std::string_view data = "null") {
  return fmt::format(R"({{"id":"{}","method":"{}","data":{}}})", id, method, data) + "\n";
}

TEST(CoreEntry, WithoutArgumentSaysArgumentsError) {
  Core core({});
  EXPECT_EQ(core.Wait(), 1);
  EXPECT_EQ(core.Out(), "Arguments error\n");
}

TEST(CoreEntry, RefusedConnectionExitsTwo) {
  std::string port;
  {
    auto app = AppEnd::Tcp();  // closed again: nobody listens on the port
    port = app.target;
  }
  Core core({port});
  EXPECT_EQ(core.Wait(), 2);
  EXPECT_NE(core.Err().find("refused"), std::string::npos) << core.Err();
}

TEST(CoreEntry, MissingSocketPathExitsTwo) {
  TempDir dir;
  Core core({(dir / "absent.sock").string()});
  EXPECT_EQ(core.Wait(), 2);
  EXPECT_FALSE(core.Err().empty());
}

TEST(CoreChannel, RepliesInWireOrderAndClosingExitsZero) {
  auto app = AppEnd::Tcp();
  Core core({app.target, "ignored"});
  ASSERT_TRUE(app.Accept());
  app.Write(Request("a#1", "getIsInit"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"a#1","method":"getIsInit","data":false,"code":0})");
  app.Close();
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_NE(core.Err().find("[E-IPC-02] server read error (connection closed): EOF"), std::string::npos);
}

TEST(CoreChannel, MethodTable) {
  struct Case {
    std::string method, reply;
  } cases[] = {
      {"forceGc", R"({"id":"x","method":"forceGc","data":true,"code":0})"},
      {"foo", R"({"id":"x","method":"foo","data":"not implemented: foo","code":-1})"},
      {"getIsInit", R"({"id":"x","method":"getIsInit","data":false,"code":0})"},
      {"GetIsInit", R"({"id":"x","method":"GetIsInit","data":"not implemented: GetIsInit","code":-1})"},
      {"<a>&", R"({"id":"x","method":"\u003ca\u003e\u0026","data":"not implemented: \u003ca\u003e\u0026","code":-1})"},
  };
  auto app = AppEnd::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  for (const auto& c : cases) {
    app.Write(Request("x", c.method));
    EXPECT_EQ(app.ReadLine(), c.reply) << c.method;
  }
}

TEST(CoreChannel, LinesAreFramedByLineFeedsOnly) {
  auto app = AppEnd::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());

  // Two actions in one write: both answered (in completion order).
  app.Write(Request("1", "getIsInit") + Request("2", "getIsInit"));
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto line = app.ReadLine();
    ASSERT_TRUE(line);
    ids.push_back(std::string(boost::json::parse(*line).at("id").as_string()));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

  // One action over several writes, with white space around it.
  std::string split = "  " + Request("3", "getIsInit");
  app.Write(split.substr(0, 5));
  EXPECT_FALSE(app.ReadLine(200));  // incomplete: nothing to answer yet
  app.Write(split.substr(5, 10));
  app.Write(split.substr(15));
  EXPECT_EQ(app.ReadLine(), R"({"id":"3","method":"getIsInit","data":false,"code":0})");

  // Bad lines get no reply; the next valid line is still served.
  std::string secret(5000, 's');
  app.Write("not json " + secret + "\n");
  app.Write("\n");
  app.Write("[1,2]\n");
  app.Write(R"({"id":7,"method":"getIsInit"})" "\n");
  // A broken initVorta line: no part of its device key reaches the log.
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  app.Write(R"({"data":{"key":")" + key + "\n");
  app.Write(Request("4", "getIsInit"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"4","method":"getIsInit","data":false,"code":0})");

  app.Close();
  EXPECT_EQ(core.Wait(), 0);
  std::string err = core.Err();
  size_t count = 0;
  for (size_t at = 0; (at = err.find("[E-IPC-01] server unmarshal error: ", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 5u) << err;
  EXPECT_EQ(err.find(key.substr(0, 8)), std::string::npos) << err;
  EXPECT_NE(err.find(R"(begins "{\"data\":{\"key\":\"<hex>)"), std::string::npos) << err;
  EXPECT_NE(err.find("(data: 5010 bytes, begins \"not json sss"), std::string::npos) << err;
  EXPECT_EQ(err.find(secret.substr(0, 200)), std::string::npos) << "a bad line is shown whole";
}

size_t CountOf(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST(CoreChannel, OverlongLineIsSkippedOnceAndItsMemoryGivenBack) {
  auto app = AppEnd::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  app.Write(Request("0", "getIsInit"));
  ASSERT_TRUE(app.ReadLine());
  // 80 MiB without a line feed, then the rest of that line and an action.
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 80; ++i) app.Write(block);
  app.Write("still the same line\n" + Request("1", "getIsInit"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"1","method":"getIsInit","data":false,"code":0})");
  long rss = core.RssKb();
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 48 * 1024) << "the skipped line's buffer is kept";
  app.Close();
  EXPECT_EQ(core.Wait(), 0);
  std::string err = core.Err();
  EXPECT_EQ(CountOf(err, "[E-IPC-01]"), 1u) << err.substr(0, 2000);
  EXPECT_NE(err.find("line longer than 67108864 bytes"), std::string::npos) << err.substr(0, 2000);
}

TEST(CoreChannel, BadLineReportsAreRateLimited) {
  auto app = AppEnd::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  std::string bad;
  for (int i = 0; i < 100; ++i) bad += "not json\n";
  app.Write(bad + Request("1", "getIsInit"));
  ASSERT_TRUE(app.ReadLine());
  // A quiet second later, the next report counts the ones left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the report window, not a state wait
  app.Write("still not json\n" + Request("2", "getIsInit"));
  ASSERT_TRUE(app.ReadLine());
  app.Close();
  EXPECT_EQ(core.Wait(), 0);
  std::string err = core.Err();
  size_t shown = CountOf(err, "[E-IPC-01]");
  EXPECT_GE(shown, 2u);
  EXPECT_LE(shown, 21u) << "bad lines flood the log";
  EXPECT_NE(err.find("bad lines not shown before it"), std::string::npos) << err.substr(0, 3000);
}

// A JSON string holding the JSON text of v, as the app sends parameters.
std::string JsonText(const boost::json::value& v) { return boost::json::serialize(boost::json::value(boost::json::serialize(v))); }

// The app starts the log at debug level and then reads nothing while
// clients use the mixed port: every request and log line is an event for
// the app, and the proxy must go on serving.
TEST(CoreChannel, AnAppThatStopsReadingDoesNotStopTheProxy) {
  auto app = AppEnd::Tcp(4096);
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  TempDir home;
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t mixed = ntohs(sa.sin_port);
  ::close(probe);
  testsupport::WriteFile(home / "config.yaml",
                         "mixed-port: " + std::to_string(mixed) + "\nlog-level: debug\nrules:\n  - MATCH,REJECT\n");
  boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
  for (auto [id, method, data] : {std::tuple<std::string, std::string, std::string>{"i", "initVorta", JsonText(init)},
                                  {"s", "setupConfig", JsonText(boost::json::object{})},
                                  {"l", "startListener", "null"},
                                  {"g", "startLog", "null"}}) {
    app.Write(Request(id, method, data));
    bool replied = false;
    while (auto line = app.ReadLine())
      if (line->find("\"id\":\"" + id + "\"") != std::string::npos) {
        replied = true;
        break;
      }
    ASSERT_TRUE(replied) << method;
  }

  // From here on the app reads nothing.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa.sin_port = htons(mixed);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string request = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n";
  constexpr int kRequests = 6000;
  int answered = 0;
  std::string got;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[4096];
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (end == std::string::npos || got.rfind("HTTP/1.1 502", 0) != 0) break;
    got.erase(0, end + 4);
    ++answered;
  }
  ::close(client);
  EXPECT_EQ(answered, kRequests) << "the proxy stopped while the app did not read";

  // Reading again, the app gets the reply to a new action.
  app.Write(Request("after", "getIsInit"));
  std::optional<std::string> reply;
  for (int i = 0; i < 200000 && !reply; ++i) {
    auto line = app.ReadLine();
    if (!line) break;
    if (line->find("\"id\":\"after\"") != std::string::npos) reply = line;
  }
  EXPECT_EQ(reply, std::optional<std::string>(R"({"id":"after","method":"getIsInit","data":true,"code":0})"));
  app.Close();
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_NE(core.Err().find("events dropped"), std::string::npos) << "the app's buffers never filled";
}

TEST(CoreChannel, CrashRepliesThenExitsTwo) {
  auto app = AppEnd::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  app.Write(Request("c", "crash"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"c","method":"crash","data":true,"code":0})");
  EXPECT_EQ(core.Wait(), 2);
  EXPECT_NE(core.Err().find("handle invoke crash"), std::string::npos);
  EXPECT_EQ(core.Err().find("[E-IPC-0"), std::string::npos) << "no exit sequence";
}

TEST(CoreChannel, UnixSocketTarget) {
  TempDir dir;
  auto app = AppEnd::Unix((dir / "core.sock").string());
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  app.Write(Request("u", "getIsInit"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"u","method":"getIsInit","data":false,"code":0})");
  app.Close();
  EXPECT_EQ(core.Wait(), 0);
}

TEST(CoreChannel, TerminationSignalExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto app = AppEnd::Tcp();
    Core core({app.target});
    ASSERT_TRUE(app.Accept());
    app.Write(Request("s", "getIsInit"));
    ASSERT_TRUE(app.ReadLine());  // serving, so the signal handling is in place
    core.Signal(sig);
    EXPECT_EQ(core.Wait(), 0) << sig;
  }
}

TEST(CoreChannel, DecodeActionTakesObjectsOnly) {
  auto ok = DecodeAction(R"( {"id":"a","method":"m","data":{"k":[1]},"extra":1} )" "\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->method, "m");
  EXPECT_EQ(boost::json::serialize(ok->data), R"({"k":[1]})");
  for (const char* bad : {"", "\n", "{", "3", R"({"method":1})", R"({"id":true})"})
    EXPECT_FALSE(DecodeAction(bad).ok()) << bad;
}

// The TCP_NODELAY option of this process's end of the connection whose
// other end is appFd; nullopt when no such socket is open here.
std::optional<bool> NoDelayOfPeer(int appFd) {
  auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  sockaddr_in appLocal{}, appPeer{};
  socklen_t len = sizeof appLocal;
  if (::getsockname(appFd, reinterpret_cast<sockaddr*>(&appLocal), &len) != 0) return std::nullopt;
  len = sizeof appPeer;
  if (::getpeername(appFd, reinterpret_cast<sockaddr*>(&appPeer), &len) != 0) return std::nullopt;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    len = sizeof local;
    if (fd == appFd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The same four-tuple seen from the other side.
    if (!same(local, appPeer) || !same(peer, appLocal)) continue;
    int on = 0;
    len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return std::nullopt;
    return on != 0;
  }
  return std::nullopt;
}

// In-process: handlers that fail, reply twice, or a shutdown that hangs.
// The exit sequence runs once per process, so this is one test.
awaitable<void> TestHandler(Action action, ActionResultPtr result) {
  if (action.method == "throw") throw std::runtime_error("boom");
  if (action.method == "twice") {
    result->success("first");
    result->error("second");
    throw std::runtime_error("after reply");
  }
  if (action.method == "wantBool") result->success(DataBool(action));
  if (action.method == "event") {
    PushMessage("loaded", "provider<1>");
    result->success(true);
  }
  co_return;
}

TEST(CoreChannelInProcess, GuardReplyOnceAndHangingShutdown) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  SetShutdownHandler([released] { released.wait(); });

  auto app = AppEnd::Tcp();
  std::string target = app.target;
  auto served = std::async(std::launch::async, [target] { return startServer(target, TestHandler); });
  ASSERT_TRUE(app.Accept());
  // Replies are small lines that must not wait behind unacknowledged events.
  EXPECT_EQ(NoDelayOfPeer(app.fd()), std::optional<bool>(true));

  app.Write(Request("t", "throw"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"t","method":"throw","data":"internal panic: boom","code":-1})");
  app.Write(Request("w", "twice"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"w","method":"twice","data":"first","code":0})");
  app.Write(Request("b", "wantBool", R"("true")"));
  EXPECT_EQ(app.ReadLine(),
            R"({"id":"b","method":"wantBool","data":"internal panic: interface conversion: interface {} is string, not bool","code":-1})");
  app.Write(Request("e", "event"));
  EXPECT_EQ(app.ReadLine(), R"({"id":"","method":"message","data":{"type":"loaded","data":"provider\u003c1\u003e"},"code":0})");
  EXPECT_EQ(app.ReadLine(), R"({"id":"e","method":"event","data":true,"code":0})");
  EXPECT_FALSE(app.ReadLine(200)) << "the second reply of \"twice\" was written";

  testing::internal::CaptureStderr();
  app.Close();
  ASSERT_EQ(served.wait_for(std::chrono::milliseconds(kChannelWaitMs)), std::future_status::ready)
      << "the exit sequence waited for the hanging shutdown";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served.get().ok());
  EXPECT_NE(err.find("[E-IPC-03] core cleanup did not finish before exit"), std::string::npos) << err;
  release->set_value();

  // Without a connection, events are dropped.
  PushMessage("log", "nobody listens");
}

// Runs after the test above: the exit sequence of this process has run.
TEST(CoreChannelInProcess, AnAppThatStopsReadingHoldsUpNoCaller) {
  auto app = AppEnd::Tcp();
  std::string target = app.target;
  auto served = std::async(std::launch::async, [target] { return startServer(target, TestHandler); });
  ASSERT_TRUE(app.Accept());
  uint64_t droppedBefore = DroppedEvents();
  // The app reads nothing while callers (pool threads in the core) push
  // some 30 MB of events: far more than the socket buffers hold.
  auto pushing = std::async(std::launch::async, [] {
    const std::string payload(1000, 'e');
    for (int i = 0; i < 30000; ++i) PushMessage("log", boost::json::value(payload));
  });
  bool returned = pushing.wait_for(std::chrono::milliseconds(kChannelWaitMs)) == std::future_status::ready;
  if (!returned) app.Close();  // lets a blocked writer fail, so the test ends
  ASSERT_TRUE(returned) << "a caller waited for the app to read";
  EXPECT_GT(DroppedEvents(), droppedBefore);

  // A reply is never dropped: once the app reads again it arrives, behind
  // the events that were queued.
  app.Write(Request("r", "twice"));
  std::optional<std::string> reply;
  for (int i = 0; i < 100000; ++i) {
    auto line = app.ReadLine();
    if (!line) break;
    if (line->find(R"("method":"message")") != std::string::npos) continue;
    reply = line;
    break;
  }
  EXPECT_EQ(reply, std::optional<std::string>(R"({"id":"r","method":"twice","data":"first","code":0})"));
  app.Close();
  ASSERT_EQ(served.wait_for(std::chrono::milliseconds(kChannelWaitMs)), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace krav::bridge
