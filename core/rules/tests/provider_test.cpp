/*
 * Checks rule providers from settings to matching: parsing and its errors, inline lists, files,
 * archives, content pushed in directly, and RULE-SET rules on top of them. The usual path is
 * Parse, then Initial through Await, then Update after the content has changed, with counts,
 * matches and announcements compared at each stage. A failed load must leave the previous strategy
 * answering. The tunnel's provider table and its announcement list are shared by the whole
 * process, so tests that touch them undo their entries.
 */
#include "rules/provider/provider.hpp"

#include "common/json.hpp"
#include "common/structure/yaml.hpp"
#include "rules/parser.hpp"
#include "rules/provider/bundle.hpp"
#include "rules/tests/mrs_writer.hpp"
#include "rules/tests/rule_test_util.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "tunnel/tunnel.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

namespace krav::rules::provider {
namespace {

using testing::IP;
using testing::ParseLine;
using testing::TempHome;
using testsupport::ReadFile;
using testsupport::WriteFile;

structure::Map Settings(std::string_view yaml) {
  auto v = structure::ReadYAML(yaml);
  EXPECT_TRUE(v.ok()) << v.error();
  return v->AsMap();
}

// Returns the result unopened so that the error tests can read the message, while the others
// assert on it first.
Result<RuleProviderPtr> Parse(std::string name, std::string_view yaml) {
  return ParseRuleProvider(std::move(name), Settings(yaml), RuleFactory(nullptr), MakeBundleFile);
}

::krav::Status Await(awaitable<::krav::Status> op) {
  auto f = testsupport::Start(std::move(op));
  return testsupport::Get(f);
}

// Written beside and renamed, so the file watcher never sees half a file.
void WriteWhole(const std::string& path, std::string_view data) {
  // The temporary file sits in the same folder, so the rename stays on one filesystem and replaces
  // the target in one step.
  WriteFile(path + ".tmp", data);
  std::filesystem::rename(path + ".tmp", path);
}

bool MatchHost(RuleProvider& p, std::string_view host) {
  Metadata m;
  m.Host = std::string(host);
  return p.Match(m, {});
}

// Names announced on the tunnel's rule-update list, with bounded waits.
class Announcements {
 public:
  Announcements() {
    closer_ = tunnel::RuleUpdateCallback().Register([this](tunnel::RuleProviderPtr p) {
      std::lock_guard l(mu_);
      names_.push_back(p->Name());
      cv_.notify_all();
    });
  }
  // Must run before the members go away, because the registered callback uses them through this.
  ~Announcements() { (void)closer_->Close(); }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    // Counts from construction, not from the last wait: WaitFor(2) after WaitFor(1) needs one more
    // announcement, not two.
    return cv_.wait_for(l, testsupport::kWait, [&] { return names_.size() >= n; });
  }
  // Hands out a copy made under the lock, so the caller can loop over it while more names arrive.
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  utils::Callback<tunnel::RuleProviderPtr>::Closer closer_;
};

TEST(RuleProviderParse, SettingErrors) {
  TempHome home(false);
  struct Case {
    std::string yaml;
    std::string error;  // prefix
  };
  // Behaviour names are case-sensitive, so "Domain" is refused. The path rows cover both ways out
  // of the home directory: an absolute path and one that climbs with "..".
  const Case cases[] = {
      {"{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
      {"{type: file, behavior: Domain, path: a.txt}", "unsupported behavior type: Domain"},
      {"{type: file, behavior: domain, path: a.txt, format: json}", "unsupported format type: json"},
      {"{type: file, behavior: domain, path: /etc/hosts}", "path is not subpath of home directory or SAFE_PATHS"},
      {"{type: http, behavior: domain, url: 'http://x', path: ../../x.txt}",
       "path is not subpath of home directory or SAFE_PATHS"},
      {"{behavior: domain}", ""},  // type is required: some decode error
  };
  for (const auto& c : cases) {
    auto r = Parse("p", c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The empty prefix passes for whatever message comes back, which leaves that row checking only
    // that parsing fails.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << c.yaml << " -> " << r.error();
  }
  auto outside = Parse("p", "{type: file, behavior: domain, path: /etc/hosts}");
  // Callers can recognise this failure by kind as well as by its text.
  EXPECT_TRUE(IsErrNotSafePath(outside.error()));
}

TEST(RuleProviderParse, HttpWithoutPathUsesTheUrlHash) {
  TempHome home(false);
  // Nothing is fetched here, since Initial is not called. The interval is a quoted string on
  // purpose: text that holds a number has to be accepted.
  auto r = Parse("web", "{type: http, behavior: ipcidr, url: 'http://127.0.0.1:9/list.txt', interval: '600', "
                        "format: text, size-limit: 1000, header: {X-A: [b]}}");
  ASSERT_TRUE(r.ok()) << r.error();
  auto* p = dynamic_cast<RuleSetProvider*>(r->get());
  ASSERT_NE(p, nullptr);
  // With no path in the settings, the local file name comes from the URL under the rules folder,
  // so the same URL leads to the same file.
  EXPECT_EQ(p->Vehicle()->Path(), homePaths().GetPathByHash("rules", "http://127.0.0.1:9/list.txt"));
  EXPECT_EQ(std::filesystem::path(p->Vehicle()->Path()).parent_path(), std::filesystem::path(home.Dir()) / "rules");
  EXPECT_EQ(p->VehicleType(), VehicleType::HTTP);
  EXPECT_EQ(p->Format(), RuleFormat::TextRule);
  auto* hv = dynamic_cast<component::resource::HTTPVehicle*>(p->Vehicle().get());
  ASSERT_NE(hv, nullptr);
  // No timeout was given, so this is the default.
  EXPECT_EQ(hv->Timeout(), std::chrono::seconds(20));
  EXPECT_EQ(hv->SizeLimit(), 1000);
  EXPECT_EQ(hv->Header().at("X-A"), std::vector<std::string>{"b"});
}

TEST(RuleProviderParse, HttpPayloadAnswersUntilTheFirstLoad) {
  TempHome home(false);
  auto r = Parse("web", "{type: http, behavior: domain, url: 'http://127.0.0.1:9/x', payload: [ab.cd, ef.gh]}");
  ASSERT_TRUE(r.ok()) << r.error();
  // Count and matching work before Initial, served from the payload in the settings. The JSON view
  // leaves that payload out, unlike an inline provider's view.
  EXPECT_EQ((*r)->Count(), 2);
  EXPECT_TRUE(MatchHost(**r, "ab.cd"));
  auto view = json::Parse((*r)->MarshalJSON()).value().as_object();
  EXPECT_FALSE(view.contains("payload"));
}

TEST(RuleProviderInline, ViewAndLifecycle) {
  TempHome home(false);
  // Path and format are given but have no effect on an inline provider: parsing succeeds and the
  // view below shows an empty format.
  auto r = Parse("mine", "{type: inline, behavior: classical, path: ignored, format: mrs, "
                         "payload: ['DOMAIN,ab.cd', 'MATCH', 'IP-CIDR,10.0.0.0/8']}");
  ASSERT_TRUE(r.ok()) << r.error();
  auto& p = **r;
  EXPECT_EQ(p.Name(), "mine");
  // Three lines go in but only two count as rules, while the view further down still lists the
  // three lines as written.
  EXPECT_EQ(p.Count(), 2);
  EXPECT_EQ(p.VehicleType(), VehicleType::Inline);
  EXPECT_EQ(p.Type(), ProviderType::Rule);
  EXPECT_TRUE(MatchHost(p, "ab.cd"));
  auto before = dynamic_cast<InlineProvider&>(p).UpdatedAt();
  EXPECT_TRUE(Await(p.Initial()).ok());
  EXPECT_TRUE(Await(p.Update()).ok());
  // Equal times are accepted, because two calls this close can read the same clock value.
  EXPECT_GE(dynamic_cast<InlineProvider&>(p).UpdatedAt(), before);

  std::string text = p.MarshalJSON();
  // Compares the text itself and so fixes the key order too. It stops at the opening quote of
  // updatedAt, whose value changes with each run.
  EXPECT_EQ(text.rfind("{\"behavior\":\"Classical\",\"format\":\"\",\"name\":\"mine\",\"ruleCount\":2,\"type\":\"Rule\","
                       "\"vehicleType\":\"Inline\",\"updatedAt\":\"",
                       0),
            0u)
      << text;
  auto view = json::Parse(text).value().as_object();
  ASSERT_TRUE(view.contains("payload"));
  EXPECT_EQ(view.at("payload").as_array().size(), 3u);

  // With no entries the payload key is missing altogether rather than an empty array, and matching
  // simply answers no.
  auto empty = NewInlineProvider("none", RuleBehavior::Domain, {}, RuleFactory(nullptr));
  EXPECT_FALSE(json::Parse(empty->MarshalJSON()).value().as_object().contains("payload"));
  EXPECT_FALSE(MatchHost(*empty, "ab.cd"));
}

TEST(RuleProviderFile, LoadsUpdatesAnnouncesAndKeepsGoodContent) {
  runtime::Start();
  TempHome home(false);
  // The writer builds a valid MRS file with one domain, so the count after loading must be 1.
  WriteFile(home.Dir() + "/list.mrs", testing::DomainMrs({"ab.cd"}));
  auto r = Parse("files", "{type: file, behavior: domain, format: mrs, path: list.mrs}");
  ASSERT_TRUE(r.ok()) << r.error();
  auto p = *r;
  // Registered before Initial, so the first load is heard as well.
  Announcements heard;
  ASSERT_TRUE(Await(p->Initial()).ok());
  EXPECT_EQ(p->Count(), 1);
  EXPECT_TRUE(MatchHost(*p, "ab.cd"));
  ASSERT_TRUE(heard.WaitFor(1));

  auto view = json::Parse(p->MarshalJSON()).value().as_object();
  EXPECT_EQ(view.at("format").as_string(), "MrsRule");
  EXPECT_EQ(view.at("vehicleType").as_string(), "File");
  EXPECT_FALSE(view.contains("payload"));

  // Changed content: a new strategy, announced once more.
  WriteWhole(home.Dir() + "/list.mrs", testing::DomainMrs({"ef.gh", "ij.kl"}));
  ASSERT_TRUE(Await(p->Update()).ok());
  EXPECT_EQ(p->Count(), 2);
  EXPECT_FALSE(MatchHost(*p, "ab.cd"));
  EXPECT_TRUE(MatchHost(*p, "ef.gh"));
  ASSERT_TRUE(heard.WaitFor(2));

  // Broken and empty content fail and leave the current strategy in place.
  auto installed = p->Strategy();
  // The last entry is a well-formed container with behaviour byte 1 (ipcidr). It has to fail only
  // because this provider expects domains.
  for (std::string bad : {std::string("garbage"), std::string(), testing::CidrMrs({"10.0.0.0/8"})}) {
    WriteWhole(home.Dir() + "/list.mrs", bad);
    EXPECT_FALSE(Await(p->Update()).ok());
    EXPECT_EQ(p->Strategy(), installed);
    EXPECT_TRUE(MatchHost(*p, "ef.gh"));
  }
  auto names = heard.Names();
  // A lower bound, because the file watcher may load a change as well as the explicit Update.
  EXPECT_GE(names.size(), 2u);
  for (const auto& n : names) EXPECT_EQ(n, "files");
  (void)dynamic_cast<RuleSetProvider&>(*p).Close();
}

TEST(RuleProviderFile, ClassicalWithMrsNeverLoads) {
  runtime::Start();
  TempHome home(false);
  WriteFile(home.Dir() + "/c.mrs", testing::DomainMrs({"ab.cd"}));
  // Parsing accepts this pair of settings; the refusal comes from Initial. The file itself is a
  // valid domain set, and the count stays 0.
  auto r = Parse("c", "{type: file, behavior: classical, format: mrs, path: c.mrs}");
  ASSERT_TRUE(r.ok());
  auto st = Await((*r)->Initial());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "invalid format");
  EXPECT_EQ((*r)->Count(), 0);
}

TEST(RuleProviderFile, StartsFromTheArchiveWhenTheLocalFileIsMissing) {
  runtime::Start();
  TempHome home(false);
  // A single text file in a 7z made by libarchive's writer.
  {
    auto* a = archive_write_new();
    archive_write_set_format_7zip(a);
    ASSERT_EQ(archive_write_open_filename(a, (home.Dir() + "/BundleMRS.7z").c_str()), ARCHIVE_OK);
    std::string data = "ab.cd\n";
    auto* e = archive_entry_new();
    archive_entry_set_pathname(e, "sets/a.txt");
    // The size has to be known before the header is written, since libarchive accepts no more data
    // for the entry than it declares.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, ::time(nullptr), 0);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    // Closing finishes the archive on disk. It must come before the provider reads the file,
    // because a 7z file's index is written last.
    archive_write_close(a);
    archive_write_free(a);
  }
  // The home directory is new, so rules/a.txt does not exist yet. The path-in-bundle value must
  // equal the entry name written above for the provider to find its content.
  auto r = Parse("b", "{type: http, behavior: domain, format: text, url: 'http://127.0.0.1:9/a', path: rules/a.txt, "
                      "path-in-bundle: sets/a.txt}");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(Await((*r)->Initial()).ok());
  EXPECT_TRUE(MatchHost(**r, "ab.cd"));
  // The archive's content is also stored at the local path, where a later start can find it.
  EXPECT_EQ(ReadFile(home.Dir() + "/rules/a.txt"), "ab.cd\n");
  (void)dynamic_cast<RuleSetProvider&>(**r).Close();
}

TEST(RuleProviderHttp, SideLoadIsTreatedLikeAFetch) {
  runtime::Start();
  TempHome home(false);
  auto r = Parse("side", "{type: http, behavior: ipcidr, url: 'http://127.0.0.1:9/x', path: rules/side.yaml}");
  ASSERT_TRUE(r.ok()) << r.error();
  // SideUpdate is called through the concrete type. Initial never runs in this test, so the
  // content can only come from the text pushed in.
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*r);
  Announcements heard;
  const std::string content = "payload:\n  - 10.0.0.0/8\n";
  ASSERT_TRUE(Await(p->SideUpdate(content)).ok());
  EXPECT_EQ(p->Count(), 1);
  EXPECT_EQ(ReadFile(home.Dir() + "/rules/side.yaml"), content);
  ASSERT_TRUE(heard.WaitFor(1));
  // A page that is no rule set fails and changes nothing.
  EXPECT_FALSE(Await(p->SideUpdate("<html>error</html>\n")).ok());
  EXPECT_EQ(ReadFile(home.Dir() + "/rules/side.yaml"), content);
  Metadata m;
  m.DstIP = IP("10.1.2.3");
  EXPECT_TRUE(p->Match(m, {}));
  // Exactly one: the refused page must not be announced.
  EXPECT_EQ(heard.Names().size(), 1u);
  (void)p->Close();
}

// A RULE-SET rule over every strategy kind.
TEST(RuleSetRule, OverEachStrategy) {
  auto parse = RuleFactory(nullptr);
  // One provider for each behaviour. The name "gone" is left out, so its row checks that a missing
  // provider means no match, not a parse error.
  auto map = std::make_shared<common::RuleProviderMap>(common::RuleProviderMap::Map{
      {"dom", NewInlineProvider("dom", RuleBehavior::Domain, {"+.ab.cd"}, parse)},
      {"net", NewInlineProvider("net", RuleBehavior::IPCIDR, {"10.0.0.0/8"}, parse)},
      {"cls", NewInlineProvider("cls", RuleBehavior::Classical, {"DOMAIN-KEYWORD,tube", "DST-PORT,8443"}, parse)},
  });
  struct Case {
    std::string line;
    std::string host;
    std::string dst;
    uint16_t port;
    bool match;
    int resolutions;
  };
  const Case cases[] = {
      {"RULE-SET,dom,P", "x.ab.cd", "", 443, true, 0},
      {"RULE-SET,dom,P", "ab.ce", "", 443, false, 0},
      {"RULE-SET,net,P", "name.example", "", 443, true, 1},  // resolves to 10.1.1.1
      {"RULE-SET,net,P,no-resolve", "name.example", "", 443, false, 0},
      {"RULE-SET,net,P,src", "name.example", "", 443, true, 0},  // source is 10.9.9.9
      {"RULE-SET,cls,P", "youtube.example", "", 443, true, 0},
      {"RULE-SET,cls,P", "other.example", "", 8443, true, 0},
      {"RULE-SET,cls,P", "other.example", "", 443, false, 0},
      {"RULE-SET,gone,P", "x.ab.cd", "", 443, false, 0},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line, nullptr, map);
    ASSERT_TRUE(rule.ok()) << c.line;
    Metadata m;
    m.Host = c.host;
    m.DstPort = c.port;
    m.SrcIP = IP("10.9.9.9");
    m.SrcPort = 1000;
    int resolutions = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&m, &resolutions] {
      ++resolutions;
      m.DstIP = IP("10.1.1.1");
    };
    auto [ok, target] = (*rule)->Match(m, h);
    EXPECT_EQ(ok, c.match) << c.line << " " << c.host;
    // The target is returned even when the rule does not match, so a caller has to look at the
    // flag.
    EXPECT_EQ(target, "P");
    EXPECT_EQ(resolutions, c.resolutions) << c.line;
    EXPECT_EQ(m.SrcIP, IP("10.9.9.9"));  // swapped back
  }
}

TEST(RuleSetRule, FollowsTheTunnelTable) {
  // The rule is built while the table has no entry named t. It must look the name up at match
  // time, which lets a table change take effect without parsing the rule again.
  auto lookup = TunnelRuleProviders();
  auto rule = ParseLine("RULE-SET,t,P", nullptr, lookup).value();
  Metadata m;
  m.Host = "ab.cd";
  EXPECT_FALSE(rule->Match(m, {}).first);
  tunnel::RuleProviderTable table;
  table["t"] = NewInlineProvider("t", RuleBehavior::Domain, {"ab.cd"}, RuleFactory(nullptr));
  tunnel::UpdateRules({}, {}, table);
  EXPECT_TRUE(rule->Match(m, {}).first);
  // A RULE-SET rule can also be asked about a bare domain, without metadata, through this second
  // interface.
  auto* dm = dynamic_cast<DomainMatcher*>(rule.get());
  ASSERT_NE(dm, nullptr);
  EXPECT_TRUE(dm->MatchDomain("ab.cd"));
  // Clears the shared table, which checks that the rule stops matching and also keeps the entry
  // from reaching later tests.
  tunnel::UpdateRules({}, {}, {});
  EXPECT_FALSE(rule->Match(m, {}).first);
}

TEST(RuleProviderStress, MatchWhileContentIsReplaced) {
  runtime::Start();
  TempHome home(false);
  WriteFile(home.Dir() + "/s.txt", "a.cd\n");
  auto p = Parse("s", "{type: file, behavior: domain, format: text, path: s.txt}").value();
  ASSERT_TRUE(Await(p->Initial()).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&p, &stop] {
      while (!stop.load()) {
        // Either the old or the new content, whole.
        auto s = p->Strategy();
        // Both questions go to the one strategy taken above. Asking the provider twice could
        // straddle a replacement and give a mixed answer.
        Metadata ma, mb;
        ma.Host = "a.cd";
        mb.Host = "b.cd";
        // Each version of the file holds exactly one of the two names, so the answers must differ;
        // equal answers would mean both or neither were present.
        EXPECT_NE(s->Match(ma, {}), s->Match(mb, {}));
        EXPECT_EQ(s->Count(), 1);
        (void)MatchHost(*p, "a.cd");
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Starts with b.cd at i = 0, because the file already holds a.cd, so each round really changes
    // the content.
    WriteWhole(home.Dir() + "/s.txt", i % 2 ? "a.cd\n" : "b.cd\n");
    EXPECT_TRUE(Await(p->Update()).ok());
  }
  // Set before joining, since the readers loop until they see it. They use p by reference, so they
  // must have finished before the provider is closed.
  stop = true;
  for (auto& t : readers) t.join();
  (void)dynamic_cast<RuleSetProvider&>(*p).Close();
}

}  // namespace
}  // namespace krav::rules::provider
