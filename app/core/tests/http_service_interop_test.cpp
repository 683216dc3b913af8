// The HTTP service against a loopback nginx and a silent listener: the two
// clients' user agents, status rules and decoding, the interceptors'
// diagnostics, the proxy state followed, and the text fetch's bounds
// (schemes, time-out, size cap, redacted errors).
#include "core_testing.hpp"

#include "core/http_service.hpp"
#include "foundation/helpers.hpp"
#include "testing/nginx.hpp"

#include <boost/json.hpp>

namespace tarvix::core {
namespace {

using namespace testing;
namespace ts = krav::testsupport;

// The service is one process-wide instance, so the fixture attaches an empty set of options before
// and after each test; otherwise the user agent or proxy state of one test would still apply in
// the next.
class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is a template: {port} and {root} are filled in, and a doubled brace
    // becomes a single one. A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_TRUE(nginx.Start(h.dir / "nginx", R"(server {{ listen 127.0.0.1:{port}; root {root};
  default_type text/plain;
  location = /ua {{ return 200 "$http_user_agent"; }}
  location = /fail {{ default_type application/json; return 500 '{{"status":0,"msg":"down"}}'; }}
  location = /notjson {{ return 200 "<html>"; }}
}})"));
    ts::WriteFile(nginx.Www() / "answer.json", R"({"status":1,"data":[1,2]})");
    ts::WriteFile(nginx.Www() / "doc.yaml", "mixed-port: 7890\n# \xE6\xB5\x8B\n");
    // One byte over the fetch's cap: 10 << 20 is 10485760, so this body of 10485761 bytes is the
    // smallest that has to be refused.
    ts::WriteFile(nginx.Www() / "big.txt", std::string((10 << 20) + 1, 'x'));
    service().attach({});
  }
  void TearDown() override { service().attach({}); }
  static HttpService& service() { return HttpService::instance(); }
  HttpOutcome send(HttpClient& client, HttpRequest r) { return *h.run(client.send(std::move(r))); }

  Harness h{false};
  ts::Nginx nginx;
};

TEST_F(HttpServiceTest, UserAgentsOfTheTwoClients) {
  // The answer of /ua is a bare string, and this client decodes JSON unless the request says
  // otherwise, so the request has to ask for text; without that the outcome would be a decode
  // failure, as with /notjson.
  EXPECT_EQ(send(service().defaultClient(), {.url = nginx.Url("ua"), .bodyKind = HttpBodyKind::text}).reply->body,
            kBrowserUserAgent);

  struct Case {
    std::optional<std::string> globalUa;
    std::string want;
  };
  // An agent that is unset, empty or blank falls back to the built one, where version 2.1.0
  // appears as v2.1.0. Any other value is trimmed at its ends only: "  my agent/1 " keeps its
  // inner space.
  const Case cases[] = {
      {std::nullopt, "Tessarvind/v2.1.0 vorta-zeph Platform/windows"},
      {"   ", "Tessarvind/v2.1.0 vorta-zeph Platform/windows"},
      {"", "Tessarvind/v2.1.0 vorta-zeph Platform/windows"},
      {"abc", "abc"},
      {"  my agent/1 ", "my agent/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.globalUa.value_or("<none>"));
    // The callback refers to the case instead of copying it. That holds because the array outlives
    // the loop, and TearDown attaches an empty set before the next test sends a request.
    service().attach({.globalUa = [&] { return c.globalUa; }, .version = "2.1.0"});
    auto got = send(service().downloadClient(), {.url = nginx.Url("ua")});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got.reply->body, c.want);
    // The subscription fetcher asks the service too.
    EXPECT_EQ(service().downloadUserAgent(), c.want);
  }
  // A request's own agent wins.
  auto own = send(service().defaultClient(),
                  {.url = nginx.Url("ua"), .headers = {{"user-agent", "mine"}}, .bodyKind = HttpBodyKind::text});
  EXPECT_EQ(own.reply->body, "mine");
}

TEST_F(HttpServiceTest, StatusRulesAndDecoding) {
  auto& client = service().defaultClient();
  auto ok = send(client, {.url = nginx.Url("answer.json")});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok.reply->json.at("status").as_int64(), 1);

  // A 500 fails unless the request takes every status; then it is decoded.
  auto refused = send(client, {.url = nginx.Url("fail")});
  ASSERT_FALSE(refused);
  // The failure still carries the reply, so a caller can read the HTTP status of a refused
  // request.
  EXPECT_EQ(refused.failure->kind, HttpFailureKind::status);
  EXPECT_EQ(refused.failure->reply.status, 500);
  // Two numbers called status meet here: the reply's own is the HTTP code 500, while the decoded
  // body has a field of that name with the value 0.
  auto taken = send(client, {.url = nginx.Url("fail"), .acceptStatus = [](int) { return true; }});
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken.reply->status, 500);
  EXPECT_EQ(taken.reply->json.at("msg").as_string(), "down");

  // The answer is a 200, so it passes the status rule and fails only in the later decoding; the
  // failure's kind keeps the two stages apart.
  auto garbled = send(client, {.url = nginx.Url("notjson")});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.failure->kind, HttpFailureKind::decode);
  // The download client reads bytes and refuses what is not 2xx.
  auto raw = send(service().downloadClient(), {.url = nginx.Url("notjson")});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw.reply->body, "<html>");
  EXPECT_EQ(send(service().downloadClient(), {.url = nginx.Url("missing")}).failure->kind, HttpFailureKind::status);
}

TEST_F(HttpServiceTest, InterceptorsSeeTheLabelAndFormFieldsAndChangeNothing) {
  // A request without an action gets an empty prefix, with no empty brackets or stray space.
  EXPECT_EQ(httpDiagnostics({.url = "https://x/"}).prefix, "");
  const HttpRequest form{.method = "POST",
                         .url = nginx.Url("answer.json"),
                         .formFields = {{"data", "abc"}, {"sign", "1"}},
                         .action = "login"};
  EXPECT_EQ(httpDiagnostics(form).prefix, "[login] ");
  // Only the names of the fields are joined, in the order given; their values, abc and 1, stay out
  // of the diagnostics.
  EXPECT_EQ(httpDiagnostics(form).fields, "data, sign");

  // A client of the test's own: the interceptors write to a local vector by reference, so they
  // must not stay behind on the clients of the shared service.
  HttpClient client({.bodyKind = HttpBodyKind::json}, {});
  std::vector<std::string> seen;
  client.addInterceptor({.onRequest = [&](const HttpRequest& r, const HttpDiagnostics& d) {
                           seen.push_back("request " + d.prefix + d.fields + " " + r.method);
                         },
                         .onResponse = [&](const HttpRequest&, const HttpReply& a, const HttpDiagnostics& d) {
                           seen.push_back("answer " + d.prefix + std::to_string(a.status));
                         },
                         .onError = [&](const HttpRequest&, const HttpFailure& e, const HttpDiagnostics& d) {
                           seen.push_back("error " + d.prefix + std::to_string(e.reply.status));
                         }});
  // nginx answers a POST to a static file with 405.
  auto posted = send(client, form);
  ASSERT_FALSE(posted);
  auto got = send(client, {.url = nginx.Url("answer.json"), .action = "config"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got.reply->json.at("data").as_array().size(), 2u);
  // Each request leaves two entries, its start and then either an answer or an error. The config
  // request has no form fields, so the empty list between two spaces gives the double space before
  // GET.
  EXPECT_EQ(seen, (std::vector<std::string>{"request [login] data, sign POST", "error [login] 405",
                                            "request [config]  GET", "answer [config] 200"}));
}

TEST_F(HttpServiceTest, RequestsFollowTheProxyState) {
  // While started, a host other than 127.0.0.1 goes to the mixed port:
  // nginx stands in for it and serves the path of the absolute URL.
  auto state = std::make_shared<CoreProxyState>();
  state->mixedPort = nginx.Port();
  service().attach({.proxy = state});
  // Set after attach on purpose: the service shares this state and looks at it for each request,
  // so switching the flag reroutes the next request without a second attach.
  state->started = true;
  // Names under .invalid are reserved and do not resolve, so a success here can only have come
  // through the proxy port.
  auto through = send(service().downloadClient(), {.url = "http://files.invalid/doc.yaml"});
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(through.reply->body.substr(0, 16), "mixed-port: 7890");
  state->started = false;
  // With the flag off the same address has to be reached directly and fails. The limit bounds the
  // test where name resolution is slow.
  EXPECT_FALSE(send(service().downloadClient(), {.url = "http://files.invalid/doc.yaml", .totalTimeout = 10s}));
}

TEST_F(HttpServiceTest, TextFetchBounds) {
  LoopbackListener silent;  // the handshake completes, nothing is ever answered
  // The token is planted in the query so that the loop can check that no error text repeats it.
  const std::string stalled = "http://127.0.0.1:" + std::to_string(silent.port) + "/x?token=s3cr3t";
  struct Case {
    std::string url;
    TextFetchLimits limits;
    std::string error;  // empty: success
  };
  // In each of these two sets one limit is far shorter than the other, so the message tells which
  // of them fired: 700 ms in total against 5 s idle, then 500 ms idle against 5 s in total.
  const TextFetchLimits quick{.totalTimeout = 700ms, .idleTimeout = 5s};
  const TextFetchLimits quiet{.totalTimeout = 5s, .idleTimeout = 500ms};
  const Case cases[] = {
      {nginx.Url("doc.yaml"), {}, ""},
      {"ftp://127.0.0.1/doc.yaml", {}, "not an http or https address"},
      {"file:///etc/passwd", {}, "not an http or https address"},
      {"javascript:alert(1)", {}, "not an http or https address"},
      {stalled, quick, "timed out after 700 ms"},
      {stalled, quiet, "no data for 500 ms"},
      {nginx.Url("big.txt"), {}, "larger than 10485760 bytes"},
      {nginx.Url("missing?token=s3cr3t"), {}, "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    auto r = h.run(getTextResponseForUrl(c.url, c.limits));
    // The result has two layers: the outer one says that the task finished, the inner one whether
    // the fetch succeeded.
    ASSERT_TRUE(r);
    // Below the 5 s of the longer limit in both stalled cases, so a fetch that waited for the
    // wrong limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    if (c.error.empty()) {
      ASSERT_TRUE(*r) << r->error().Message();
      EXPECT_EQ((*r)->status, 200);
      // The bytes outside ASCII must come back unchanged.
      EXPECT_EQ((*r)->text, "mixed-port: 7890\n# \xE6\xB5\x8B\n");
      continue;
    }
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().Message().find(c.error), std::string::npos) << r->error().Message();
    EXPECT_EQ(r->error().Message().find("s3cr3t"), std::string::npos) << r->error().Message();
  }
  // Exactly the cap passes.
  ts::WriteFile(nginx.Www() / "big.txt", std::string(10 << 20, 'x'));
  auto capped = h.run(getTextResponseForUrl(nginx.Url("big.txt")));
  ASSERT_TRUE(capped && *capped);
  // Together with the refused file, which was one byte longer, this fixes the cap as inclusive.
  EXPECT_EQ((*capped)->text.size(), std::size_t(10 << 20));
}

}  // namespace
}  // namespace tarvix::core
