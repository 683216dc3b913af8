// The REST controller on real sockets: curl and python3-websockets as the
// clients, the core's own apply as the set-up.
#include "hub/hub.hpp"
#include "hub/router.hpp"
#include "hub/ws.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "tunnel/tunnel.hpp"
#include "common/path.hpp"
#include "config/config.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace krav::hub {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::TempDir;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// curl -i with the given arguments; the last response of the output.
Reply curl(const std::string& args) {
  std::string out = run("curl -sS -i --max-time 15 " + args + " 2>&1");
  Reply r;
  size_t pos = 0;
  // Skip interim answers (100 Continue).
  for (;;) {
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      r.body = out;
      return r;
    }
    std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    int status = 0;
    std::sscanf(head.c_str(), "HTTP/%*s %d", &status);
    if (status == 100) continue;
    r.status = status;
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = ToLower(h.substr(0, colon));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      line = next;
    }
    r.body = out.substr(pos);
    return r;
  }
}

std::shared_ptr<config::Config> ParseConfig(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  if (!cfg.ok()) throw std::runtime_error("parse: " + cfg.error().Message());
  return std::make_shared<config::Config>(std::move(*cfg));
}

// Waits until the servers of the given kinds run; their addresses.
std::map<int, std::string> WaitServers(std::vector<int> kinds) {
  auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  while (std::chrono::steady_clock::now() < until) {
    std::map<int, std::string> found;
    for (auto& s : route::RunningServers()) found[s.kind] = s.addr;
    bool all = true;
    for (int k : kinds) all = all && found.count(k);
    if (all && found.size() == kinds.size()) return found;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

class HomeEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { dir.reset(); }
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("krav-ctl");
};
HomeEnvironment* const g_home =
    static_cast<HomeEnvironment*>(::testing::AddGlobalTestEnvironment(new HomeEnvironment));

class Controller : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    homePaths().SetHomeDir(g_home->dir->path().string());
    std::filesystem::create_directories(g_home->dir->path() / "ui" / "sub");
    std::ofstream(g_home->dir->path() / "ui" / "index.html") << "<html>dash</html>";
    std::ofstream(g_home->dir->path() / "ui" / "sub" / "app.js") << "let x = 1;";
    std::ofstream(g_home->dir->path() / "outside.txt") << "secret file";
    std::filesystem::create_symlink(g_home->dir->path() / "outside.txt", g_home->dir->path() / "ui" / "link.txt");
    auto cfg = ParseConfig(Yaml());
    cfg->Providers.clear();
    Await(ApplyConfig(cfg));
    auto servers = WaitServers({0, 2});
    ASSERT_EQ(servers.size(), 2u);
    base_ = "http://" + servers[0];
    sock_ = servers[2];
  }

  static std::string Yaml() {
    return "log-level: debug\n"
           "mode: rule\n"
           "external-controller: 127.0.0.1:0\n"
           "external-controller-unix: run/api.sock\n"
           "secret: s3cret-value\n"
           "external-ui: ui\n"
           "external-doh-server: /dns-query\n"
           "proxies:\n"
           "  - {name: \"a/b c\", type: socks5, server: 127.0.0.1, port: 9}\n"
           "proxy-groups:\n"
           "  - {name: G, type: select, proxies: [DIRECT, \"a/b c\"]}\n"
           "  - {name: U, type: url-test, proxies: [DIRECT], url: \"http://127.0.0.1:9/\"}\n"
           "  - {name: L, type: load-balance, proxies: [DIRECT], url: \"http://127.0.0.1:9/\"}\n"
           "rules:\n"
           "  - DOMAIN,example.com,DIRECT\n"
           "  - MATCH,G\n";
  }

  static std::string Auth() { return "-H 'Authorization: Bearer s3cret-value' "; }

  static inline std::string base_;
  static inline std::string sock_;
};

std::vector<std::string> TopKeys(const std::string& body) {
  auto v = json::Parse(body);
  std::vector<std::string> keys;
  if (!v.ok() || !v->is_object()) return keys;
  for (auto& kv : v->as_object()) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(Controller, RoutesAnswerAsDashboardsExpect) {
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* type;  // Content-Type, "" for none
    std::vector<std::string> keys;  // sorted top-level keys, empty: not JSON object
    const char* data = nullptr;
  };
  const std::vector<Row> rows = {
      {"GET", "/", 200, "application/json", {"hello"}},
      {"GET", "/version", 200, "application/json", {"version", "yuld"}},
      {"GET", "/configs", 200, "application/json", {}},
      {"PATCH", "/configs", 204, "", {}, "{}"},
      {"GET", "/proxies", 200, "application/json", {"proxies"}},
      {"GET", "/proxies/G", 200, "application/json", {}},
      {"GET", "/proxies/a%2Fb%20c", 200, "application/json", {}},
      {"GET", "/proxies/nothing", 404, "application/json", {"message"}},
      {"PUT", "/proxies/G", 204, "", {}, "{\"name\":\"DIRECT\"}"},
      {"PUT", "/proxies/L", 400, "application/json", {"message"}, "{\"name\":\"DIRECT\"}"},
      {"PUT", "/proxies/G", 400, "application/json", {"message"}, "{\"name\":\"missing\"}"},
      {"DELETE", "/proxies/G", 400, "application/json", {"message"}},
      {"DELETE", "/proxies/U", 204, "", {}},
      {"GET", "/proxies/G/delay?timeout=32768&url=http://127.0.0.1:9/", 400, "application/json", {"message"}},
      {"GET", "/proxies/G/delay?timeout=0&url=http://127.0.0.1:9/", 504, "application/json", {"message"}},
      {"GET", "/group", 200, "application/json", {"proxies"}},
      {"GET", "/group/G", 200, "application/json", {}},
      {"GET", "/group/DIRECT", 404, "application/json", {"message"}},
      {"GET", "/providers/proxies", 200, "application/json", {"providers"}},
      {"GET", "/providers/proxies/none", 404, "application/json", {"message"}},
      {"GET", "/providers/rules", 200, "application/json", {"providers"}},
      {"PUT", "/providers/rules/none", 404, "application/json", {"message"}},
      {"GET", "/rules", 200, "application/json", {"rules"}},
      {"PATCH", "/rules/disable", 204, "", {}, "{\"0\":true,\"-1\":true,\"99\":false}"},
      {"PATCH", "/rules/disable", 400, "application/json", {"message"}, "{\"x\":true}"},
      {"GET", "/connections", 200, "application/json", {"connections", "downloadTotal", "memory", "uploadTotal"}},
      {"DELETE", "/connections", 204, "", {}},
      {"DELETE", "/connections/nonexistent", 204, "", {}},
      {"POST", "/cache/fakeip/flush", 204, "", {}},
      {"POST", "/cache/dns/flush", 204, "", {}},
      {"GET", "/dns/query?name=example.com", 500, "application/json", {"message"}},
      {"GET", "/storage/never", 200, "application/json", {}},
      {"PUT", "/storage/k1", 204, "", {}, "{\"a\":1}"},
      {"GET", "/storage/k1", 200, "application/json", {"a"}},
      {"DELETE", "/storage/k1", 204, "", {}},
      {"PUT", "/storage/k2", 400, "application/json", {"message"}, "{bad"},
      {"POST", "/configs/geo", 500, "application/json", {"message"}},
      {"POST", "/upgrade/geo", 500, "application/json", {"message"}},
      {"POST", "/upgrade/ui", 500, "application/json", {"message"}},
      {"GET", "/nothing/here", 404, "text/plain; charset=utf-8", {}},
      {"POST", "/version", 405, "", {}},
      {"GET", "/ui", 307, "text/html; charset=utf-8", {}},
      {"PUT", "/debug/gc", 200, "", {}},
      {"GET", "/debug/vars", 200, "application/json", {"cmdline", "memstats"}},
  };
  for (const auto& row : rows) {
    std::string args = Auth() + "-X " + row.method + " ";
    if (row.data) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(row.data) + " ";
    auto r = curl(args + shellQuote(base_ + row.path));
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " -> " + r.body);
    EXPECT_EQ(r.status, row.status);
    if (*row.type) {
      EXPECT_EQ(r.headers["content-type"], row.type);
    } else {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    if (std::string_view(row.type) == "application/json") {
      ASSERT_FALSE(r.body.empty());
      // Stored documents come back as they were stored.
      if (std::string_view(row.path).rfind("/storage/", 0) != 0) EXPECT_EQ(r.body.back(), '\n');
      if (!row.keys.empty()) EXPECT_EQ(TopKeys(r.body), row.keys);
    }
  }
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/version")).body, "{\"yuld\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/nothing")).body, "404 page not found\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/proxies/nothing")).body, "{\"message\":\"Resource not found\"}\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/storage/never")).body, "null");
  auto sel = curl(Auth() + "-X PUT --data-binary '{\"name\":\"missing\"}' " + shellQuote(base_ + "/proxies/G"));
  EXPECT_NE(sel.body.find("Selector update error: "), std::string::npos) << sel.body;
  auto lb = curl(Auth() + "-X PUT --data-binary '{\"name\":\"DIRECT\"}' " + shellQuote(base_ + "/proxies/L"));
  EXPECT_EQ(lb.body, "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/ui")).headers["location"], "/ui/");
}

TEST_F(Controller, SecretCases) {
  struct Case {
    std::string headers;
    std::string query;
    int status;
  } cases[] = {
      {"", "", 401},
      {"-H 'Authorization: Bearer s3cret-value' ", "", 200},
      {"-H 'Authorization: bearer s3cret-value' ", "", 401},
      {"-H 'Authorization: Bearer' ", "", 401},
      {"-H 'Authorization: Bearers3cret-value' ", "", 401},
      {"-H 'Authorization: Bearer s3cret-valuf' ", "", 401},
      {"-H 'Authorization: Bearer s3cret-valu' ", "", 401},
      // The token of a WebSocket request: only with the exact Upgrade value.
      {"-H 'Upgrade: websocket' ", "?token=s3cret-value", 400},
      {"-H 'Upgrade: websocket' ", "?token=wrong", 401},
      {"-H 'Upgrade: WebSocket' ", "?token=s3cret-value", 401},
  };
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    // /logs with a bad level answers 400 before any upgrade: a pass of the
    // secret check shows as that 400.
    std::string path = c.headers.find("Upgrade") != std::string::npos ? "/logs" + c.query + "&level=Info" : "/";
    auto r = curl(c.headers + shellQuote(base_ + path));
    EXPECT_EQ(r.status, c.status) << c.headers << c.query;
    if (c.status == 401) EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
  }
  EXPECT_FALSE(logs.Has("s3cret-value"));
  EXPECT_TRUE(route::safeEqual("abc", "abc"));
  EXPECT_FALSE(route::safeEqual("abc", "abd"));
  EXPECT_FALSE(route::safeEqual("abc", "abcd"));
  EXPECT_TRUE(route::safeEqual("", ""));
}

TEST_F(Controller, UnixSocketIsOwnerOnlyAndServesTheSameTree) {
  EXPECT_EQ(sock_, (g_home->dir->path() / "run" / "api.sock").string());
  struct stat st {};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = curl("--unix-socket " + shellQuote(sock_) + " " + Auth() + "http://localhost/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(curl("--unix-socket " + shellQuote(sock_) + " http://localhost/version").status, 401);
}

TEST_F(Controller, DashboardFilesStayInsideTheirFolder) {
  auto index = curl(shellQuote(base_ + "/ui/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dash</html>");
  auto js = curl(shellQuote(base_ + "/ui/sub/app.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  // A link out of the folder and an escaped way up are not served.
  EXPECT_EQ(curl(shellQuote(base_ + "/ui/link.txt")).status, 404);
  EXPECT_EQ(curl("--path-as-is " + shellQuote(base_ + "/ui/%2e%2e/outside.txt")).status, 404);
  EXPECT_EQ(curl("--path-as-is " + shellQuote(base_ + "/ui/../outside.txt")).status, 404);
  EXPECT_EQ(curl(shellQuote(base_ + "/ui/missing.css")).status, 404);
}

TEST_F(Controller, BodiesAreBoundedPerRoute) {
  TempDir dir("krav-body");
  auto file = [&dir](const std::string& name, const std::string& content) {
    auto p = (dir.path() / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  // 1048577 bytes of valid JSON: a string of 1048575 characters.
  std::string big = "\"" + std::string(1048575, 'x') + "\"";
  auto r1 = curl(Auth() + "-X PUT --data-binary @" + file("big.json", big) + " " + shellQuote(base_ + "/storage/big"));
  EXPECT_EQ(r1.status, 413);
  EXPECT_EQ(r1.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  auto r2 = curl(Auth() + "-X PUT --data-binary @" + file("bad.json", std::string(2 * 1024 * 1024, '{')) + " " +
                 shellQuote(base_ + "/storage/bad"));
  EXPECT_EQ(r2.status, 413);
  // A 65-byte key is accepted but not stored.
  std::string key(65, 'k');
  EXPECT_EQ(curl(Auth() + "-X PUT --data-binary '[1]' " + shellQuote(base_ + "/storage/" + key)).status, 204);
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/storage/" + key)).body, "null");
  // An oversized head is refused.
  auto head = curl(Auth() + "-H 'X-Big: " + std::string(70 * 1024, 'a') + "' " + shellQuote(base_ + "/"));
  EXPECT_EQ(head.status, 431);
}

TEST_F(Controller, PatchAndPutConfigs) {
  auto bad = curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"nomode\",\"allow-lan\":true}' " +
                  shellQuote(base_ + "/configs"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Rule);
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"GLOBAL\"}' " + shellQuote(base_ + "/configs")).status,
            204);
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Global);
  auto general = curl(Auth() + shellQuote(base_ + "/configs"));
  EXPECT_NE(general.body.find("\"mode\":\"global\""), std::string::npos) << general.body;
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"rule\"}' " + shellQuote(base_ + "/configs")).status,
            204);
  auto rel = curl(Auth() + "-X PUT --data-binary '{\"path\":\"relative.yaml\"}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(rel.body, "{\"message\":\"path is not a absolute path\"}\n");
  auto out = curl(Auth() + "-X PUT --data-binary '{\"path\":\"/etc/passwd\"}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(out.status, 400);
  EXPECT_NE(out.body.find("allowed paths: [" + g_home->dir->path().string()), std::string::npos) << out.body;
  auto parse = curl(Auth() + "-X PUT --data-binary '{\"payload\":\"mode: [\"}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(parse.status, 400);
}

}  // namespace
}  // namespace krav::hub
