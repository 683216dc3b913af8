// The Hysteria2 realm server driven by curl: every row of the error table
// with its exact JSON text, register, heartbeat and the event stream (curl
// -N), a connect answered by the server's connect response and one
// answered after 10 s with the registered addresses, the per-IP and global
// limits, an oversized body, expiry on an injected clock, Close ending an
// open stream, and no token in the log.
#include "common/log/log.hpp"
#include "listener/hysteria2_realm/realm.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace krav::listener::hysteria2_realm {
namespace {

using namespace testsupport;

const std::string kToken = "realm-secret-token";
// 32 hex digits, the length the server demands. It identifies one connect attempt and returns as
// the last path segment of the server's response.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kObfs = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Reply {
  // Stays 0 when curl's output holds no newline to split at, a value no test expects, so a failed
  // run can't pass for an answer.
  int status = 0;
  std::string body;
};

class RealmInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
    saved_ = log::Level();
    // The tests wait on log lines to learn how far the server has got, and one of those is counted
    // at DEBUG level.
    log::SetLevel(log::LogLevel::DEBUG);
  }
  void TearDown() override { log::SetLevel(saved_); }

  // Starts a listener on a free loopback port and stores that port in port_, so Call and Url reach
  // whichever listener was started last. The edit runs after the defaults and can override each of
  // them. On failure the result is null, which callers must check before going on.
  ListenerPtr Start(std::function<void(config::Hysteria2RealmServer&)> edit = nullptr, Options o = {}) {
    config::Hysteria2RealmServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Token = kToken;
    s.MaxRealms = 65536;
    s.MaxRealmsPerIP = 4;
    s.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    if (edit) edit(s);
    auto l = Listener::New(s, nullptr, {}, std::move(o));
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (!l.ok()) return nullptr;
    port_ = (*l)->AddrList().at(0)->GetAddrPort()->port;
    return *l;
  }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Builds a shell command line, not an argument list. The header is put in single quotes, so auth
  // must not contain one. A body of nullopt sends none, while an empty string sends an empty body
  // with the JSON content type.
  std::string Args(const std::string& method, const std::string& path, const std::string& auth,
                   const std::optional<std::string>& body, const std::string& extra = "") {
    std::string cmd = "/usr/bin/curl -sS -X " + method;
    if (!auth.empty()) cmd += " -H 'Authorization: " + auth + "'";
    if (body) {
      // The body travels through a file, so its quotes need no escaping for the shell. Each call
      // takes a new number, because several curl processes may run at once and must not share a
      // file.
      auto f = dir_ / fmt::format("body{}", ++n_);
      WriteFile(f, *body);
      cmd += " -H 'Content-Type: application/json' --data-binary @" + f.string();
    }
    return cmd + " " + extra + " " + Url(path);
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& auth = "",
             const std::optional<std::string>& body = std::nullopt, int seconds = 15) {
    // curl itself expands the escaped \n, so a newline and the status code follow the body on
    // standard output.
    auto r = RunCommand(Args(method, path, auth, body, "-o - -w '\\n%{http_code}'"), seconds);
    Reply out;
    // The split is at the last newline, since JSON bodies end in one of their own. An output of
    // {"ttl":60}, two newlines and 200 gives status 200 and a body that keeps its newline; a 204
    // gives an empty body.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return out;
    out.status = std::atoi(r.out.c_str() + nl + 1);
    out.body = r.out.substr(0, nl);
    return out;
  }
  // Registers a realm and returns its session token, or an empty string when the answer has none.
  // A status other than 200 is recorded as a failure here, so callers may ignore the result when
  // they need no token.
  std::string Register(const std::string& realm, const std::string& addrs = R"(["1.2.3.4:5"])") {
    auto r = Call("POST", "/v1/" + realm, "Bearer " + kToken, R"({"addresses": )" + addrs + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto at = r.body.find("\"session_id\":\"");
    if (at == std::string::npos) return {};
    // The searched key with its colon and quotes is 14 characters long; the token after it is 32.
    return r.body.substr(at + 14, 32);
  }
  // Opens the file anew on each call, so it can be polled while curl is still writing. A file that
  // doesn't exist yet reads as empty.
  static std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_{"krav-realm"};
  uint16_t port_ = 0;
  int n_ = 0;
  // When SetUp skips before saving the level, TearDown still runs and sets this default.
  log::LogLevel saved_ = log::LogLevel::INFO;
};

// The doubled braces are fmt's escape for literal ones. The newline that ends the server's JSON is
// left out, so callers add it when comparing.
std::string Err(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"error":"{}","message":"{}"}})", code, message);
}

TEST_F(RealmInterop, ErrorTable) {
  // A per-IP limit of 0 must not refuse the registration that follows.
  auto l = Start([](auto& s) { s.MaxRealmsPerIP = 0; });
  ASSERT_TRUE(l);
  std::string session = Register("taken");
  ASSERT_EQ(session.size(), 32u);
  // Two kinds of token are in play. The realm token admits register and connect; the session token
  // returned by a registration admits heartbeat, events, connect responses and deregistering, for
  // that realm alone.
  const std::string realm = "Bearer " + kToken;
  const std::string sess = "Bearer " + session;
  std::string connectBody = fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", kNonce, kObfs);
  struct Case {
    const char* name;
    std::string method, path, auth;
    std::optional<std::string> body;
    int status;
    std::string want;
  };
  // Several rows pin the order of the checks. A bad name is reported although the body also lacks
  // addresses, and a bad nonce in the path gives 400 although no token was sent. Deregistering an
  // unregistered realm gives 401, the same answer as a wrong session token. The pattern allows one
  // character plus up to 63, so 65 is too long, and a body of 4097 bytes is answered like
  // malformed JSON.
  const std::vector<Case> cases = {
      {"bad realm name", "POST", "/v1/_bad", realm, "{}", 400, Err("bad_request", "invalid realm name")},
      {"65 characters", "POST", "/v1/" + std::string(65, 'a'), realm, "{}", 400,
       Err("bad_request", "invalid realm name")},
      {"not json", "POST", "/v1/r1", realm, "nope", 400, Err("bad_request", "invalid json")},
      {"too big", "POST", "/v1/r1", realm, std::string(4097, ' '), 400, Err("bad_request", "invalid json")},
      {"no addresses", "POST", "/v1/r1", realm, "{}", 400, Err("bad_request", "at least one address required")},
      {"nine addresses", "POST", "/v1/r1", realm,
       R"({"addresses":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})",
       400, Err("bad_request", "too many addresses (max 8)")},
      {"no port", "POST", "/v1/r1", realm, R"({"addresses":["1.2.3.4"]})", 400,
       Err("bad_request", "invalid address: 1.2.3.4")},
      {"short nonce", "POST", "/v1/taken/connect", realm,
       fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", kNonce.substr(1), kObfs), 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"nonce with g", "POST", "/v1/taken/connect", realm,
       fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", "g" + kNonce.substr(1), kObfs), 400,
       Err("bad_request", "nonce must be valid hex")},
      {"lower-case bearer", "POST", "/v1/r1", "bearer " + kToken, R"({"addresses":["1.2.3.4:5"]})", 401,
       Err("invalid_token", "invalid realm token")},
      {"connect without token", "POST", "/v1/taken/connect", "", connectBody, 401,
       Err("invalid_token", "invalid realm token")},
      {"heartbeat with realm token", "POST", "/v1/taken/heartbeat", realm, "", 401,
       Err("invalid_token", "invalid session token")},
      {"events with no token", "GET", "/v1/taken/events", "", std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"deregister of another realm", "DELETE", "/v1/other", sess, std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"connect to nobody", "POST", "/v1/nobody/connect", realm, connectBody, 404,
       Err("realm_not_found", "realm not registered")},
      {"response without attempt", "POST", "/v1/taken/connects/" + kNonce, sess, R"({"addresses":["1.2.3.4:5"]})",
       404, Err("attempt_not_found", "no pending attempt for nonce")},
      {"bad path nonce", "POST", "/v1/taken/connects/xyz", "", "{}", 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"unknown path", "GET", "/v2/x", "", std::nullopt, 404, Err("not_found", "unknown path")},
      {"wrong method", "GET", "/v1/taken/connect", "", std::nullopt, 405, Err("bad_request", "method not allowed")},
      {"taken", "POST", "/v1/taken", realm, R"({"addresses":["1.2.3.4:5"]})", 409,
       Err("realm_taken", "realm already registered")},
      {"empty heartbeat list", "POST", "/v1/taken/heartbeat", sess, R"({"addresses":[]})", 400,
       Err("bad_request", "at least one address required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want + "\n");
  }
  // An empty heartbeat keeps the addresses; the answer byte for byte.
  auto hb = Call("POST", "/v1/taken/heartbeat", sess, "");
  EXPECT_EQ(hb.status, 200);
  EXPECT_EQ(hb.body, "{\"ttl\":60}\n");
  auto del = Call("DELETE", "/v1/taken", sess);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(l->Sessions(), 0u);
}

TEST_F(RealmInterop, EventsAndConnects) {
  // Created before the listener, so that no line the test waits for or searches at the end is
  // missed.
  LogCapture logs;
  auto l = Start();
  ASSERT_TRUE(l);
  std::string session = Register("home", R"(["1.2.3.4:5","[2001:db8::1]:6"])");
  ASSERT_EQ(session.size(), 32u);
  PeerProcess events;
  auto eventsOut = dir_ / "events.txt";
  // The stream stays open until the listener closes, so curl runs in the background. -N turns off
  // its output buffering; without it events could sit in curl instead of reaching the file that is
  // polled.
  ASSERT_TRUE(events.Start({"/bin/sh", "-c", Args("GET", "/v1/home/events", "Bearer " + session, std::nullopt, "-N")},
                           eventsOut.string()));
  ASSERT_TRUE(Eventually([&] { return logs.Has("[RealmServer] events connected realm=home"); }));
  EXPECT_EQ(Call("POST", "/v1/home/heartbeat", "Bearer " + session, "").status, 200);
  EXPECT_TRUE(Eventually([&] { return ReadText(eventsOut).find("event: heartbeat_ack\ndata: {\"ttl\":60}\n\n") !=
                                      std::string::npos; }));

  // A connect the server answers with fresh addresses.
  PeerProcess connect;
  auto connectOut = dir_ / "connect.txt";
  std::string body = fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", kNonce, kObfs);
  // A connect request stays open until the server side answers it, so it has to run beside the
  // test, which plays that side below.
  ASSERT_TRUE(connect.Start({"/bin/sh", "-c", Args("POST", "/v1/home/connect", "Bearer " + kToken, body)},
                            connectOut.string()));
  // The client's addresses, nonce and obfs reach the server in this event. The test waits for it
  // before answering, because a response without a pending attempt is a 404.
  std::string punch = fmt::format("event: punch\ndata: {{\"addresses\":[\"5.6.7.8:9\"],\"nonce\":\"{}\",\"obfs\":\"{}\"}}\n\n",
                                  kNonce, kObfs);
  ASSERT_TRUE(Eventually([&] { return ReadText(eventsOut).find(punch) != std::string::npos; })) << ReadText(eventsOut);
  auto resp = Call("POST", "/v1/home/connects/" + kNonce, "Bearer " + session, R"({"addresses":["9.9.9.9:99"]})");
  EXPECT_EQ(resp.status, 204);
  EXPECT_TRUE(Eventually([&] { return !connect.Running(); }));
  // The connecting client gets the addresses from the response, not the registered ones, together
  // with its own nonce and obfs.
  EXPECT_EQ(ReadText(connectOut),
            fmt::format("{{\"addresses\":[\"9.9.9.9:99\"],\"nonce\":\"{}\",\"obfs\":\"{}\"}}\n", kNonce, kObfs));

  // Unanswered: after 10 s the registered addresses.
  std::string other = "ffffffffffffffffffffffffffffffff";
  // The time limit is raised from 15 to 30 seconds to leave room beyond the 10 seconds the server
  // waits.
  auto slow = Call("POST", "/v1/home/connect", "Bearer " + kToken,
                   fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", other, kObfs), 30);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, fmt::format("{{\"addresses\":[\"1.2.3.4:5\",\"[2001:db8::1]:6\"],\"nonce\":\"{}\",\"obfs\":\"{}\"}}\n",
                                   other, kObfs));
  EXPECT_TRUE(logs.Has("[RealmServer] connect response timed out realm=home"));
  // Too late now.
  EXPECT_EQ(Call("POST", "/v1/home/connects/" + other, "Bearer " + session, R"({"addresses":["9.9.9.9:99"]})").status,
            404);

  // Close ends the open stream and drops the session.
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(Eventually([&] { return !events.Running(); }));
  EXPECT_EQ(l->Sessions(), 0u);
  // With the level at DEBUG, each captured line is searched for the realm token, the session token
  // and the obfs value.
  for (const auto& e : logs.Events()) {
    EXPECT_EQ(e.Payload.find(kToken), std::string::npos) << e.Payload;
    EXPECT_EQ(e.Payload.find(session), std::string::npos) << e.Payload;
    EXPECT_EQ(e.Payload.find(kObfs), std::string::npos) << e.Payload;
  }
}

TEST_F(RealmInterop, LimitsAndExpiry) {
  {
    // The per-IP limit keeps its default of 4, so the third registration from this address meets
    // the global limit of 2 first.
    auto l = Start([](auto& s) { s.MaxRealms = 2; });
    ASSERT_TRUE(l);
    Register("a1");
    Register("a2");
    auto r = Call("POST", "/v1/a3", "Bearer " + kToken, R"({"addresses":["1.2.3.4:5"]})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, Err("realm_limit_reached", "global realm limit reached") + "\n");
  }
  {
    auto l = Start();
    ASSERT_TRUE(l);
    std::vector<std::string> tokens;
    // Four registrations use up the default per-IP limit. Deregistering p0 below must give its
    // slot back, or the last registration of p4 would fail too.
    for (int i = 0; i < 4; ++i) tokens.push_back(Register(fmt::format("p{}", i)));
    auto r = Call("POST", "/v1/p4", "Bearer " + kToken, R"({"addresses":["1.2.3.4:5"]})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, Err("ip_limit_reached", "per-ip realm limit reached") + "\n");
    EXPECT_EQ(Call("DELETE", "/v1/p0", "Bearer " + tokens[0]).status, 204);
    Register("p4");
  }
  {
    // A trusted header from a loopback peer names the client.
    auto l = Start([](auto& s) {
      s.MaxRealmsPerIP = 1;
      s.TrustedProxyHeader = "X-Forwarded-For";
    });
    ASSERT_TRUE(l);
    for (int i = 0; i < 2; ++i) {
      auto r = RunCommand(Args("POST", fmt::format("/v1/f{}", i), "Bearer " + kToken,
                               std::string(R"({"addresses":["1.2.3.4:5"]})"),
                               fmt::format("-o /dev/null -w '%{{http_code}}' -H 'X-Forwarded-For: 198.51.100.{}, 10.0.0.1'", i)));
      EXPECT_EQ(r.out, "200");
    }
  }
  // Expiry on the injected clock: the token fails at once, the name frees
  // once the sweep ran.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  Options o;
  // The offset is shared through a captured pointer, so it lives as long as the clock function,
  // and it is atomic because the listener may read it from another thread.
  o.Now = [offset] { return Clock::now() + std::chrono::seconds(offset->load()); };
  auto l = Start(nullptr, o);
  ASSERT_TRUE(l);
  std::string token = Register("old");
  // One second past the 60-second ttl the server reports.
  offset->store(61);
  EXPECT_EQ(Call("POST", "/v1/old/heartbeat", "Bearer " + token, "").status, 401);
  EXPECT_TRUE(Eventually([&] { return l->Sessions() == 0; }));
  Register("old");
}

// Overload turns into 503s: a full event queue drops heartbeat acks and
// refuses connects; sixteen waiting connects refuse a seventeenth, as a
// reused nonce; a deregister ends the waiting ones with 404.
TEST_F(RealmInterop, OverloadAnswers) {
  LogCapture logs;
  auto l = Start();
  ASSERT_TRUE(l);
  std::string full = Register("full");
  // No event stream is open, so nothing drains the queue and 17 acks are enough to overflow it.
  // The heartbeat still answers 200 when its ack is dropped.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(Call("POST", "/v1/full/heartbeat", "Bearer " + full, "").status, 200);
  EXPECT_TRUE(logs.Has("[RealmServer] heartbeat ack dropped realm=full"));
  std::string body = fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", kNonce, kObfs);
  // A connect depends on its event reaching the server, so with the queue full it is refused
  // instead of being left to wait.
  auto r = Call("POST", "/v1/full/connect", "Bearer " + kToken, body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Err("rate_limited", "server event buffer full") + "\n");

  // A second realm is used because the queue of the first is still full and would refuse these
  // connects for another reason.
  std::string busy = Register("busy");
  std::vector<std::unique_ptr<PeerProcess>> waiting;
  std::vector<std::filesystem::path> outs;
  for (int i = 0; i < 16; ++i) {
    // The numbers 1 to 16 padded to 32 hex digits give each attempt a distinct, valid nonce.
    std::string nonce = fmt::format("{:032x}", i + 1);
    outs.push_back(dir_ / fmt::format("wait{}", i));
    waiting.push_back(std::make_unique<PeerProcess>());
    ASSERT_TRUE(waiting.back()->Start(
        {"/bin/sh", "-c",
         Args("POST", "/v1/busy/connect", "Bearer " + kToken,
              fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", nonce, kObfs))},
        outs.back().string()));
  }
  // All sixteen must be pending before another is tried, or it could take one of their places. The
  // rest has to follow within their 10-second wait, since an attempt that times out frees its
  // place.
  ASSERT_TRUE(Eventually([&] { return logs.Count("[RealmServer] connect notified realm=busy", log::LogLevel::DEBUG) >= 16; }));
  // One unused nonce and one that belongs to the first waiting connect; both get the same answer.
  for (std::string nonce : {kNonce, fmt::format("{:032x}", 1)}) {
    auto more = Call("POST", "/v1/busy/connect", "Bearer " + kToken,
                     fmt::format(R"({{"addresses":["5.6.7.8:9"],"nonce":"{}","obfs":"{}"}})", nonce, kObfs));
    EXPECT_EQ(more.status, 503);
    EXPECT_EQ(more.body, Err("rate_limited", "too many in-flight connect attempts") + "\n");
  }
  EXPECT_EQ(Call("DELETE", "/v1/busy", "Bearer " + busy).status, 204);
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(Eventually([&] { return !waiting[i]->Running(); }));
    // These commands print no status code, so the file holds just the body.
    EXPECT_EQ(ReadText(outs[i]), Err("realm_not_found", "realm not registered") + "\n");
  }
}

// The same API over TLS from the front.
TEST_F(RealmInterop, OverTLS) {
  TestPKI pki{dir_.path()};
  auto l = Start([&](auto& s) {
    // The leaf comes first and its issuer after it, the order in which a TLS server presents its
    // chain.
    s.Certificate = pki.leaf.certPem + pki.ca.certPem;
    s.PrivateKey = pki.leaf.keyPem;
  });
  ASSERT_TRUE(l);
  // --resolve ties the name localhost to the loopback address, so the certificate is checked
  // against a name, with the test CA as trust anchor. --data sends curl's form content type, so
  // this also shows that registering doesn't require the JSON one.
  auto r = RunCommand(fmt::format("/usr/bin/curl -sS --cacert {} --resolve localhost:{}:127.0.0.1 -X POST "
                                  "-H 'Authorization: Bearer {}' --data '{{\"addresses\":[\"1.2.3.4:5\"]}}' "
                                  "https://localhost:{}/v1/tls",
                                  pki.caFile, port_, kToken, port_),
                      15);
  EXPECT_NE(r.out.find("\"ttl\":60"), std::string::npos) << r.out;
  EXPECT_EQ(l->Sessions(), 1u);
}

TEST(RealmServer, NewRefusesABadPattern) {
  config::Hysteria2RealmServer s;
  s.Listen = "127.0.0.1:0";
  s.RealmNamePattern = "(";
  auto l = Listener::New(s, nullptr, {});
  ASSERT_FALSE(l.ok());
  // Searching backwards from position 0 makes this a prefix check. What follows the prefix is the
  // pattern error's own text, which the test leaves open.
  EXPECT_EQ(l.error().Message().rfind("invalid realm name pattern \"(\": ", 0), 0u) << l.error().Message();
  // An empty pattern takes every name.
  s.RealmNamePattern = "";
  EXPECT_TRUE(Listener::New(s, nullptr, {}).ok());
}

}  // namespace
}  // namespace krav::listener::hysteria2_realm
