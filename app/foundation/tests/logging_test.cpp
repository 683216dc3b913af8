#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "foundation/redact.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace tarvix::foundation {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

AppLogger::LogsDirectory folder(const TempDir& dir) {
  std::string logs = dir.str("logs");
  return [logs]() -> krav::Result<std::string> {
    fs::create_directories(logs);
    return logs;
  };
}

// "YYYY-MM-DD HH:MM:SS.mmm " at the start of a line.
bool startsWithStamp(std::string_view line) {
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = readFile(path), line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(AppLoggerTest, LineFormat) {
  TempDir dir;
  AppLogger logger(folder(dir));
  logger.info("[core] connected");
  logger.warn("slow");
  logger.error("failed", std::string("E"), std::string("#0 main\n#1 start"));
  logger.error("plain");
  logger.event("VPN", "start", {{"mode", "Mode.rule"}, {"tun", "true"}, {"realTun", "false"}, {"isInit", "true"}});
  logger.event("VPN", "stop");
  logger.flush().wait();

  std::string path = dir.str("logs/Tessarvind.log");
  auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 8u) << readFile(path);
  for (std::size_t i : {0, 1, 2, 5, 6, 7}) EXPECT_TRUE(startsWithStamp(lines[i])) << lines[i];
  EXPECT_EQ(lines[0].substr(24), "[INFO] [core] connected");
  EXPECT_EQ(lines[1].substr(24), "[WARN] slow");
  EXPECT_EQ(lines[2].substr(24), "[ERROR] failed | error: E");
  EXPECT_EQ(lines[3], "#0 main");
  EXPECT_EQ(lines[4], "#1 start");
  EXPECT_EQ(lines[5].substr(24), "[ERROR] plain");
  EXPECT_EQ(lines[6].substr(24), "[INFO] [VPN] start mode=Mode.rule tun=true realTun=false isInit=true");
  EXPECT_EQ(lines[7].substr(24), "[INFO] [VPN] stop");
  EXPECT_EQ(AppLogger::exportFileName(), "Tessarvind.log");
}

TEST(AppLoggerTest, WritesRunInCallOrderEvenWhenTheFirstIsSlow) {
  TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string logs = dir.str("logs");
  // The first file operation waits for the folder; the calls behind it must
  // not overtake it.
  AppLogger logger([released, logs]() -> krav::Result<std::string> {
    released.wait();
    fs::create_directories(logs);
    return logs;
  });
  logger.info("first");
  logger.info("second");
  auto cleared = logger.clear();
  logger.info("third");
  auto done = logger.flush();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(cleared.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto lines = fileLines(dir.str("logs/Tessarvind.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] third"));
}

TEST(AppLoggerTest, TrimsOnlyAboveTheLimit) {
  struct Case {
    std::size_t bytes;
    bool trimmed;
  };
  for (Case c : {Case{1'048'576, false}, Case{1'048'577, true}}) {
    SCOPED_TRACE(c.bytes);
    TempDir dir;
    fs::create_directories(dir.str("logs"));
    std::string path = dir.str("logs/Tessarvind.log");
    std::string content(c.bytes, 'x');
    content.replace(0, 6, "HEAD\n\n");
    content.replace(c.bytes - 4, 4, "TAIL");
    testing::writeFile(path, content);
    AppLogger logger(folder(dir));
    logger.trimIfNeeded().wait();
    std::string after = readFile(path);
    if (!c.trimmed) {
      EXPECT_EQ(after, content);
      continue;
    }
    std::size_t nl = after.find('\n');
    std::string first = after.substr(0, nl);
    EXPECT_TRUE(first.starts_with("===== log trimmed @ ")) << first;
    EXPECT_TRUE(first.ends_with(" =====")) << first;
    EXPECT_EQ(after.substr(nl + 1), content.substr(content.size() - 524'288));
  }
}

TEST(AppLoggerTest, ReadLogLines) {
  TempDir dir;
  AppLogger logger(folder(dir));
  EXPECT_EQ(logger.readLogLines(), std::nullopt);  // no file yet
  std::string path = dir.str("logs/Tessarvind.log");
  fs::create_directories(dir.str("logs"));
  testing::writeFile(path, "a\nb\n\n\n \t \n");
  EXPECT_EQ(logger.readLogLines(), (std::vector<std::string>{"a", "b"}));
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "line " + std::to_string(i) + "\n";
  testing::writeFile(path, many);
  auto lines = logger.readLogLines();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 800u);
  EXPECT_EQ(lines->front(), "line 200");
  EXPECT_EQ(lines->back(), "line 999");
}

TEST(AppLoggerTest, EnsureClearAndExport) {
  TempDir dir;
  AppLogger logger(folder(dir));
  auto path = logger.ensureLogFile();
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
  logger.info("kept");
  logger.flush().wait();
  std::string picked;
  EXPECT_TRUE(logger.exportAppLog([&](std::string_view name) {
    picked = std::string(name);
    return std::optional<std::string>(dir.str("exported.log"));
  }));
  EXPECT_EQ(picked, "Tessarvind.log");
  EXPECT_EQ(readFile(dir.str("exported.log")), readFile(*path));
  EXPECT_TRUE(fs::exists(*path));  // the log stays
  EXPECT_FALSE(logger.exportAppLog([](std::string_view) { return std::optional<std::string>(); }));
  logger.clear().wait();
  EXPECT_EQ(readFile(*path), "");

  AppLogger silent([]() -> krav::Result<std::string> { return krav::errorf("no folder"); });
  silent.info("lost");
  silent.flush().wait();
  EXPECT_EQ(silent.ensureLogFile(), std::nullopt);
  EXPECT_EQ(silent.readLogLines(), std::vector<std::string>{});
  EXPECT_FALSE(silent.exportAppLog([&](std::string_view) { return std::optional<std::string>(dir.str("x")); }));
}

TEST(AppLoggerTest, LinesCarryNoSecrets) {
  TempDir dir;
  AppLogger logger(folder(dir));
  const std::string key(64, 'f');
  logger.info("fetch https://sub.example.com/api/v1/client/subscribe?token=abc123XYZ done");
  logger.event("core", "init", {{"key", key}, {"home", "/data"}});
  logger.error("login failed", std::string(R"({"email":"a@b.c","password":"hunter2"})"));
  logger.warn("proxy socks5://user:pa55@10.0.0.1:1080 and vmess://eyJhZGQiOiIxLjIuMy40In0=");
  logger.flush().wait();
  std::string text = readFile(dir.str("logs/Tessarvind.log"));
  for (const char* secret : {"abc123XYZ", "hunter2", "pa55", "eyJhZGQiOiIxLjIuMy40In0"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find("https://sub.example.com/api/v1/client/subscribe?<redacted>"), std::string::npos);
  EXPECT_NE(text.find("home=/data"), std::string::npos);
}

TEST(Redaction, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain text stays", "plain text stays"},
      {"GET https://h.example/p?a=1&b=2 ok", "GET https://h.example/p?<redacted> ok"},
      {"https://u:p@h.example/x#frag", "https://<redacted>@h.example/x#<redacted>"},
      {"tls://8.8.4.4 and https://doh.pub/dns-query", "tls://8.8.4.4 and https://doh.pub/dns-query"},
      {"link ss://YWVzOnB3@1.2.3.4:8388#name", "link ss://<redacted>"},
      {"password=abc;user=me", "password=<redacted>;user=me"},
      {"Authorization: Bearer eyJ.x.y next", "Authorization: <redacted> next"},
      {R"({"token": "t\"x", "name": "n"})", R"({"token": "<redacted>", "name": "n"})"},
      {"obfs-password: s3", "obfs-password: <redacted>"},
      {"hotkey=65 monkey=1", "hotkey=65 monkey=1"},
      {"uuid 123e4567-e89b-12d3-a456-426614174000 end", "uuid <redacted> end"},
      {"md5 d41d8cd98f00b204e9800998ecf8427e", "md5 <redacted>"},
      {"short cafe1234", "short cafe1234"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redactSecrets(in), out) << in;
}

// The failures dialog's rows: URLs lose their secrets, the other words stay.
TEST(Redaction, UrlQueriesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Network exception", "Network exception"},
      {"GET https://h.example/sub?token=abc failed: 404", "GET https://h.example/sub?<redacted> failed: 404"},
      {"https://u:p@h.example/x#frag", "https://<redacted>@h.example/x#<redacted>"},
      {"vmess://eyJhZGQiOiIxIn0 refused", "vmess://<redacted> refused"},
      {"code d41d8cd98f00b204e9800998ecf8427e password=x", "code d41d8cd98f00b204e9800998ecf8427e password=x"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redactUrlQueries(in), out) << in;
}

TEST(InAppLog, DroppedUntilAttachedThenPrefixed) {
  std::vector<Log> seen;
  detachAppLog();
  appLog("early");
  EXPECT_TRUE(seen.empty());
  BoundedList<Log> logs(1000);
  attachAppLog([&](const Log& l) {
    seen.push_back(l);
    logs.add(l);
  });
  appLog("focus");
  appLog("updateGroups failed", LogLevel::warning);
  appLog("token=abc");
  detachAppLog();
  appLog("late");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload, "[APP] focus");
  EXPECT_EQ(seen[0].logLevel, LogLevel::info);
  EXPECT_EQ(seen[0].dateTime.size(), 19u);
  EXPECT_EQ(seen[1].logLevel, LogLevel::warning);
  EXPECT_EQ(seen[2].payload, "[APP] token=<redacted>");
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ(Log::app("x").payload, "x");
  EXPECT_EQ(Log::app("x").logLevel, LogLevel::info);
}

TEST(InAppLog, CoreLogEventsAsEntries) {
  auto l = fromJson<Log>(testing::js(R"({"LogLevel":"warning","Payload":"dial failed","dateTime":"1999-01-01 00:00:00"})"));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->logLevel, LogLevel::warning);
  EXPECT_EQ(l->payload, "dial failed");
  EXPECT_NE(l->dateTime, "1999-01-01 00:00:00");  // always the present time
  EXPECT_EQ(l->dateTime.size(), 19u);
  auto missing = fromJson<Log>(testing::js("{}"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->logLevel, LogLevel::info);
  EXPECT_EQ(missing->payload, "");
  EXPECT_FALSE(fromJson<Log>(testing::js(R"({"LogLevel":"trace"})")).ok());
  EXPECT_EQ(toJsonText(Log{.logLevel = LogLevel::error, .payload = "p", .dateTime = "2025-01-01 00:00:00"}),
            R"({"LogLevel":"error","Payload":"p","dateTime":"2025-01-01 00:00:00"})");
}

TEST(BoundedListTest, KeepsTheNewestItems) {
  BoundedList<std::string> list(3, std::vector<std::string>{"a", "b", "c"});
  list.add("d");
  EXPECT_EQ(list.list(), (std::vector<std::string>{"b", "c", "d"}));
  BoundedList<std::string> two(2, std::vector<std::string>{"a", "b", "c"});
  EXPECT_EQ(two.list(), (std::vector<std::string>{"b", "c"}));
  BoundedList<int> unlimited(0);
  for (int i = 0; i < 5000; ++i) unlimited.add(i);
  EXPECT_EQ(unlimited.size(), 5000u);
}

TEST(BoundedListTest, CopySharesTheItemsButIsANewObject) {
  BoundedList<int> first(10);
  first.add(1);
  BoundedList<int> second = first.copy();
  EXPECT_NE(first, second);  // watchers see a change
  EXPECT_EQ(first, BoundedList<int>(first));
  second.add(2);
  EXPECT_EQ(first.list(), (std::vector<int>{1, 2}));
  second.clear();
  EXPECT_EQ(first.size(), 0u);
}

TEST(LogNames, FileSafeNames) {
  EXPECT_EQ(fileSafeAppName(), "Tessarvind");
  EXPECT_EQ(fileSafeAppName("Tess: arvind"), "Tess_arvind");
  EXPECT_EQ(fileSafeAppName("a\\b/c*?\"<>|d"), "a_b_c_d");
  std::string name = logFileName();
  EXPECT_EQ(name, "Tessarvind_" + formatDate(DateTime::now()) + ".log");
}

// Many threads log at once; every line arrives whole.
TEST(AppLoggerStress, ConcurrentCallersKeepLinesWhole) {
  TempDir dir;
  AppLogger logger(folder(dir));
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.info("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  logger.flush().wait();
  auto lines = fileLines(dir.str("logs/Tessarvind.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(startsWithStamp(line)) << line;
    int t = -1, i = -1;
    char rest = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 24, "[INFO] t%d line %d%c", &t, &i, &rest), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);  // each caller's order kept
  }
}

}  // namespace
}  // namespace tarvix::foundation
