// The REST controller on real sockets: curl and python3-websockets as the
// clients, the core's own apply as the set-up.
#include "hub/hub.hpp"
#include "hub/router.hpp"
#include "hub/server/http.hpp"
#include "hub/ws.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "tunnel/tunnel.hpp"
#include "common/path.hpp"
#include "config/config.hpp"
#include "adapter/inbound/listen.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// A status of 0 means that no complete response head was found; body then holds whatever curl
// printed, which makes it useful in failure messages.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens a new one. For example, it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns standard output only, so callers that want error text add 2>&1 to the command. The exit
// status is dropped and a failed popen gives an empty string; tests notice both through the
// missing output. The command goes through the shell, hence shellQuote for arguments with special
// characters.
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
  // The arguments come after the default time limit, so a caller's own --max-time replaces the 15
  // seconds. Streams that do not end rely on this: curl stops at the limit and what it received so
  // far is still in the output.
  std::string out = run("curl -sS -i --max-time 15 " + args + " 2>&1");
  Reply r;
  // curl's own complaint (a time-out) may come before the answer.
  size_t pos = out.find("HTTP/");
  if (pos == std::string::npos) pos = 0;
  // Skip interim answers (100 Continue).
  for (;;) {
    // With no blank line there is no full head to parse, so the whole output is returned as the
    // body and status stays 0.
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      r.body = out;
      return r;
    }
    std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    int status = 0;
    // The version is skipped as a word, so "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200. Only
    // 100 is passed over; a 101 is returned as the answer, which the WebSocket tests need.
    std::sscanf(head.c_str(), "HTTP/%*s %d", &status);
    if (status == 100) continue;
    r.status = status;
    // The first line break ends the status line. From there on, line points at the break before a
    // header, so the header's text starts at line + 2.
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = ToLower(h.substr(0, colon));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header keeps its last value.
        r.headers[name] = value;
      }
      line = next;
    }
    r.body = out.substr(pos);
    return r;
  }
}

// Throws instead of returning an error, so a bad configuration in a test stops that test at once
// with the parser's message.
std::shared_ptr<config::Config> ParseConfig(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  if (!cfg.ok()) throw std::runtime_error("parse: " + cfg.error().Message());
  return std::make_shared<config::Config>(std::move(*cfg));
}

// Waits until the servers of the given kinds run; their addresses.
std::map<int, std::string> WaitServers(std::vector<int> kinds) {
  // The running kinds must match the wanted ones exactly: a server left from the previous
  // configuration keeps the loop going. On a time-out the map is empty, so callers check its size
  // before using an address. In these tests kind 0 is plain TCP, 1 is TLS, 2 is the Unix socket
  // and 3 is the pipe.
  auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  while (std::chrono::steady_clock::now() < until) {
    std::map<int, std::string> found;
    // Keyed by kind, so two servers of the same kind would show as one entry here; a test that
    // cares about duplicates has to count RunningServers() itself.
    for (auto& s : route::RunningServers()) found[s.kind] = s.addr;
    bool all = true;
    for (int k : kinds) all = all && found.count(k);
    if (all && found.size() == kinds.size()) return found;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Holds the home directory that the tests of this program share. It is made with the object,
// before the first test, and released in TearDown after the last one instead of during static
// destruction.
class HomeEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { dir.reset(); }
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("krav-ctl");
};
// Registered during static initialisation, ahead of the test run. GoogleTest owns the environment
// and deletes it, so this pointer is for access only.
HomeEnvironment* const g_home =
    static_cast<HomeEnvironment*>(::testing::AddGlobalTestEnvironment(new HomeEnvironment));

// One configuration is applied for the whole suite, and its tests talk to the same running
// controller. A test that changes shared state, such as the tunnel mode, has to put it back or the
// next ones see it.
class Controller : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The home directory comes first, since the configuration names its UI folder and its socket
    // by relative paths.
    homePaths().SetHomeDir(g_home->dir->path().string());
    std::filesystem::create_directories(g_home->dir->path() / "ui" / "sub");
    std::ofstream(g_home->dir->path() / "ui" / "index.html") << "<html>dash</html>";
    std::ofstream(g_home->dir->path() / "ui" / "sub" / "app.js") << "let x = 1;";
    std::ofstream(g_home->dir->path() / "outside.txt") << "secret file";
    // A link inside the UI folder that leads out of it, for the test that such files are not
    // served.
    std::filesystem::create_symlink(g_home->dir->path() / "outside.txt", g_home->dir->path() / "ui" / "link.txt");
    auto cfg = ParseConfig(Yaml());
    cfg->Providers.clear();
    Await(ApplyConfig(cfg));
    // The configuration asks for port 0, so the real address is known only once the server runs.
    auto servers = WaitServers({0, 2});
    ASSERT_EQ(servers.size(), 2u);
    base_ = "http://" + servers[0];
    sock_ = servers[2];
  }

  // The names and types here are what the route table below relies on. "a/b c" needs escaping in a
  // path, G is a selector, and U and L are groups of other types, for which selecting or resetting
  // answers differently. There are two rules, at indexes 0 and 1, which makes -1 and 99 out of
  // range for /rules/disable.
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

  // Ends with a space, so further curl arguments can be appended directly.
  static std::string Auth() { return "-H 'Authorization: Bearer s3cret-value' "; }

  static inline std::string base_;
  static inline std::string sock_;
};

// Returns an empty list both for invalid JSON and for JSON that is not an object. Sorting makes
// the comparison independent of the order in which the server writes the keys: /version sends
// "yuld" first, yet the expected list is {"version", "yuld"}.
std::vector<std::string> TopKeys(const std::string& body) {
  auto v = json::Parse(body);
  std::vector<std::string> keys;
  if (!v.ok() || !v->is_object()) return keys;
  for (auto& kv : v->as_object()) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Sends each row to the running controller and checks status, type and top-level keys, then pins a
// few bodies byte for byte.
TEST_F(Controller, RoutesAnswerAsDashboardsExpect) {
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* type;  // Content-Type, "" for none
    std::vector<std::string> keys;  // sorted top-level keys, empty: not JSON object
    const char* data = nullptr;
  };
  // Rows run from top to bottom against one server, so order matters: /storage/k1 is written, read
  // and then deleted. An empty key list skips the key check. In the delay rows, a timeout of 32768
  // is refused as a bad request, while 0 is accepted and answers 504.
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
      // No geo database is in use: nothing to fetch.
      {"POST", "/configs/geo", 204, "", {}},
      {"POST", "/upgrade/geo", 204, "", {}},
      {"POST", "/upgrade/ui", 500, "application/json", {"message"}},
      {"GET", "/nothing/here", 404, "text/plain; charset=utf-8", {}},
      {"POST", "/version", 405, "", {}},
      {"GET", "/ui", 307, "text/html; charset=utf-8", {}},
      {"PUT", "/debug/gc", 200, "", {}},
      {"GET", "/debug/vars", 200, "application/json", {"cmdline", "memstats"}},
      {"GET", "/debug/pprof/", 200, "text/html; charset=utf-8", {}},
      {"GET", "/debug/pprof/heap", 200, "text/plain; charset=utf-8", {}},
  };
  for (const auto& row : rows) {
    // -X is needed even with data, because curl would otherwise turn a request with --data-binary
    // into a POST.
    std::string args = Auth() + "-X " + row.method + " ";
    if (row.data) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(row.data) + " ";
    auto r = curl(args + shellQuote(base_ + row.path));
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " -> " + r.body);
    EXPECT_EQ(r.status, row.status);
    // An empty type is a check of its own: the header must be absent, as in the 204 rows.
    if (*row.type) {
      EXPECT_EQ(r.headers["content-type"], row.type);
    } else {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    if (std::string_view(row.type) == "application/json") {
      // ASSERT rather than EXPECT, since back() on an empty string below would be undefined.
      ASSERT_FALSE(r.body.empty());
      // Stored documents come back as they were stored.
      if (std::string_view(row.path).rfind("/storage/", 0) != 0) EXPECT_EQ(r.body.back(), '\n');
      if (!row.keys.empty()) EXPECT_EQ(TopKeys(r.body), row.keys);
    }
  }
  // Exact bodies from here on: the order of the members and the closing newline count, which the
  // key comparison above cannot see.
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/version")).body, "{\"yuld\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/nothing")).body, "404 page not found\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/proxies/nothing")).body, "{\"message\":\"Resource not found\"}\n");
  // A key that was never stored reads as JSON null with status 200, and like other stored
  // documents it has no newline.
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/storage/never")).body, "null");
  auto sel = curl(Auth() + "-X PUT --data-binary '{\"name\":\"missing\"}' " + shellQuote(base_ + "/proxies/G"));
  EXPECT_NE(sel.body.find("Selector update error: "), std::string::npos) << sel.body;
  auto lb = curl(Auth() + "-X PUT --data-binary '{\"name\":\"DIRECT\"}' " + shellQuote(base_ + "/proxies/L"));
  EXPECT_EQ(lb.body, "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/ui")).headers["location"], "/ui/");
}

// Each case differs from the accepted header in one way: the case of the scheme, a missing token,
// a missing space, a changed last character or a token one character short.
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
  // Started before the first request, so that it covers the log lines of both accepted and refused
  // ones.
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    // /logs with a bad level answers 400 before any upgrade: a pass of the
    // secret check shows as that 400.
    std::string path = c.headers.find("Upgrade") != std::string::npos ? "/logs" + c.query + "&level=Info" : "/";
    // An accepted query token gives a URL of the form /logs?token=...&level=Info. Joining with "&"
    // works because each case with an Upgrade header also has a query.
    auto r = curl(c.headers + shellQuote(base_ + path));
    EXPECT_EQ(r.status, c.status) << c.headers << c.query;
    if (c.status == 401) EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
  }
  EXPECT_FALSE(logs.Has("s3cret-value"));
  // The comparison helper on its own: equal, different in the last character, different in length,
  // and two empty strings, which count as equal.
  EXPECT_TRUE(route::safeEqual("abc", "abc"));
  EXPECT_FALSE(route::safeEqual("abc", "abd"));
  EXPECT_FALSE(route::safeEqual("abc", "abcd"));
  EXPECT_TRUE(route::safeEqual("", ""));
}

TEST_F(Controller, UnixSocketIsOwnerOnlyAndServesTheSameTree) {
  // The configuration says run/api.sock, so this shows that the relative path was resolved against
  // the home directory.
  EXPECT_EQ(sock_, (g_home->dir->path() / "run" / "api.sock").string());
  struct stat st {};
  // lstat does not follow links, so a link that points to a socket would fail the check below.
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask leaves only the permission bits: 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The connection goes to the socket file; "localhost" in the URL only fills the Host header.
  auto r = curl("--unix-socket " + shellQuote(sock_) + " " + Auth() + "http://localhost/version");
  EXPECT_EQ(r.status, 200);
  // The secret is required here too: the file's permissions do not replace it.
  EXPECT_EQ(curl("--unix-socket " + shellQuote(sock_) + " http://localhost/version").status, 401);
}

TEST_F(Controller, DashboardFilesStayInsideTheirFolder) {
  // No secret is sent in this test; the dashboard's files are served without one.
  auto index = curl(shellQuote(base_ + "/ui/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dash</html>");
  auto js = curl(shellQuote(base_ + "/ui/sub/app.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  // A link out of the folder and an escaped way up are not served.
  EXPECT_EQ(curl(shellQuote(base_ + "/ui/link.txt")).status, 404);
  // Without --path-as-is curl would resolve the dot segments itself and the server would never see
  // them. %2e%2e is the escaped form of "..", and outside.txt exists, so a 404 means that the path
  // was refused and not that the file is missing.
  EXPECT_EQ(curl("--path-as-is " + shellQuote(base_ + "/ui/%2e%2e/outside.txt")).status, 404);
  EXPECT_EQ(curl("--path-as-is " + shellQuote(base_ + "/ui/../outside.txt")).status, 404);
  EXPECT_EQ(curl(shellQuote(base_ + "/ui/missing.css")).status, 404);
}

TEST_F(Controller, BodiesAreBoundedPerRoute) {
  TempDir dir("krav-body");
  // Writes a request body into a file for curl's @ syntax. Binary mode keeps the byte count exact,
  // and dir must live until the last request has read its file.
  auto file = [&dir](const std::string& name, const std::string& content) {
    auto p = (dir.path() / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  // 1048577 bytes of valid JSON: a string of 1048575 characters.
  std::string big = "\"" + std::string(1048575, 'x') + "\"";
  // 1048575 characters plus two quotes make 1048577 bytes, one more than 1 MiB (1048576), so this
  // is the smallest body over the limit. It is valid JSON, which leaves the size as the only
  // reason to refuse it.
  auto r1 = curl(Auth() + "-X PUT --data-binary @" + file("big.json", big) + " " + shellQuote(base_ + "/storage/big"));
  EXPECT_EQ(r1.status, 413);
  EXPECT_EQ(r1.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  // 2 MiB of opening braces is too large and also invalid JSON. The expected 413 shows that the
  // size is judged before the content; a parser that ran first would answer 400.
  auto r2 = curl(Auth() + "-X PUT --data-binary @" + file("bad.json", std::string(2 * 1024 * 1024, '{')) + " " +
                 shellQuote(base_ + "/storage/bad"));
  EXPECT_EQ(r2.status, 413);
  // A 65-byte key is accepted but not stored.
  std::string key(65, 'k');
  // The answer is 204 as for a normal store, so only the read that follows shows that nothing was
  // kept.
  EXPECT_EQ(curl(Auth() + "-X PUT --data-binary '[1]' " + shellQuote(base_ + "/storage/" + key)).status, 204);
  EXPECT_EQ(curl(Auth() + shellQuote(base_ + "/storage/" + key)).body, "null");
  // An oversized head is refused.
  auto head = curl(Auth() + "-H 'X-Big: " + std::string(70 * 1024, 'a') + "' " + shellQuote(base_ + "/"));
  // One header of 70 KiB is enough to go over the limit for the request head.
  EXPECT_EQ(head.status, 431);
}

TEST_F(Controller, PatchAndPutConfigs) {
  // The body mixes a valid setting with an invalid mode. It is refused as a whole, and the
  // tunnel's mode is still the one from the set-up.
  auto bad = curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"nomode\",\"allow-lan\":true}' " +
                  shellQuote(base_ + "/configs"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Rule);
  // The mode is accepted in capitals and reported back in lower case.
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"GLOBAL\"}' " + shellQuote(base_ + "/configs")).status,
            204);
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Global);
  auto general = curl(Auth() + shellQuote(base_ + "/configs"));
  EXPECT_NE(general.body.find("\"mode\":\"global\""), std::string::npos) << general.body;
  // Back to rule mode, so that the next steps start from the suite's configuration.
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"rule\"}' " + shellQuote(base_ + "/configs")).status,
            204);
  // A relative path is refused before any file is looked for.
  auto rel = curl(Auth() + "-X PUT --data-binary '{\"path\":\"relative.yaml\"}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(rel.body, "{\"message\":\"path is not a absolute path\"}\n");
  // An absolute path is not enough either: it has to lie under an allowed folder. The message
  // lists those folders, beginning with the home directory.
  auto out = curl(Auth() + "-X PUT --data-binary '{\"path\":\"/etc/passwd\"}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(out.status, 400);
  EXPECT_NE(out.body.find("allowed paths: [" + g_home->dir->path().string()), std::string::npos) << out.body;
  // "mode: [" opens a YAML list that is never closed, so parsing the payload fails.
  auto parse = curl(Auth() + "-X PUT --data-binary '{\"payload\":\"mode: [\"}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(parse.status, 400);
  // The payload wins over the path; an empty object reloads config.yaml.
  auto both = curl(Auth() + "-X PUT --data-binary '{\"payload\":\"mode: rule\\n\",\"path\":\"relative\"}' " +
                   shellQuote(base_ + "/configs"));
  // A relative path alone was refused above, so 204 here means that it was not looked at. The new
  // configuration names no controller, yet the requests below still reach base_ with the same
  // secret: a reload over this route leaves the running controller in place.
  EXPECT_EQ(both.status, 204) << both.body;
  // The file is removed first, so that the reload has nothing to read and the error must come from
  // the missing file.
  std::filesystem::remove(g_home->dir->path() / "config.yaml");
  auto missing = curl(Auth() + "-X PUT --data-binary '{}' " + shellQuote(base_ + "/configs"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("no such file or directory"), std::string::npos) << missing.body;
  // The same request now succeeds. The mode becomes direct, a value not used so far in this test,
  // so it can only come from this file.
  std::ofstream(g_home->dir->path() / "config.yaml") << "mode: direct\n";
  EXPECT_EQ(curl(Auth() + "-X PUT --data-binary '{}' " + shellQuote(base_ + "/configs")).status, 204);
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Direct);
  // Ports: a given one opens the listener, 0 closes it.
  auto port = testsupport::FreeLoopbackPort();
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mixed-port\":" + std::to_string(port) + "}' " +
                 shellQuote(base_ + "/configs"))
                .status,
            204);
  // Checked from two sides: the reported configuration and a real connection to the port. Either
  // alone could be right while the other is wrong.
  EXPECT_NE(curl(Auth() + shellQuote(base_ + "/configs")).body.find("\"mixed-port\":" + std::to_string(port)),
            std::string::npos);
  EXPECT_TRUE(testsupport::LoopbackPortOpen(port));
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mixed-port\":0}' " + shellQuote(base_ + "/configs")).status,
            204);
  EXPECT_NE(curl(Auth() + shellQuote(base_ + "/configs")).body.find("\"mixed-port\":0"), std::string::npos);
  EXPECT_FALSE(testsupport::LoopbackPortOpen(port));
  // A "tun" object without "enable" switches TUN off.
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"tun\":{\"device\":\"krav-test\"}}' " +
                 shellQuote(base_ + "/configs"))
                .status,
            204);
  EXPECT_NE(curl(Auth() + shellQuote(base_ + "/configs")).body.find("\"enable\":false"), std::string::npos);
  // Leaves the tunnel in rule mode again for the tests that share this controller.
  EXPECT_EQ(curl(Auth() + "-X PATCH --data-binary '{\"mode\":\"rule\"}' " + shellQuote(base_ + "/configs")).status,
            204);
}

// The stream client: python3-websockets with strict framing. Prints one
// line per received message (as JSON text) and exits after `count`
// messages, or after one containing `until`.
constexpr const char* kWsClient = R"PY(
import asyncio, os, ssl, sys, websockets
async def main(url, count, until):
    ctx = None
    if os.environ.get("WS_CA"):
        ctx = ssl.create_default_context(cafile=os.environ["WS_CA"])
    async with websockets.connect(url, max_size=None, open_timeout=10, ping_interval=None, ssl=ctx) as ws:
        print("open", flush=True)
        got = 0
        while True:
            msg = await asyncio.wait_for(ws.recv(), 15)
            assert isinstance(msg, str)
            print(len(msg.encode()), msg.rstrip("\n"), flush=True)
            got += 1
            if (until and until in msg) or (not until and got >= count):
                return
asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else ""))
)PY";

// Writes the client script once, on the first call, and returns the same path afterwards. The
// script prints "open" after the handshake and then, for each message, its length in bytes, a
// space and its text. A non-empty third argument makes it ignore the count and wait for a message
// containing that text.
std::string WsScript() {
  static const std::string path = [] {
    auto p = (g_home->dir->path() / "ws_client.py").string();
    std::ofstream(p) << kWsClient;
    return p;
  }();
  return path;
}

// A closing newline adds no empty entry: "open\n5 abc\n" gives two lines. A last line without a
// newline is kept, and empty lines in between are kept as well.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string WsURL(const std::string& base, const std::string& path) {
  return "ws://" + base.substr(7) + path + (path.find('?') == std::string::npos ? "?" : "&") + "token=s3cret-value";
}

TEST_F(Controller, TrafficMemoryAndConnectionStreams) {
  // The outer timeout ends a client that hangs. Two messages are asked for, and with the leading
  // "open" line that makes three lines.
  auto traffic = Lines(run("timeout 30 /usr/bin/python3 " + WsScript() + " " + shellQuote(WsURL(base_, "/traffic")) + " 2 2>&1"));
  ASSERT_EQ(traffic.size(), 3u) << run("true");
  EXPECT_EQ(traffic[0], "open");
  EXPECT_NE(traffic[1].find("{\"up\":"), std::string::npos) << traffic[1];
  EXPECT_NE(traffic[1].find("\"downTotal\":"), std::string::npos) << traffic[1];
  auto memory = Lines(run("timeout 30 /usr/bin/python3 " + WsScript() + " " + shellQuote(WsURL(base_, "/memory")) + " 2 2>&1"));
  ASSERT_EQ(memory.size(), 3u);
  // The first memory message is all zeros and carries no measurement yet; the second must have a
  // real value, so the zero text may not appear there.
  EXPECT_NE(memory[1].find("{\"inuse\":0,\"oslimit\":0}"), std::string::npos) << memory[1];
  EXPECT_EQ(memory[2].find("{\"inuse\":0,"), std::string::npos) << memory[2];
  auto conns = Lines(
      run("timeout 30 /usr/bin/python3 " + WsScript() + " " + shellQuote(WsURL(base_, "/connections?interval=100")) + " 3 2>&1"));
  // "open" and three messages. The interval of 100 keeps the wait for them short.
  ASSERT_EQ(conns.size(), 4u);
  // With nothing connected, the list is written as null and not as an empty array; clients have to
  // accept that form.
  EXPECT_NE(conns[1].find("\"connections\":null"), std::string::npos) << conns[1];
  // Unusable intervals answer before any upgrade.
  for (const char* bad : {"0", "-5", "x"}) {
    auto r = curl(Auth() + "-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Version: 13' "
                  "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' " +
                  shellQuote(base_ + "/connections?interval=" + bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  }
  // Upgrade written with capitals: plain JSON lines.
  auto plain = curl(Auth() + "--max-time 3 -H 'Upgrade: WebSocket' " + shellQuote(base_ + "/traffic"));
  // The stream does not end by itself, so curl stops after 3 seconds with a complaint of its own
  // in the output. That is why the body is searched and not compared.
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers["content-type"], "application/json");
  EXPECT_NE(plain.body.find("{\"up\":"), std::string::npos) << plain.body;
}

// Emits info and warning lines until the client has what it waits for.
struct LogPump {
  // Shared between the pump's thread and the test's thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread t;
  // The text is copied into the thread's function, so the caller's string may be a temporary. When
  // it is empty, no error lines are written.
  explicit LogPump(std::string big = {}) {
    t = std::thread([this, big] {
      // Lines are repeated because a record written before the client has subscribed does not
      // reach it. 400 rounds with 25 ms between them give a client about 10 seconds, after which
      // the thread ends by itself.
      for (int i = 0; i < 400 && !stop; ++i) {
        log::Infoln("pump-info {}", i);
        log::Warnln("pump-warning {}", i);
        if (!big.empty()) log::Errorln("{}", big);
        std::this_thread::sleep_for(25ms);
      }
    });
  }
  ~LogPump() {
    // The flag has to be set before the join; the other way round, the destructor would wait for
    // all remaining rounds.
    stop = true;
    t.join();
  }
};

TEST_F(Controller, LogStreamLevelsAndForms) {
  {
    // Lives in a block of its own, so its thread has ended before the next part starts another
    // pump.
    LogPump pump;
    // The count of 0 is ignored because a text to wait for is given: the client leaves at the
    // first message with "pump-warning".
    auto out = Lines(run("timeout 30 /usr/bin/python3 " + WsScript() + " " + shellQuote(WsURL(base_, "/logs?level=warning")) +
                         " 0 pump-warning 2>&1"));
    ASSERT_GE(out.size(), 2u);
    // Starts at 1 to skip the "open" line. In each round the info line is written before the
    // warning, so a stream without the level filter would normally show it.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].find("pump-info"), std::string::npos) << out[i];
    EXPECT_NE(out.back().find("{\"type\":\"warning\",\"payload\":\"pump-warning"), std::string::npos) << out.back();
  }
  {
    LogPump pump;
    auto out = Lines(run("timeout 30 /usr/bin/python3 " + WsScript() + " " +
                         shellQuote(WsURL(base_, "/logs?level=warning&format=structured")) + " 0 pump-warning 2>&1"));
    ASSERT_GE(out.size(), 2u);
    const std::string& last = out.back();
    // The structured form names the level "warn", where the plain form above says "warning".
    EXPECT_NE(last.find("\"level\":\"warn\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"fields\":[]"), std::string::npos) << last;
    auto t = last.find("\"time\":\"");
    ASSERT_NE(t, std::string::npos);
    // "time":" with its quotes is 8 characters long, so the value starts at t + 8. Its first 8
    // characters must look like 12:34:56, with colons at positions 2 and 5.
    std::string tod = last.substr(t + 8, 8);
    EXPECT_TRUE(tod.size() == 8 && tod[2] == ':' && tod[5] == ':') << tod;
  }
  // Level names are case-sensitive: "Info" is refused, here on a plain request without an upgrade.
  auto bad = curl(Auth() + shellQuote(base_ + "/logs?level=Info"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
}

TEST_F(Controller, FramesOfEveryLengthForm) {
  // The sizes sit on both sides of each change of form. Up to 125 the length fits into the second
  // byte; 126 to 65535 use the marker 0x7e and two bytes; from 65536 on it is 0x7f and eight
  // bytes. The first byte, 0x81, is a final text frame. The explicit string lengths are needed
  // because the heads contain zero bytes, which would cut a plain literal short.
  struct Case {
    uint64_t n;
    std::string head;
  } cases[] = {{125, std::string("\x81\x7d", 2)},
               {126, std::string("\x81\x7e\x00\x7e", 4)},
               {65535, std::string("\x81\x7e\xff\xff", 4)},
               {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const auto& c : cases) EXPECT_EQ(route::wsFrameHeader(1, c.n), c.head) << c.n;
  // The same lengths end to end: a log record of exactly n bytes (its JSON
  // and newline) reaches the strict client whole.
  for (const auto& c : cases) {
    // {"type":"error","payload":"..."} and the newline: 30 bytes around the text.
    std::string text = "big-" + std::string(c.n - 30 - 4, 'x');
    // Traced for n = 125: "big-" and 91 times "x" make 95 characters, and the 30 bytes around them
    // bring the record to 125. The error level in the URL keeps the pump's info and warning lines
    // out of this stream.
    LogPump pump(text);
    auto out = Lines(run("timeout 30 /usr/bin/python3 " + WsScript() + " " + shellQuote(WsURL(base_, "/logs?level=error")) +
                         " 0 big- 2>&1"));
    ASSERT_GE(out.size(), 2u) << c.n;
    // The client prints the length before the first space, so this compares the size it received
    // with n.
    EXPECT_EQ(out.back().substr(0, out.back().find(' ')), std::to_string(c.n));
  }
}

TEST_F(Controller, HandshakeRefusals) {
  // All headers of a valid handshake except the key, so that a case can add a good or a bad one.
  const std::string ok = "-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Version: 13' ";
  const std::string key = "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  // A valid key is 16 bytes in base64, which is 24 characters; the two bad ones have 23 and 25. An
  // unsupported version and a missing one give the same text but different statuses, 426 and 400.
  struct Case {
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {"-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Version: 8' " + key, 426,
       "handshake error: bad Sec-WebSocket-Version header"},
      {"-H 'Upgrade: websocket' -H 'Connection: Upgrade' " + key, 400,
       "handshake error: bad Sec-WebSocket-Version header"},
      {ok + "-H 'Sec-WebSocket-Key: 12345678901234567890123' ", 400, "handshake error: bad Sec-WebSocket-Key header"},
      {ok + "-H 'Sec-WebSocket-Key: 1234567890123456789012345' ", 400,
       "handshake error: bad Sec-WebSocket-Key header"},
      {"-H 'Upgrade: websocket' -H 'Connection: close' -H 'Sec-WebSocket-Version: 13' " + key, 400,
       "handshake error: bad Connection header"},
      {"--http1.0 " + ok + key, 505, "handshake error: bad HTTP protocol version"},
  };
  for (const auto& c : cases) {
    auto r = curl(Auth() + c.args + shellQuote(base_ + "/traffic"));
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.body, c.body) << c.args;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // With 426 the server also has to say which version it does speak.
    if (c.status == 426) EXPECT_EQ(r.headers["sec-websocket-version"], "13");
  }
  // The handshake headers are all valid here, so it is the method alone that is refused.
  EXPECT_EQ(curl(Auth() + "-X POST " + ok + key + shellQuote(base_ + "/traffic")).status, 405);
  // A Connection list with keep-alive and Upgrade switches protocols; the
  // accept value is that of the key.
  auto up = curl(Auth() + "--max-time 2 -H 'Upgrade: websocket' -H 'Connection: keep-alive, Upgrade' "
                 "-H 'Sec-WebSocket-Version: 13' " + key + shellQuote(base_ + "/traffic"));
  // curl() skips just the interim 100, so the 101 comes back as the answer. The time limit then
  // ends the open stream.
  EXPECT_EQ(up.status, 101) << up.body;
  // The accept value is the base64 SHA-1 of the key followed by a GUID fixed by the protocol, so a
  // fixed key has a fixed answer.
  EXPECT_EQ(up.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A client that goes away (or sends close) ends its stream, also a /logs
// stream that has nothing to send.
TEST_F(Controller, StreamsEndWithTheirClient) {
  // Other parts may listen to the log as well, so the test compares with the count at its start
  // and does not expect zero.
  const size_t before = log::detail::g_listeners.load();
  auto port = static_cast<uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
  // Three ways to end: round 0 closes the socket, round 1 sends a close frame and round 2 sends a
  // frame that is too large. At the silent level the server has nothing to write, so it can't
  // learn of the end from a failing write and must be reading.
  for (int round = 0; round < 3; ++round) {
    int fd = testsupport::ConnectLoopbackFd(port);
    std::string req =
        "GET /logs?level=silent&token=s3cret-value HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // "HTTP/1.1 101" is 12 characters long, so the buffer must hold at least that many before it
    // is compared.
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 101");
    auto until = std::chrono::steady_clock::now() + testsupport::kWait;
    // Waits until the stream has subscribed. Without this, the count could still be at its old
    // value when it is checked below, and the test would pass before the stream had begun.
    while (log::detail::g_listeners.load() <= before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_GT(log::detail::g_listeners.load(), before);
    // 0x88 is a final close frame; 0x80 is the mask bit with a length of 0. The four bytes after
    // that are the mask, which a client frame needs even without a payload.
    if (round == 1) {
      // A masked close frame.
      const unsigned char close[] = {0x88, 0x80, 1, 2, 3, 4};
      ::send(fd, close, sizeof close, 0);
    }
    if (round == 0) ::close(fd);
    // 0xff is the mask bit with the eight-byte length form, and the length given is 0x100000,
    // which is 1 MiB. No payload follows, so the server has to refuse the frame from its head.
    if (round == 2) {
      // A masked binary frame far above what the reader takes.
      const unsigned char big[] = {0x82, 0xff, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4};
      ::send(fd, big, sizeof big, 0);
    }
    until = std::chrono::steady_clock::now() + testsupport::kWait;
    while (log::detail::g_listeners.load() > before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log::detail::g_listeners.load(), before) << round;
    // In rounds 1 and 2 the socket stays open up to here, so it was the frame that ended the
    // stream and not a closed connection.
    if (round >= 1) ::close(fd);
  }
}

TEST(WsFrames, ClientFrameHeads) {
  // When ok is true, a head of 0 means that more bytes are needed; otherwise it is the size of the
  // frame head. In the first case that is 2 bytes and a 4-byte mask, so 6, with a payload of 5
  // from 0x85. The ping with 0xfe is refused because control frames may carry at most 125 bytes.
  // The incomplete case promises two length bytes but has just one.
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    size_t head;
    uint64_t len;
  } cases[] = {
      {{0x81, 0x85, 1, 2, 3, 4}, true, 6, 5},
      {{0x81, 0x05}, false, 0, 0},                         // unmasked
      {{0xc1, 0x80, 1, 2, 3, 4}, false, 0, 0},             // reserved bit
      {{0x89, 0xfe, 0, 200, 1, 2, 3, 4}, false, 0, 0},     // long ping
      {{0x09, 0x80, 1, 2, 3, 4}, false, 0, 0},             // fragmented ping
      {{0x82, 0xff, 0, 0, 0, 0, 0, 2, 0, 0, 1, 2, 3, 4}, false, 0, 0},  // 128 KiB
      {{0x82, 0xfe, 0x01}, true, 0, 0},                    // not complete yet
      {{0x83, 0x80, 1, 2, 3, 4}, false, 0, 0},             // unknown operation
  };
  for (const auto& c : cases) {
    auto h = route::ParseClientFrameHead(c.bytes);
    EXPECT_EQ(h.ok(), c.ok);
    // The fields may be read only from a successful result; a refused frame has none.
    if (h.ok()) {
      EXPECT_EQ(h->headBytes, c.head);
      EXPECT_EQ(h->length, c.len);
    }
  }
}

// Applies a controller section (with the rest empty) and waits for the
// given kinds to run.
std::map<int, std::string> ApplyController(const std::string& section, std::vector<int> kinds) {
  // Set here again, because these tests do not use the fixture above and may be run without it.
  homePaths().SetHomeDir(g_home->dir->path().string());
  auto cfg = ParseConfig("log-level: info\n" + section);
  cfg->Providers.clear();
  Await(ApplyConfig(cfg));
  // With an empty list this waits until no server runs any more, which clears away those of the
  // previous test.
  return WaitServers(std::move(kinds));
}

// Creates or overwrites a file in the home directory and returns its full path. The stream is a
// temporary that closes at the end of its statement, so the content is on disk when the path is
// returned.
std::string WriteHome(const std::string& name, const std::string& text) {
  homePaths().SetHomeDir(g_home->dir->path().string());
  auto p = (g_home->dir->path() / name).string();
  std::ofstream(p) << text;
  return p;
}

TEST(ControllerServers, ClientCertificatePoliciesAndHTTP2) {
  // The server's certificate and that of the good client are signed by the test CA. The stranger's
  // has no issuer here, so it does not chain to that CA.
  auto ca = testsupport::MakeCert("Test CA", "", true, nullptr);
  auto server = testsupport::MakeCert("controller", "IP:127.0.0.1,DNS:localhost", false, &ca);
  auto good = testsupport::MakeCert("good client", "", false, &ca);
  auto stranger = testsupport::MakeCert("stranger", "", false, nullptr);
  const std::string caPath = WriteHome("ca.pem", ca.certPem);
  const std::string certPath = WriteHome("server.pem", server.certPem);
  const std::string keyPath = WriteHome("server.key", server.keyPem);
  const std::string goodCert = WriteHome("good.pem", good.certPem), goodKey = WriteHome("good.key", good.keyPem);
  const std::string badCert = WriteHome("bad.pem", stranger.certPem), badKey = WriteHome("bad.key", stranger.keyPem);
  enum Client { None, Trusted, Stranger };
  // The expected result per policy: "request" and "require-any" accept a certificate from anyone,
  // and only the second insists on one; "verify-if-given" accepts none at all but not a
  // stranger's.
  struct Case {
    std::string type;
    bool withCA;
    Client client;
    bool served;
  } cases[] = {
      {"", false, None, true},
      {"request", false, None, true},
      {"request", false, Stranger, true},
      {"require-any", false, None, false},
      {"require-any", false, Stranger, true},
      {"verify-if-given", true, None, true},
      {"verify-if-given", true, Stranger, false},
      {"verify-if-given", true, Trusted, true},
      {"require-and-verify", true, None, false},
      {"require-and-verify", true, Stranger, false},
      {"require-and-verify", true, Trusted, true},
      // Authorities without a type: require and verify.
      {"", true, None, false},
      {"", true, Trusted, true},
  };
  for (const auto& c : cases) {
    // Each case applies a configuration of its own. Port 0 means a new address each time, which is
    // why the URL is built from the map returned for this case.
    std::string section = "external-controller-tls: 127.0.0.1:0\nsecret: tls-secret\ntls:\n  certificate: " + certPath +
                          "\n  private-key: " + keyPath + "\n";
    // The key is left out when the type is empty, so those cases test the default and not an empty
    // value.
    if (!c.type.empty()) section += "  client-auth-type: " + c.type + "\n";
    if (c.withCA) section += "  client-auth-cert: " + caPath + "\n";
    auto servers = ApplyController(section, {1});
    ASSERT_EQ(servers.size(), 1u) << c.type;
    std::string args = "--cacert " + caPath + " -H 'Authorization: Bearer tls-secret' ";
    if (c.client == Trusted) args += "--cert " + goodCert + " --key " + goodKey + " ";
    if (c.client == Stranger) args += "--cert " + badCert + " --key " + badKey + " ";
    auto r = curl(args + "https://" + servers[1] + "/version");
    // A refused certificate shows up as a failed connection and not as an HTTP error. The status
    // is then 0, so comparing with 200 covers both kinds of failure.
    EXPECT_EQ(r.status == 200, c.served) << c.type << " " << int(c.client) << ": " << r.body;
  }
  // The last case left a server that insists on a client certificate. This one is set up without
  // authorities, so the clients below need none.
  auto servers = ApplyController("external-controller-tls: 127.0.0.1:0\nsecret: tls-secret\ntls:\n  certificate: " +
                                     certPath + "\n  private-key: " + keyPath + "\n",
                                 {1});
  ASSERT_EQ(servers.size(), 1u);
  const std::string url = "https://" + servers[1] + "/version";
  auto v2 = run("curl -sS --http2 --max-time 10 --cacert " + caPath +
                " -H 'Authorization: Bearer tls-secret' -o /dev/null -w '%{http_version} %{http_code}' " + url);
  // The first number is the HTTP version that curl ended up with, which shows that ALPN chose h2;
  // the run below does the same for HTTP/1.1.
  EXPECT_EQ(v2, "2 200");
  auto v1 = run("curl -sS --http1.1 --max-time 10 --cacert " + caPath +
                " -H 'Authorization: Bearer tls-secret' -o /dev/null -w '%{http_version} %{http_code}' " + url);
  EXPECT_EQ(v1, "1.1 200");
  auto ng = run("timeout 20 nghttp -v -H 'Authorization: Bearer tls-secret' " + url + " 2>&1");
  EXPECT_NE(ng.find(":status: 200"), std::string::npos) << ng;
  EXPECT_NE(ng.find("\"version\":\"1.10.0\""), std::string::npos) << ng;
  // A plain stream over HTTP/2: JSON lines in DATA frames.
  auto lines = run("curl -sS --http2 --max-time 3 --cacert " + caPath +
                   " -H 'Authorization: Bearer tls-secret' https://" + servers[1] + "/traffic 2>/dev/null");
  // rfind with position 0 tests for a prefix. Error output was thrown away in that command, since
  // curl's complaint about the time limit could otherwise come before the first line.
  EXPECT_EQ(lines.rfind("{\"up\":", 0), 0u) << lines;
  // A WebSocket stream over TLS (HTTP/1.1 for the upgrade).
  auto wss = Lines(run("WS_CA=" + caPath + " timeout 30 /usr/bin/python3 " + WsScript() + " " +
                       shellQuote("wss://127.0.0.1:" + servers[1].substr(servers[1].rfind(':') + 1) +
                                  "/traffic?token=tls-secret") +
                       " 1 2>&1"));
  // One message is asked for, which with "open" makes two lines.
  ASSERT_EQ(wss.size(), 2u) << (wss.empty() ? "" : wss.back());
  EXPECT_NE(wss[1].find("{\"up\":"), std::string::npos) << wss[1];
  // An h2 request with a body and a JSON answer.
  auto put = run("curl -sS --http2 --max-time 10 --cacert " + caPath +
                 " -H 'Authorization: Bearer tls-secret' -X PUT --data-binary '{\"h2\":true}' -w ' %{http_code}' "
                 "https://" + servers[1] + "/storage/h2key");
  // The space comes from curl's output format, so nothing in front of it means that the 204 had an
  // empty body.
  EXPECT_EQ(put, " 204");
  auto got = run("curl -sS --http2 --max-time 10 --cacert " + caPath +
                 " -H 'Authorization: Bearer tls-secret' https://" + servers[1] + "/storage/h2key");
  // The document returns as it was stored, without an added newline.
  EXPECT_EQ(got, "{\"h2\":true}");
  // Refused from its head: without the secret a body over the route's limit
  // gets 401, not 413.
  const std::string big = WriteHome("h2big.json", std::string(2 << 20, 'x'));
  // The body is 2 MiB (2 << 20), over the limit of the storage route, and no Authorization header
  // is sent. Both errors apply, so the status shows which check comes first.
  auto refused = run("curl -sS --http2 --max-time 10 --cacert " + caPath + " -X PUT --data-binary @" + big +
                     " -o /dev/null -w '%{http_code}' https://" + servers[1] + "/storage/h2key 2>&1");
  EXPECT_EQ(refused, "401");
}

TEST(ControllerServers, EmptySecretOnlyOnLoopbackAndOnlyForItsOwnPages) {
  {
    testsupport::LogCapture logs;
    // Expects no servers, so the call returns once those of the previous test are gone; the
    // refusal itself is then awaited through the log.
    ApplyController("external-controller: 0.0.0.0:0\n", {});
    auto until = std::chrono::steady_clock::now() + testsupport::kWait;
    while (!logs.Has("External controller listen error") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // The message must appear exactly once and at the error level; a repeated attempt to listen
    // would raise the count.
    EXPECT_EQ(logs.Count("External controller listen error: a controller without a secret listens on loopback "
                         "addresses only; set \"secret\"",
                         log::LogLevel::ERROR),
              1);
    EXPECT_TRUE(route::RunningServers().empty());
  }
  // The list has both a named origin and "*". The requests below show that, without a secret, the
  // star does not open the controller to other sites.
  auto servers = ApplyController(
      "external-controller: 127.0.0.1:0\nexternal-controller-cors: {allow-origins: [\"http://dash.example\", \"*\"], "
      "allow-private-network: true}\n",
      {0});
  ASSERT_EQ(servers.size(), 1u);
  const std::string base = "http://" + servers[0];
  EXPECT_EQ(curl(shellQuote(base + "/configs")).status, 200);
  EXPECT_EQ(curl("-X POST " + shellQuote(base + "/cache/dns/flush")).status, 204);
  // The Host header is checked as well: a foreign name is refused even though the connection came
  // in over loopback.
  auto host = curl("-H 'Host: evil.example' " + shellQuote(base + "/configs"));
  EXPECT_EQ(host.status, 403);
  // The port in Host is not compared: 9090 is not the port in use, and the request still passes.
  EXPECT_EQ(curl("-H 'Host: localhost:9090' " + shellQuote(base + "/")).status, 200);
  // Refused although "*" is in the list. The named origin below is accepted, and its answer still
  // carries "*" as the allowed origin.
  auto evil = curl("-H 'Origin: http://evil.example' " + shellQuote(base + "/configs"));
  EXPECT_EQ(evil.status, 403);
  auto dash = curl("-H 'Origin: http://dash.example' " + shellQuote(base + "/configs"));
  EXPECT_EQ(dash.status, 200);
  EXPECT_EQ(dash.headers["access-control-allow-origin"], "*");
  auto own = curl("-H 'Origin: http://" + servers[0] + "' " + shellQuote(base + "/configs"));
  EXPECT_EQ(own.status, 200);
  // The requested method is sent in lower case and comes back in capitals.
  auto pre = curl("-X OPTIONS -H 'Origin: http://dash.example' -H 'Access-Control-Request-Method: patch' "
                  "-H 'Access-Control-Request-Headers: content-type' -H 'Access-Control-Request-Private-Network: true' " +
                  shellQuote(base + "/configs"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "PATCH");
  EXPECT_EQ(pre.headers["access-control-max-age"], "300");
  EXPECT_EQ(pre.headers["access-control-allow-private-network"], "true");
}

TEST(ControllerServers, PreflightSkipsTheSecretAndReCreationLeavesOneServerPerKind) {
  auto servers = ApplyController("external-controller: 127.0.0.1:0\nsecret: pre\n", {0});
  ASSERT_EQ(servers.size(), 1u);
  // A preflight carries no Authorization header, so asking for the secret here would block
  // browsers altogether. The plain GET below shows that the secret still protects the route
  // itself.
  auto pre = curl("-X OPTIONS -H 'Origin: http://any.example' -H 'Access-Control-Request-Method: GET' " +
                  shellQuote("http://" + servers[0] + "/configs"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(curl(shellQuote("http://" + servers[0] + "/configs")).status, 401);

  route::Config cfg;
  cfg.Secret = "many";
  // The process id keeps two test runs on one machine from using the same pipe name.
  const std::string pipe = "\\\\.\\pipe\\krav-ctl-" + std::to_string(::getpid());
  for (int i = 2; i <= 6; ++i) {
    cfg.Addr = "127.0.0." + std::to_string(i) + ":0";
    cfg.UnixAddr = "run/many.sock";
    cfg.PipeAddr = pipe;
    route::ReCreateServer(cfg);
  }
  // The re-creations run on tasks of their own: the last one's settings
  // are the ones that stay, with one server per kind.
  std::map<int, std::string> now;
  auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  while (std::chrono::steady_clock::now() < until) {
    now = WaitServers({0, 2, 3});
    // Three servers are not enough to stop, since they may belong to an earlier round; the address
    // has to be that of the last one.
    if (now.size() == 3 && now[0].rfind("127.0.0.6:", 0) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].rfind("127.0.0.6:", 0), 0u) << now[0];
  // WaitServers folds servers of one kind together, so a leftover would show only in this count.
  EXPECT_EQ(route::RunningServers().size(), 3u);
  // In this test the pipe is reached as a Unix socket, at the path that NamedPipePath gives for
  // its name.
  auto viaPipe = curl("--unix-socket " + shellQuote(adapter::inbound::NamedPipePath(pipe)) +
                      " -H 'Authorization: Bearer many' http://localhost/version");
  EXPECT_EQ(viaPipe.status, 200);

  testsupport::LogCapture logs;
  // Starts from an empty configuration, so the TCP and Unix addresses of the earlier rounds are
  // gone and only the refused pipe is asked for.
  cfg = route::Config{};
  // The prefix is compared with its case: "PIPE" in capitals is refused.
  cfg.PipeAddr = "\\\\.\\PIPE\\upper";
  cfg.DohServer = "dns-query";
  route::ReCreateServer(cfg);
  until = std::chrono::steady_clock::now() + testsupport::kWait;
  while (!logs.Has("namedpipe must start") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const std::string fixed = "External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\"";
  // Guards the escaping in the literal above: the prefix is 9 characters between two quotes, and a
  // backslash too many or too few would change the 84.
  EXPECT_EQ(fixed.size(), 84u);
  EXPECT_EQ(logs.Count(fixed, log::LogLevel::ERROR), 1);
  EXPECT_TRUE(WaitServers({}).empty());
}

TEST(ControllerServers, DohPathWithoutSlashMountsNothing) {
  // The controller starts in spite of the unusable DoH path; only that route is absent, so the
  // request below ends in 404.
  auto servers = ApplyController("external-controller: 127.0.0.1:0\nsecret: d\nexternal-doh-server: dns-query\n", {0});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(curl(shellQuote("http://" + servers[0] + "/dns-query?dns=AAAA")).status, 404);
}

// A client that stalls in its head, or stays idle between requests, is
// cut off; a regular file at the socket path is kept and no server starts.
TEST(ControllerServers, StalledClientsAreCutOffAndFilesAreKept) {
  server::Limits quick;
  quick.headerTimeout = std::chrono::seconds(1);
  quick.idleTimeout = std::chrono::seconds(1);
  // The limits are set before the server starts and put back as soon as it runs. The test relies
  // on the server keeping those it was started with.
  server::SetDefaultLimits(quick);
  auto servers = ApplyController("external-controller: 127.0.0.1:0\nsecret: slow\n", {0});
  server::SetDefaultLimits(server::Limits{});
  ASSERT_EQ(servers.size(), 1u);
  auto port = static_cast<uint16_t>(std::stoi(servers[0].substr(servers[0].rfind(':') + 1)));
  // The first client stops in the middle of its Host header; the second connects and sends
  // nothing.
  for (const std::string start : {std::string("GET / HTTP/1.1\r\nHost: 127"), std::string()}) {
    int fd = testsupport::ConnectLoopbackFd(port);
    if (!start.empty()) ::send(fd, start.data(), start.size(), 0);
    char buf[256];
    auto began = std::chrono::steady_clock::now();
    // recv blocks until the server acts: 0 is an orderly close, while -1 would mean that the
    // helper's own limit ran out first.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // 20 s receive limit of the helper
    EXPECT_EQ(n, 0) << "the server closes a stalled client";
    EXPECT_LT(std::chrono::steady_clock::now() - began, testsupport::kWait);
    ::close(fd);
  }

  testsupport::LogCapture logs;
  // An ordinary file stands where the socket should go. Listening has to fail without deleting it,
  // so the test checks the file as well as the log.
  const auto file = g_home->dir->path() / "plain.sock";
  std::ofstream(file) << "not a socket";
  ApplyController("external-controller-unix: plain.sock\n", {});
  auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  while (!logs.Has("External controller unix listen error") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.Has("External controller unix listen error"));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(route::RunningServers().empty());
}

TEST(ControllerServers, ECHKeysThatDoNotLoadStopTheTLSServer) {
  testsupport::LogCapture logs;
  ApplyController("external-controller-tls: 127.0.0.1:0\nsecret: e\ntls: {ech-key: 'not a key'}\n", {});
  auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  // The listener's result arrives only through the log, so the test polls for the message and then
  // checks its full text.
  while (!logs.Has("External controller tls serve error") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.Has("External controller tls serve error: parse ECH keys failed"));
  EXPECT_TRUE(route::RunningServers().empty());
}

// A stream client that stops reading is let go once a write has waited
// for the write time-out.
TEST(ControllerServers, StreamClientsThatStopReadingAreLetGo) {
  // Only the write limit is shortened, so the server has one second to notice a client that no
  // longer reads.
  server::Limits quick;
  quick.writeTimeout = std::chrono::seconds(1);
  server::SetDefaultLimits(quick);
  auto servers = ApplyController("external-controller: 127.0.0.1:0\nsecret: w\n", {0});
  ASSERT_EQ(servers.size(), 1u);
  auto port = static_cast<uint16_t>(std::stoi(servers[0].substr(servers[0].rfind(':') + 1)));
  const size_t before = log::detail::g_listeners.load();
  // Built by hand because the receive buffer must be made small before connecting. With little
  // room on this side, the server's writes stall soon.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req =
      "GET /logs?level=error&token=w HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  auto until = std::chrono::steady_clock::now() + testsupport::kWait;
  // The stream must have subscribed first; otherwise the wait for the count to fall would end at
  // once.
  while (log::detail::g_listeners.load() <= before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(log::detail::g_listeners.load(), before);
  {
    // Large lines until the stream gives up on the client.
    LogPump pump(std::string(32 * 1024, 'z'));
    // Each round of the pump adds a 32 KiB line and the client reads none of them, so the buffers
    // fill up and a write has to wait. The loop ends when the stream has given up its log
    // listener.
    until = std::chrono::steady_clock::now() + testsupport::kWait;
    while (log::detail::g_listeners.load() > before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  // Put back before the last check, so the short limit does not reach the servers of other tests.
  server::SetDefaultLimits(server::Limits{});
  EXPECT_EQ(log::detail::g_listeners.load(), before);
  ::close(fd);
}

}  // namespace
}  // namespace krav::hub
