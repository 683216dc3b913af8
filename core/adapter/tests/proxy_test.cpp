// The proxy wrapper: URL tests through DIRECT to loopback servers, the
// histories they leave and the JSON form.
#include "adapter/proxy.hpp"
#include "adapter/tests/adapter_testing.hpp"

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/direct.hpp"
#include "common/json.hpp"
#include "common/queue/queue.hpp"
#include "component/ca/ca.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/log.hpp"
#include "testing/wrap_http.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace krav::adapter {
namespace {

using testsupport::Await;
using testsupport::StatusServer;
using Ranges = utils::IntRanges<uint16_t>;

awaitable<Result<uint16_t>> UrlTest(ProxyPtr p, std::string url, Ranges expected) {
  co_return co_await p->URLTest(Context::Background(), std::move(url), expected);
}

Result<uint16_t> RunTest(const ProxyPtr& p, const std::string& url, Ranges expected = {}) {
  return Await(UrlTest(p, url, std::move(expected)));
}

std::string Local(uint16_t port, std::string_view path = "/generate_204", std::string_view scheme = "http") {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
}

// A port nothing listens on.
uint16_t ClosedPort() {
  StatusServer s;
  return s.Port();
}

// Records what the hook is told.
struct HookLog {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, uint16_t>> calls;

  HookLog() {
    SetURLTestDelayHook([this](const std::string& url, const std::string& name, uint16_t delay) {
      std::lock_guard l(mu);
      calls.emplace_back(url, name, delay);
    });
  }
  ~HookLog() { SetURLTestDelayHook(nullptr); }
};

// Fails every dial and remembers the destinations it was asked for.
class RecordingAdapter final : public outbound::Base {
 public:
  RecordingAdapter() : Base(Named("rec")) {}
  static outbound::BaseOption Named(std::string name) {
    outbound::BaseOption o;
    o.Name = std::move(name);
    return o;
  }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr, const Metadata& metadata) override {
    std::lock_guard l(mu);
    dialed.push_back(metadata.RemoteAddress());
    co_return Error::New("dial refused by test");
  }
  std::mutex mu;
  std::vector<std::string> dialed;
};

TEST(ProxyWrapper, NewProxyIsAliveWithoutHistory) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->AliveForTestUrl("https://any.example/"));
  EXPECT_EQ(p->LastDelayForTestUrl("https://any.example/"), 65535);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  auto text = p->MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("extra":{})"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("history":[])"), std::string::npos) << *text;
  std::vector<std::string> keys;
  auto parsed = json::Parse(*text);
  ASSERT_TRUE(parsed.ok());
  for (const auto& kv : parsed->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp",
                                            "name", "provider-name", "routing-mark", "smux", "tfo", "type", "udp",
                                            "uot", "xudp"}));
}

// DIRECT with JSON of its own: members the wrapper also writes ("name"),
// members before and after the wrapper's in key order, text to escape.
class OwnJsonAdapter final : public ProxyAdapter {
 public:
  explicit OwnJsonAdapter(std::string json) : inner_(outbound::NewDirect()), json_(std::move(json)) {}
  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override { return inner_->Close(); }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& m) override {
    return inner_->DialContext(std::move(ctx), m);
  }
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& m) override {
    return inner_->ListenPacketContext(std::move(ctx), m);
  }
  Result<std::string> MarshalJSON() const override { return json_; }
  std::string Name() const override { return "own <\"json\">"; }
  ::krav::ProxyInfo ProxyInfo() const override {
    auto info = inner_->ProxyInfo();
    info.ProviderName = "prov & co";
    info.RoutingMark = -7;
    return info;
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return inner_->Type(); }
  ProxyPtr Unwrap(const Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }

 private:
  std::shared_ptr<ProxyAdapter> inner_;
  std::string json_;
};

// The JSON form as a sorted object of the adapter's members overlaid with
// the wrapper's, encoded once: the listing's own encoding must match it
// byte for byte.
std::string SortedForm(const ProxyPtr& p) {
  auto own = json::Parse(*p->Adapter()->MarshalJSON());
  boost::json::object m = own.ok() && own->is_object() ? own->as_object() : boost::json::object();
  boost::json::array history;
  for (const auto& h : p->DelayHistory()) history.emplace_back(h.ToJSON());
  boost::json::object extra;
  for (const auto& [url, state] : p->ExtraDelayHistories()) extra[url] = state.ToJSON();
  auto info = p->Adapter()->ProxyInfo();
  m["history"] = std::move(history);
  m["extra"] = std::move(extra);
  m["alive"] = p->AliveForTestUrl("");
  m["name"] = p->Adapter()->Name();
  m["udp"] = p->Adapter()->SupportUDP();
  m["uot"] = p->Adapter()->SupportUOT();
  m["xudp"] = info.XUDP;
  m["tfo"] = info.TFO;
  m["mptcp"] = info.MPTCP;
  m["smux"] = info.SMUX;
  m["interface"] = info.Interface;
  m["routing-mark"] = info.RoutingMark;
  m["provider-name"] = info.ProviderName;
  m["dialer-proxy"] = info.DialerProxy;
  json::SortKeys(m);
  return json::Write(m);
}

TEST(ProxyWrapper, JsonFormIsTheSortedOverlay) {
  StatusServer server;
  const std::string owns[] = {
      R"({"type":"Direct","id":"x"})",
      R"({"zeta":1,"name":"theirs","all":["a","b"],"alpha<":"x","type":"Fake","udp":"no","~":null})",
      R"({})",
      R"([1,2])",
  };
  for (const auto& own : owns) {
    SCOPED_TRACE(own);
    auto p = NewProxy(std::make_shared<OwnJsonAdapter>(own));
    EXPECT_EQ(*p->MarshalJSON(), SortedForm(p));
    ASSERT_TRUE(RunTest(p, Local(server.Port())).ok());
    EXPECT_EQ(*p->MarshalJSON(), SortedForm(p));
  }
}

TEST(ProxyWrapper, SuccessfulTestRecordsDelayEverywhereAndTellsTheHook) {
  StatusServer server;
  HookLog hook;
  auto p = NewProxy(outbound::NewDirect());
  std::string url = Local(server.Port());
  auto delay = RunTest(p, url);
  ASSERT_TRUE(delay.ok()) << delay.error().Message();
  // Loopback answers in well under a millisecond; that still counts.
  EXPECT_GE(*delay, 1);
  EXPECT_LT(*delay, 65535);
  EXPECT_EQ(p->LastDelayForTestUrl(url), *delay);
  EXPECT_TRUE(p->AliveForTestUrl(url));
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, *delay);
  EXPECT_EQ(server.LastRequest().substr(0, 36), "HEAD /generate_204 HTTP/1.1\r\nHost: 1");
  {
    std::lock_guard l(hook.mu);
    ASSERT_EQ(hook.calls.size(), 1u);
    EXPECT_EQ(hook.calls[0], std::make_tuple(url, std::string("DIRECT"), *delay));
  }
  auto obj = JSONOf(p);
  auto time = std::string(obj.at("history").as_array().at(0).as_object().at("time").as_string());
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))")))
      << time;
  auto extra = obj.at("extra").as_object().at(url).as_object();
  EXPECT_TRUE(extra.at("alive").as_bool());
  EXPECT_EQ(extra.at("history").as_array().size(), 1u);
}

struct StatusCase {
  std::string name;
  int status;
  std::string expected;
  bool satisfied;
};

class ExpectedStatus : public ::testing::TestWithParam<StatusCase> {};

// An unexpected status is no error: only the URL's own state fails.
TEST_P(ExpectedStatus, DecidesOnlyTheURLState) {
  const StatusCase& c = GetParam();
  StatusServer::Options o;
  o.status = c.status;
  if (c.status == 302) o.location = "http://127.0.0.1:1/elsewhere";
  StatusServer server(o);
  HookLog hook;
  auto ranges = utils::NewUnsignedRanges<uint16_t>(c.expected);
  ASSERT_TRUE(ranges.ok());
  auto p = NewProxy(outbound::NewDirect());
  std::string url = Local(server.Port());
  auto delay = RunTest(p, url, *ranges);
  ASSERT_TRUE(delay.ok()) << delay.error().Message();
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(p->AliveForTestUrl(url), c.satisfied);
  EXPECT_EQ(p->LastDelayForTestUrl(url), c.satisfied ? *delay : 65535);
  EXPECT_TRUE(p->AliveForTestUrl("http://untested.example/"));
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, *delay);
  EXPECT_EQ(p->ExtraDelayHistories().at(url).History.at(0).Delay, c.satisfied ? *delay : 0);
  std::lock_guard l(hook.mu);
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(std::get<2>(hook.calls[0]), *delay);
}

INSTANTIATE_TEST_SUITE_P(Table, ExpectedStatus,
                         ::testing::Values(StatusCase{"NoContentWanted", 204, "204", true},
                                           StatusCase{"AnyStatus", 200, "", true},
                                           StatusCase{"OkWhere204Wanted", 200, "204", false},
                                           StatusCase{"NoContentWhereOkWanted", 204, "200", false},
                                           StatusCase{"RedirectIsTheAnswer", 302, "200-299", false},
                                           StatusCase{"RedirectWanted", 302, "200/302", true}),
                         [](const auto& info) { return info.param.name; });

TEST(ProxyWrapper, FailedTestRecordsZeroAndTheLastTestDecidesTheDefault) {
  StatusServer server;
  HookLog hook;
  auto p = NewProxy(outbound::NewDirect());
  std::string a = Local(ClosedPort());
  std::string b = Local(server.Port());
  auto failed = RunTest(p, a);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(p->AliveForTestUrl(a));
  EXPECT_FALSE(p->AliveForTestUrl("http://c.example/"));
  EXPECT_EQ(p->LastDelayForTestUrl(a), 65535);
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, 0);
  EXPECT_EQ(p->ExtraDelayHistories().at(a).History.at(0).Delay, 0);

  ASSERT_TRUE(RunTest(p, b).ok());
  EXPECT_FALSE(p->AliveForTestUrl(a));
  EXPECT_TRUE(p->AliveForTestUrl(b));
  EXPECT_TRUE(p->AliveForTestUrl("http://c.example/"));
  EXPECT_FALSE(JSONOf(p).at("extra").as_object().at(a).as_object().at("alive").as_bool());
  std::lock_guard l(hook.mu);
  ASSERT_EQ(hook.calls.size(), 2u);
  EXPECT_EQ(std::get<2>(hook.calls[0]), 0);
  EXPECT_NE(std::get<2>(hook.calls[1]), 0);
}

TEST(ProxyWrapper, HistoriesKeepTheLastTen) {
  StatusServer server;
  auto p = NewProxy(outbound::NewDirect());
  std::string url = Local(server.Port());
  std::string closed = Local(ClosedPort());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(RunTest(p, url).ok());
  // The eleventh (a failure) pushes out the first.
  ASSERT_FALSE(RunTest(p, closed).ok());
  ASSERT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(RunTest(p, url).ok());
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->ExtraDelayHistories().at(url).History.size(), 10u);
  EXPECT_EQ(p->ExtraDelayHistories().at(closed).History.size(), 1u);
}

TEST(ProxyWrapper, DialsNeverChangeLiveness) {
  auto p = NewProxy(outbound::NewDirect());
  Metadata m;
  ASSERT_TRUE(m.SetRemoteAddress(fmt::format("127.0.0.1:{}", ClosedPort())).ok());
  auto dial = [](ProxyPtr proxy, Metadata md) -> awaitable<Result<ConnPtr>> {
    co_return co_await proxy->DialContext(Context::Background(), md);
  };
  EXPECT_FALSE(Await(dial(p, m)).ok());
  EXPECT_TRUE(p->AliveForTestUrl(""));
  EXPECT_TRUE(p->DelayHistory().empty());
}

TEST(ProxyWrapper, SchemesAndDestinations) {
  auto rec = std::make_shared<RecordingAdapter>();
  auto p = NewProxy(rec);
  auto ftp = RunTest(p, "ftp://files.example/x");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Message(), "ftp://files.example/x scheme not Support");
  EXPECT_TRUE(rec->dialed.empty());
  EXPECT_FALSE(RunTest(p, "ftp://files.example:21/x").ok());
  EXPECT_FALSE(RunTest(p, "https://[2001:db8::1]/generate_204").ok());
  EXPECT_FALSE(RunTest(p, "http://www.example.com/generate_204").ok());
  EXPECT_EQ(rec->dialed, (std::vector<std::string>{"files.example:21", "[2001:db8::1]:443", "www.example.com:80"}));

  auto v6 = urlToMetadata("https://[2001:db8::1]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->DstIP, *IpAddr::Parse("2001:db8::1"));
  EXPECT_TRUE(v6->Host.empty());
  auto name = urlToMetadata("http://www.example.com/");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->Host, "www.example.com");
  EXPECT_FALSE(name->DstIP.IsValid());
  EXPECT_EQ(name->DstPort, 80);
  EXPECT_FALSE(urlToMetadata("http://host:8x/").ok());
  auto bare = urlToMetadata("www.example.com/generate_204");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Message(), "www.example.com/generate_204 scheme not Support");
}

TEST(ProxyWrapper, HttpsVerifiesWithTheCoreAuthorities) {
  auto cert = testsupport::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, nullptr);
  StatusServer::Options o;
  o.cert = &cert;
  StatusServer server(o);
  auto p = NewProxy(outbound::NewDirect());
  std::string url = Local(server.Port(), "/generate_204", "https");
  // Self-signed and not trusted: the handshake fails and is recorded.
  auto refused = RunTest(p, url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  EXPECT_EQ(server.Requests(), 0);

  ASSERT_TRUE(component::ca::AddCertificate(cert.certPem).ok());
  auto trusted = RunTest(p, url);
  component::ca::ResetCertificate();
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(url));
  EXPECT_EQ(server.Requests(), 1);
}

TEST(ProxyWrapper, UnifiedDelayTimesASecondRequestOnTheSameConnection) {
  StatusServer server;
  SetUnifiedDelay(true);
  auto p = NewProxy(outbound::NewDirect());
  auto delay = RunTest(p, Local(server.Port()));
  SetUnifiedDelay(false);
  ASSERT_TRUE(delay.ok()) << delay.error().Message();
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ProxyWrapper, UnifiedDelayKeepsTheFirstAnswerWhenTheSecondFails) {
  StatusServer::Options o;
  o.closeAfterFirst = true;
  StatusServer server(o);
  auto p = NewProxy(outbound::NewDirect());
  testsupport::LogCapture logs;
  SetUnifiedDelay(true);
  auto plain = RunTest(p, Local(server.Port()));
  auto plainUpper = RunTest(p, Local(server.Port(), "/", "HTTP"));
  SetUnifiedDelay(false);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_TRUE(plainUpper.ok()) << plainUpper.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(Local(server.Port())));
  EXPECT_EQ(logs.Count("DIRECT failed to get the second response from " + Local(server.Port()), log::LogLevel::ERROR),
            1);
  EXPECT_EQ(logs.Count("It is recommended to use HTTPS", log::LogLevel::WARNING), 1);
}

TEST(ProxyWrapper, CredentialsOfTheURLStayOutOfErrors) {
  StatusServer plain;
  auto p = NewProxy(outbound::NewDirect());
  // TLS to a plain server: the request fails after the dial.
  auto failed = RunTest(p, fmt::format("https://user:s3cret@127.0.0.1:{}/x", plain.Port()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().find("s3cret"), std::string::npos) << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("Head \"https://127.0.0.1:"), std::string::npos) << failed.error().Message();
}

TEST(ProxyWrapper, ContextEndsTheTest) {
  auto p = NewProxy(outbound::NewDirect());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  auto run = [](ProxyPtr proxy, ContextPtr c, std::string url) -> awaitable<Result<uint16_t>> {
    co_return co_await proxy->URLTest(c, url, Ranges{});
  };
  StatusServer server;
  EXPECT_FALSE(Await(run(p, ctx, Local(server.Port()))).ok());
  EXPECT_FALSE(p->AliveForTestUrl(""));
}

TEST(Queue, PutPopLastCopyLen) {
  queue::Queue<int> q(10);
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_EQ(q.Last(), 0);
  q.Put();
  EXPECT_EQ(q.Len(), 0u);
  q.Put(1, 2, 3);
  EXPECT_EQ(q.Last(), 3);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.Len(), 2u);
}

// Many tests of one URL at once share one state; the histories settle at ten.
TEST(ProxyWrapperStress, ConcurrentTestsOfOneURL) {
  StatusServer server;
  auto p = NewProxy(outbound::NewDirect());
  std::string url = Local(server.Port());
  std::vector<std::future<Result<uint16_t>>> runs;
  for (int i = 0; i < 24; ++i) runs.push_back(testsupport::Start(UrlTest(p, url, Ranges{})));
  for (auto& r : runs) EXPECT_TRUE(testsupport::Get(r).ok());
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra.at(url).History.size(), 10u);
  EXPECT_TRUE(extra.at(url).Alive);
}

}  // namespace
}  // namespace krav::adapter
