// Proxy groups over real proxies from Debian (microsocks, dante, tinyproxy,
// squid) with curl going through a mixed port in global mode: the select
// group routes through its pick, url-test and fallback leave a stopped
// member after the check its failure starts, load-balance spreads and
// sticks, and members come from a provider through the group's filters.
#include "adapter/group/fallback.hpp"
#include "adapter/group/loadbalance.hpp"
#include "adapter/group/parser.hpp"
#include "adapter/group/selector.hpp"
#include "adapter/group/urltest.hpp"
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/provider/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/value.hpp"
#include "listener/mixed/mixed.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/wrap_http.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace krav::adapter::group {
namespace {

using namespace krav::testsupport;

const char* kCurl = "/usr/bin/curl";

// Adds the client side to a peer: once one of its Run methods has succeeded and port is set, Entry
// describes an adapter that reaches it. Name and type go into the JSON unescaped, so they must be
// plain words.
struct Peer : ProxyPeer {
  // The settings entry of an adapter for this peer.
  std::string Entry(const std::string& name, const std::string& type) const {
    return fmt::format(R"({{"name":"{}","type":"{}","server":"127.0.0.1","port":{}}})", name, type, port);
  }
};

// Goes from JSON text to a finished proxy and gives null if either the text or the entry is
// refused. The text must be a JSON object.
ProxyPtr Parse(const std::string& entry) {
  auto v = structure::ParseJSON(entry);
  if (!v.ok()) return nullptr;
  auto p = ParseProxy(*v->IfMap());
  return p.ok() ? *p : nullptr;
}

// The core in global mode behind a mixed port; GLOBAL is the group.
class Core {
 public:
  // The tunnel's tables and mode belong to the process, so only one Core may live at a time.
  // Proxies, rules and mode are set before the listener opens, so the first connection finds
  // everything in place.
  explicit Core(ProxyPtr global) {
    tunnel::ProxyTable table;
    table["DIRECT"] = NewProxy(outbound::NewDirect());
    table["GLOBAL"] = std::move(global);
    tunnel::UpdateProxies(table, {});
    // Clears whatever rules an earlier test left; global mode sends connections to GLOBAL without
    // them.
    tunnel::UpdateRules({}, {}, {});
    tunnel::SetMode(TunnelMode::Global);
    tunnel::OnRunning();
    // These two prefixes cover all of IPv4 and IPv6, so the inbound check cannot turn curl away.
    inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
    // Port 0 lets the system choose a free port, which Address() then reports. If listening fails,
    // listener_ stays null and ok() tells the test.
    auto l = listener::mixed::New("127.0.0.1:0", tunnel::Tunnel(), {});
    if (l.ok()) listener_ = *l;
  }
  // The listener goes first, so no new connection can arrive while the proxy table is being
  // emptied.
  ~Core() {
    if (listener_) (void)listener_->Close();
    tunnel::UpdateProxies({}, {});
  }
  bool ok() const { return listener_ != nullptr; }

  // curl through the mixed port, SOCKS5 or HTTP; its client ports stay
  // below 32768 so the tunnel does not take them for its own.
  CommandResult Curl(const std::string& url, bool socks = true) const {
    std::string proxy = socks ? "--socks5 " + listener_->Address() : "-x http://" + listener_->Address();
    // curl gives up after 10 seconds, before the 15 allowed for the command, so a stalled transfer
    // ends with curl's own exit code and message.
    return RunCommand(std::string(kCurl) + " -sS --max-time 10 --local-port 20000-32000 " + proxy + " " + url, 15);
  }

 private:
  listener::mixed::ListenerPtr listener_;
};

// Everything a group is built from, together with the server processes behind its members. It must
// outlive the requests sent through the group, since the peers are owned here.
struct Members {
  std::map<std::string, std::unique_ptr<Peer>> peers;
  ProxyMap proxies;
  ProviderMap providers;
  std::vector<std::string> names;

  // COMPATIBLE is in the proxy map from the start but not in names, so a test that lists its
  // members from names does not pick it up.
  Members() { proxies["COMPATIBLE"] = NewProxy(outbound::NewCompatible()); }
  // Starts the peer first, because its port is needed for the entry. The maps are changed only
  // when both the start and the parse have succeeded, so a false return leaves them as they were.
  bool Add(const std::string& name, const std::string& type, const std::function<bool(Peer&)>& run) {
    auto peer = std::make_unique<Peer>();
    if (!run(*peer)) return false;
    auto p = Parse(peer->Entry(name, type));
    if (!p) return false;
    proxies[name] = p;
    names.push_back(name);
    peers[name] = std::move(peer);
    return true;
  }
  // Builds a group from the members and providers present at this moment; those added later are
  // not passed to it. The names are sorted in a copy, so names itself keeps the order of adding.
  Result<std::shared_ptr<ProxyAdapter>> Group(const std::string& entry) {
    auto v = structure::ParseJSON(entry);
    if (!v.ok()) return v.error();
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> providerNames;
    for (const auto& [n, _] : providers) providerNames.push_back(n);
    std::sort(providerNames.begin(), providerNames.end());
    return ParseProxyGroup(*v->IfMap(), proxies, providers, sorted, providerNames);
  }
};

// The condition is tried at least once, and the limit is looked at only between tries. A slow
// condition, such as one that runs curl, can therefore overrun the limit by its own duration.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The member whose name a dial through the group ends its chain with.
awaitable<Result<std::string>> DialChain(std::shared_ptr<ProxyAdapter> g, Metadata m) {
  // A real dial, so the result shows which member carried the connection and not just which one is
  // selected. A failed dial passes its error on.
  auto c = co_await g->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  // The front of the chain is the member. An empty chain gives an empty name, which then fails the
  // caller's comparison instead of reading past the end.
  std::string first = (*c)->Chains().empty() ? std::string() : (*c)->Chains().front();
  (void)(*c)->Close();
  co_return first;
}

// A connection to the echo server with a chosen source address. The source port is fixed, so two
// calls differ in the address alone, which the sticky-sessions part relies on.
Metadata Echo(const TcpEcho& echo, IpAddr src = IpAddr::V4(127, 0, 0, 1)) {
  Metadata m;
  m.SrcIP = src;
  m.SrcPort = 20000;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = echo.port;
  return m;
}

class GroupInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(kMicrosocks) || !HaveProgram(kCurl))
      GTEST_SKIP() << "needs microsocks and curl (apt-get install microsocks curl)";
    // Two servers with separate duties: url_ is what the groups use to check their members,
    // target_ is the page curl fetches.
    url_ = fmt::format("http://127.0.0.1:{}/generate_204", status_.Port());
    target_ = fmt::format("http://127.0.0.1:{}/", web_.Port());
  }
  StatusServer status_;
  TinyHttpServer web_;
  std::string url_, target_;
};

TEST_F(GroupInterop, SelectRoutesThroughThePickedMember) {
  Members ms;
  ASSERT_TRUE(ms.Add("micro", "socks5", [](Peer& p) { return p.RunMicrosocks(); }));
  // Only microsocks is required. The other servers join when they are installed, and dante only
  // when the test runs as root, so the member list is built at run time.
  if (HaveProgram(kTinyproxy)) {
    ASSERT_TRUE(ms.Add("tiny", "http", [](Peer& p) { return p.RunTinyproxy(); }));
  }
  if (HaveProgram(kSquid)) {
    ASSERT_TRUE(ms.Add("squid", "http", [](Peer& p) { return p.RunSquid(); }));
  }
  if (HaveProgram(kDanted) && ::geteuid() == 0) {
    ASSERT_TRUE(ms.Add("dante", "socks5", [](Peer& p) { return p.RunDante(); }));
  }
  // Joins the names into a JSON array: micro and tiny become ["micro","tiny"].
  auto list = fmt::format("[\"{}\"]", fmt::join(ms.names, "\",\""));
  auto g = ms.Group(R"({"name":"pick","type":"select","proxies":)" + list + "}");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  // The same object as the one wrapped for the core below, so a pick made through this pointer
  // changes where curl's traffic goes.
  auto group = std::dynamic_pointer_cast<Selector>(*g);
  Core core(NewProxy(*g));
  ASSERT_TRUE(core.ok());
  TcpEcho echo;

  for (const auto& name : ms.names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Await(group->Set(name)).ok());
    // The dial proves which member is in use; curl below then proves that traffic really passes
    // through it, entering by SOCKS5 and by HTTP.
    auto chain = Await(DialChain(*g, Echo(echo)));
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    EXPECT_EQ(*chain, name);
    for (bool socks : {true, false}) {
      auto r = core.Curl(target_, socks);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, TinyHttpServer::kBody);
    }
  }

  // The pick stopped: select never switches, so curl fails.
  ASSERT_TRUE(Await(group->Set("micro")).ok());
  ms.peers["micro"]->process.Stop();
  EXPECT_NE(core.Curl(target_).exitCode, 0);
  // The failed request must not have moved the selection either.
  EXPECT_EQ(group->Now(), "micro");
}

TEST_F(GroupInterop, URLTestAndFallbackLeaveAStoppedMember) {
  for (const std::string type : {"fallback", "url-test"}) {
    SCOPED_TRACE(type);
    Members ms;
    ASSERT_TRUE(ms.Add("a", "socks5", [](Peer& p) { return p.RunMicrosocks(); }));
    ASSERT_TRUE(ms.Add("b", "socks5", [](Peer& p) { return p.RunMicrosocks(); }));
    auto g = ms.Group(fmt::format(R"({{"name":"auto","type":"{}","proxies":["a","b"],"url":"{}","tolerance":5000}})",
                                  type, url_));
    ASSERT_TRUE(g.ok()) << g.error().Message();
    // A plain pointer into the object g owns, valid only within this round of the loop.
    auto* pg = dynamic_cast<GroupBase*>(g->get());
    // Both members must have a measured delay before anything is stopped. Otherwise a later switch
    // could mean only that one of them never worked.
    auto delays = Await(pg->URLTest(Context::Background(), url_, {}));
    ASSERT_TRUE(delays.ok()) << delays.error().Message();
    EXPECT_EQ(delays->size(), 2u);
    if (type == "url-test") {
      // Whichever is faster; make "a" the pick so stopping it matters.
      ASSERT_TRUE(Await(dynamic_cast<SelectAble*>(g->get())->Set("a")).ok());
      dynamic_cast<SelectAble*>(g->get())->ForceSet("");
    }
    Core core(NewProxy(*g));
    ASSERT_TRUE(core.ok());
    // The current member is read, not assumed, and everything after this is phrased in terms of
    // first and other, so the test holds whichever of the two it is.
    auto first = pg->Now();
    auto r = core.Curl(target_);
    EXPECT_EQ(r.out, TinyHttpServer::kBody);

    const std::string other = first == "a" ? "b" : "a";
    ms.peers[first]->process.Stop();
    // The refused dial starts the check at once; more dials count if not.
    bool switched = WaitFor([&] {
      (void)core.Curl(target_);
      // Every try sends a request before looking, because it is the failing dials that make the
      // group notice. Watching Now() alone would not cause any.
      return pg->Now() == other;
    });
    ASSERT_TRUE(switched) << "still on " << pg->Now();
    // The stopped member must also be marked as down for the check URL, which shows that the
    // switch came from a check.
    EXPECT_FALSE(ms.proxies[first]->AliveForTestUrl(url_));
    r = core.Curl(target_);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, TinyHttpServer::kBody);
  }
}

TEST_F(GroupInterop, LoadBalanceSpreadsAndSticks) {
  Members ms;
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(ms.Add(n, "socks5", [](Peer& p) { return p.RunMicrosocks(); }));
  TcpEcho echo;

  auto rr = ms.Group(R"({"name":"rr","type":"load-balance","proxies":["a","b","c"],"strategy":"round-robin"})");
  ASSERT_TRUE(rr.ok()) << rr.error().Message();
  std::vector<std::string> seen;
  // Four dials over three members show the wrap-around: a, b, c, then a again.
  for (int i = 0; i < 4; ++i) seen.push_back(*Await(DialChain(*rr, Echo(echo))));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "a"}));
  {
    Core core(NewProxy(*rr));
    ASSERT_TRUE(core.ok());
    // Three requests in a row go once round the group, so each member has to work through the
    // mixed port as well.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(core.Curl(target_).out, TinyHttpServer::kBody);
  }

  // No strategy is named, so this group runs on the default one, which has to give the same member
  // for the same host.
  auto ch = ms.Group(R"({"name":"ch","type":"load-balance","proxies":["a","b","c"]})");
  ASSERT_TRUE(ch.ok());
  std::set<std::string> used;
  for (int i = 0; i < 40; ++i) {
    Metadata m = Echo(echo);
    // For i = 3 this is "h1.site3.example". Every round brings a new site, and 40 of them must
    // reach more than one member.
    m.Host = fmt::format("h{}.site{}.example", i % 2, i);
    used.insert((*ch)->Unwrap(m, false)->Name());
    m.Host = fmt::format("other.site{}.example", i);
    // The same metadata asked twice in a row must give the same member.
    EXPECT_EQ((*ch)->Unwrap(m, false)->Name(), (*ch)->Unwrap(m, false)->Name());
  }
  EXPECT_GT(used.size(), 1u);
  // This metadata has an address but no host name, and a member must still be found and dialled.
  auto direct = Await(DialChain(*ch, Echo(echo)));
  ASSERT_TRUE(direct.ok()) << direct.error().Message();

  auto st = ms.Group(R"({"name":"st","type":"load-balance","proxies":["a","b","c"],"strategy":"sticky-sessions"})");
  ASSERT_TRUE(st.ok());
  for (uint8_t src = 1; src < 6; ++src) {
    auto m = Echo(echo, IpAddr::V4(127, 0, 0, src));
    auto one = Await(DialChain(*st, m));
    ASSERT_TRUE(one.ok()) << one.error().Message();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*Await(DialChain(*st, m)), *one);
  }
}

TEST_F(GroupInterop, MembersFromAProviderThroughFilters) {
  Members ms;
  // The peers are kept here because their proxies reach the group through the provider and not
  // through Members::Add. They must stay alive until the last request.
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> entries;
  for (auto n : {"hk-a", "hk-b", "jp-a"}) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->RunMicrosocks());
    entries.push_back(peers.back()->Entry(n, "socks5"));
  }
  // Nothing has to listen on this port: the entry is there to be dropped by its type before it is
  // ever dialled.
  entries.push_back(R"({"name":"hk-http","type":"http","server":"127.0.0.1","port":1})");
  // The entries are JSON objects already, so joining them with commas inside the brackets gives
  // the payload of an inline provider.
  auto settings = structure::ParseJSON(fmt::format(R"({{"type":"inline","payload":[{}]}})", fmt::join(entries, ",")));
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  auto prov = provider::ParseProxyProvider("sub", *settings->IfMap(), nullptr);
  ASSERT_TRUE(prov.ok()) << prov.error().Message();
  (void)Await((*prov)->Initial());
  // Registered before Group is called, because the "use" list is resolved against the providers
  // known at that time.
  ms.providers["sub"] = *prov;

  // The filters narrow four entries to one. "hk" drops jp-a, "-b$" drops hk-b by the end of its
  // name, and the type drops hk-http, which leaves hk-a.
  auto g = ms.Group(fmt::format(
      R"({{"name":"hk","type":"fallback","use":["sub"],"url":"{}","filter":"hk","exclude-filter":"-b$","exclude-type":"http"}})",
      url_));
  ASSERT_TRUE(g.ok()) << g.error().Message();
  auto* pg = dynamic_cast<GroupBase*>(g->get());
  std::vector<std::string> names;
  // Collects the names in the group's own order and compares the full list, so an extra member
  // fails the test just as a missing one does.
  for (const auto& p : *pg->Proxies()) names.push_back(p->Name());
  EXPECT_EQ(names, std::vector<std::string>{"hk-a"});

  Core core(NewProxy(*g));
  ASSERT_TRUE(core.ok());
  auto r = core.Curl(target_);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, TinyHttpServer::kBody);
  (void)(*prov)->Close();
}

}  // namespace
}  // namespace krav::adapter::group
