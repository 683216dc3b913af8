/*
 * Checks the geodata code from the bytes of the files up to the matchers and database lookups
 * built on them. The tests write small GeoSite, GeoIP and MMDB files into a temporary home
 * directory and then go through the public functions, which find the files there by name. Readers,
 * caches and settings are shared by the whole process, so the fixture resets them around each
 * test. A test that replaces a file in use has to reload the reader or clear the cache itself, or
 * the old content would still answer.
 */
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/loader.hpp"
#include "component/geodata/matchers.hpp"
#include "component/geodata/memconservative/memconservative.hpp"
#include "component/geodata/mmdb_writer.hpp"
#include "testing/geodata_files.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace krav {
// Lets gtest messages print an Error. It stands in the namespace of Error so that
// argument-dependent lookup finds it, and an Error that holds nothing prints as "<nil>".
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Message() : std::string("<nil>"));
}
}  // namespace krav

namespace krav::component::geodata {
namespace {

using testing::MMDBValue;
using testing::MMDBWriter;
using testsupport::GeoIPBytes;
using testsupport::GeoSiteBytes;
using testsupport::SiteRecord;
using testsupport::WriteBytes;
using T = router::Domain;

IpAddr IP(std::string_view s) { return IpAddr::Parse(s).value(); }

// Goes through the shared reader with the raw address bytes, 4 for IPv4 and 16 for IPv6. After a
// new Country.mmdb is written, ReloadIP must run first.
std::vector<std::string> Codes(std::string_view ip) {
  const IpAddr a = IP(ip);
  return IPInstance()->LookupCode({a.data(), a.size()});
}

// Returns the number as text together with the organization name. It uses the shared reader, so a
// new ASN.mmdb needs ReloadASN first.
std::pair<std::string, std::string> Asn(std::string_view ip) {
  const IpAddr a = IP(ip);
  return ASNInstance()->LookupASN({a.data(), a.size()});
}

using Pair = std::pair<std::string, std::string>;

// Gives each test an empty home directory and default settings. Without the resets a matcher or
// reader from one test would answer in the next, although its file is gone.
class GeodataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = homePaths().HomeDir();
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "krav-geo-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The home directory changes before the readers are dropped, so whatever is opened afterwards
    // comes from the new directory.
    homePaths().SetHomeDir(dir_);
    ReloadIP();
    ReloadASN();
    ClearGeoIPCache();
    ClearGeoSiteCache();
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
  }
  void TearDown() override {
    // The same order as in SetUp: first the old home, then the resets, so nothing is opened again
    // from the directory that is about to go. The directory is removed last.
    homePaths().SetHomeDir(saved_);
    ReloadIP();
    ReloadASN();
    ClearGeoIPCache();
    ClearGeoSiteCache();
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
    // SetUp does not set the mode, so a test that switches it on relies on this line to keep it
    // from the tests that follow.
    SetGeodataMode(false);
    std::filesystem::remove_all(dir_);
  }

  // "CN" comes twice in different case, and the second entry has only one record, so a count of 4
  // shows that the first was taken. The attributes "cn", "ads" and "CN" serve the tests of codes
  // such as "cn@ads".
  void WriteSite() {
    WriteBytes(dir_ + "/GeoSite.dat",
               GeoSiteBytes({{"CN",
                              {{T::RootDomain, "b.c", {"cn"}},
                               {T::Full, "full.example", {}},
                               {T::Plain, "kw", {"ads", "CN"}},
                               {T::Regex, "^re[0-9]+\\.x$", {}}}},
                             {"google", {{T::RootDomain, "google.com", {}}}},
                             {"cn", {{T::Full, "second.example", {}}}}}));
  }
  void WriteIP() {
    WriteBytes(dir_ + "/GeoIP.dat", GeoIPBytes({{"CN", {"1.0.0.0/24", "2400:3200::/32"}},
                                                {"us", {"8.8.8.0/24", "9.9.9.9/24"}},
                                                {"cn", {"7.7.7.0/24"}}}));
  }

  // The home directory from before the test, which TearDown puts back.
  std::string saved_;
  std::string dir_;
};

// --- file format and loaders ---

TEST_F(GeodataTest, GoldenBytesDecode) {
  // GeoSiteList{entry{country_code "cn", domain{type Full, value "a"}}}
  const std::string golden("\x0a\x0b\x0a\x02" "cn" "\x12\x05\x08\x03\x12\x01" "a", 13);
  // In the bytes above, 0x0b is the entry length 11: 4 bytes for the code field and 7 for the
  // domain field. The domain holds 08 03 for the type and 12 01 61 for the value "a".
  WriteBytes(dir_ + "/GeoSite.dat", golden);
  for (const char* name : {"standard", "memconservative"}) {
    auto l = GetGeoDataLoader(name);
    ASSERT_TRUE(l.ok());
    auto d = (*l)->LoadGeoSite("CN");
    ASSERT_TRUE(d.ok()) << name << ": " << d.error();
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0].type(), T::Full);
    EXPECT_EQ((*d)[0].value(), "a");
  }
  // The generated classes write exactly those bytes.
  EXPECT_EQ(GeoSiteBytes({{"cn", {{T::Full, "a", {}}}}}), golden);
  // GeoIPList{entry{country_code "us", cidr{ip 8.8.8.0, prefix 24}}}
  const std::string ip("\x0a\x0e\x0a\x02us\x12\x08\x0a\x04\x08\x08\x08\x00\x10\x18", 16);
  // Entry length 0x0e is 14: 4 bytes for the code and 10 for the CIDR field, whose prefix 24 is
  // written as 0x18. The explicit size 16 keeps the zero byte of the address, at which a plain C
  // string would end.
  EXPECT_EQ(GeoIPBytes({{"us", {"8.8.8.0/24"}}}), ip);
}

// One loader decodes the whole file and the other searches it for a single entry. Both must agree
// on the records, on ignoring the case of a code and on which of two equal codes wins.
TEST_F(GeodataTest, BothLoadersGiveTheSameRecords) {
  WriteSite();
  WriteIP();
  for (const char* code : {"cn", "CN", "google"}) {
    auto a = (*GetGeoDataLoader("standard"))->LoadGeoSite(code);
    auto b = (*GetGeoDataLoader("memconservative"))->LoadGeoSite(code);
    ASSERT_TRUE(a.ok() && b.ok()) << code;
    ASSERT_EQ(a->size(), b->size());
    // Comparing the serialized form covers type, value and attributes at once.
    for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].SerializeAsString(), (*b)[i].SerializeAsString());
  }
  // Two entries of one code (any case): the first in file order.
  EXPECT_EQ((*GetGeoDataLoader("standard"))->LoadGeoSite("cn")->size(), 4u);
  EXPECT_EQ((*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn")->size(), 4u);
  EXPECT_EQ((*GetGeoDataLoader("standard"))->LoadGeoIP("cn")->size(), 2u);
  EXPECT_EQ((*GetGeoDataLoader("memconservative"))->LoadGeoIP("CN")->size(), 2u);
}

TEST_F(GeodataTest, LoaderErrorsTable) {
  WriteSite();
  WriteIP();
  // Runs a load on the named loader and returns its error text. It reads error() without a check,
  // so it is only for loads that are expected to fail.
  auto std_ = [](auto f) { return f(**GetGeoDataLoader("standard")).error().Message(); };
  auto memc = [](auto f) { return f(**GetGeoDataLoader("memconservative")).error().Message(); };
  // Returns the load as a function of the loader, so the same request can be given to both of
  // them.
  auto site = [](const char* c) { return [c](Loader& l) { return l.LoadGeoSite(c); }; };
  auto ip = [](const char* c) { return [c](Loader& l) { return l.LoadGeoIP(c); }; };
  EXPECT_EQ(std_(site("nope")), "list nope not found");
  EXPECT_EQ(std_(ip("nope")), "country nope not found");
  EXPECT_EQ(memc(site("nope")),
            "failed to decode geodata file: GeoSite.dat, base error: list nope not found in GeoSite.dat");
  EXPECT_EQ(memc(ip("nope")),
            "failed to decode geodata file: GeoIP.dat, base error: country code nope not found in GeoIP.dat");
  EXPECT_EQ(memc([](Loader& l) { return l.LoadSiteByBytes("x", "cn"); }),
            "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(memc([](Loader& l) { return l.LoadIPByBytes("x", "cn"); }),
            "memConservative do not support LoadIPByBytes");
  // Loader names are compared with their case, unlike country codes.
  EXPECT_EQ(GetGeoDataLoader("Standard").error().Message(), "unable to locate GeoData loader Standard");

  std::filesystem::remove(dir_ + "/GeoSite.dat");
  // Only the start is compared, because the system's own message follows it.
  EXPECT_EQ(std_(site("cn")).rfind("failed to open file: GeoSite.dat, base error: ", 0), 0u) << std_(site("cn"));
  const std::string m = memc(site("cn"));
  // This loader puts its own text around the inner error, and the inner error names the full path
  // where the standard loader gives only the file name.
  EXPECT_EQ(m.rfind("failed to decode geodata file: GeoSite.dat, base error: failed to open file: " + dir_ +
                        "/GeoSite.dat, base error: ",
                    0),
            0u)
      << m;

  WriteBytes(dir_ + "/GeoSite.dat", "");
  // An empty file is a valid protobuf message with no entries, so the code is missing but the file
  // is not broken.
  EXPECT_EQ(std_(site("cn")), "list cn not found");
  EXPECT_EQ(memc(site("cn")),
            "failed to decode geodata file: GeoSite.dat, base error: list cn not found in GeoSite.dat");
}

// The streaming search relies on the usual layout with the code first in each entry. Where it
// cannot go on, the loader decodes the whole file instead, and that result or error is the one the
// caller gets.
TEST_F(GeodataTest, StreamingSearchFaultsFallBackToFullDecoding) {
  testsupport::LogCapture logs;
  // An entry whose first field is not its code: field 2 first.
  router::GeoSiteList l;
  auto* e = l.add_entry();
  *e->add_domain() = testsupport::MakeDomain({T::Full, "x.example", {}});
  e->set_country_code("cn");
  std::string good = GeoSiteBytes({{"cn", {{T::Full, "x.example", {}}}}});
  // Reorder by hand: entry body = domain field, then code field.
  std::string body = good.substr(2);  // code field (4 bytes) + domain field
  // The code field 0a 02 "cn" takes the first 4 bytes of the body, so this puts the domain field
  // before it. Protobuf allows fields in any order, so a full decode still reads the entry.
  std::string reordered = body.substr(4) + body.substr(0, 4);
  // The length is written as a one-byte varint. That holds only below 128, and this body has 19
  // bytes.
  std::string file = std::string("\x0a", 1) + static_cast<char>(reordered.size()) + reordered;
  WriteBytes(dir_ + "/GeoSite.dat", file);
  auto d = (*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ((*d)[0].value(), "x.example");
  EXPECT_TRUE(logs.Has("failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"));

  // An entry length shorter than its code field: the skip would go
  // backwards. Reported as an invalid file, then decoded whole (which fails).
  std::string shortLen("\x0a\x01\x0a\x05" "xxxxx", 9);
  WriteBytes(dir_ + "/GeoSite.dat", shortLen);
  // The entry claims 1 byte while its code field takes 7, so the rest to skip would be minus 6.
  auto bad = memconservative::Decode(dir_ + "/GeoSite.dat", "cn");
  EXPECT_EQ(bad.error().Message(), "invalid geodata file");
  EXPECT_FALSE((*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn").ok());

  // Cut off inside the wanted entry: the full decode reports its error.
  WriteBytes(dir_ + "/GeoSite.dat", good.substr(0, good.size() - 3));
  EXPECT_EQ(memconservative::Decode(dir_ + "/GeoSite.dat", "cn").error().Message(), "invalid geodata file");
  auto cut = (*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn");
  ASSERT_FALSE(cut.ok());
  // The caller sees the error of the full decode and not the "invalid geodata file" of the
  // streaming search.
  EXPECT_NE(cut.error().Message().find("proto: cannot parse"), std::string::npos) << cut.error();

  // An entry length past the end of the file while skipping.
  std::string past = GeoSiteBytes({{"us", {{T::Full, "y", {}}}}});
  // Index 1 is the entry length. It becomes 127 while only 11 bytes follow it, and the code "us"
  // makes the search try to skip them.
  past[1] = static_cast<char>(0x7f);
  WriteBytes(dir_ + "/GeoSite.dat", past);
  EXPECT_EQ(memconservative::Decode(dir_ + "/GeoSite.dat", "cn").error().Message(), "invalid geodata file");
  // A varint that never ends.
  WriteBytes(dir_ + "/GeoSite.dat", std::string("\x0a") + std::string(12, '\xff'));
  // Bytes of 0xff all carry the continuation bit, and a protobuf varint has at most 10 bytes, so
  // 12 of them cannot be one.
  EXPECT_EQ(memconservative::Decode(dir_ + "/GeoSite.dat", "cn").error().Message(),
            "invalid geodata varint length");
}

// --- matchers ---

DomainList Records(std::vector<SiteRecord> rs) {
  DomainList out;
  for (auto& r : rs) out.push_back(testsupport::MakeDomain(r));
  return out;
}

// Both kinds of group are built from the same records and may differ only where the table says so,
// which is in letter case.
TEST_F(GeodataTest, SuccinctAndMphAgree) {
  auto list = Records({{T::RootDomain, "b.c", {}},
                       {T::Full, "full.example", {}},
                       {T::Plain, "kw", {}},
                       {T::Regex, "^re[0-9]+\\.x$", {}}});
  auto s = NewSuccinctMatcherGroup(list);
  auto m = NewMphMatcherGroup(list);
  ASSERT_TRUE(s.ok() && m.ok());
  // The mph group lowers the domain before it tries anything. The succinct group finds "A.B.C"
  // too, but gives keywords and regular expressions the domain as written, so "xKWx" and "RE1.x"
  // match only in the mph group.
  struct Case {
    const char* domain;
    bool succinct, mph;
  } cases[] = {
      {"b.c", true, true},         {"a.b.c", true, true},        {"ab.c", false, false},
      {"A.B.C", true, true},       {"full.example", true, true}, {"x.full.example", false, false},
      {"FULL.example", true, true}, {"xkwx", true, true},
      {"xKWx", false, true},  // keywords see the domain unchanged in the succinct group
      {"re1.x", true, true},       {"RE1.x", false, true},       {"none", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*s)->ApplyDomain(c.domain), c.succinct) << "succinct " << c.domain;
    EXPECT_EQ((*m)->ApplyDomain(c.domain), c.mph) << "mph " << c.domain;
  }
  // Count is the number of records, whatever their type.
  EXPECT_EQ((*s)->Count(), 4);
  EXPECT_EQ((*m)->Count(), 4);
}

TEST_F(GeodataTest, MatcherBuildEdgeCases) {
  // A domain the trie refuses.
  auto dot = Records({{T::RootDomain, "b.c.", {}}});
  EXPECT_EQ(NewSuccinctMatcherGroup(dot).error().Message(), "invalid domain");
  // The trailing dot is a fault only for the trie, so the same list can build with one kind of
  // matcher and fail with the other.
  EXPECT_TRUE(NewMphMatcherGroup(dot).ok());
  // An unknown record type.
  DomainList four = Records({{T::Full, "a.example", {}}});
  four[0].set_type(static_cast<T::Type>(4));
  auto s = NewSuccinctMatcherGroup(four);
  ASSERT_TRUE(s.ok());
  // The succinct group counts a record of unknown type but matches nothing with it, whereas the
  // mph group refuses the list.
  EXPECT_EQ((*s)->Count(), 1);
  EXPECT_FALSE((*s)->ApplyDomain("a.example"));
  EXPECT_EQ(NewMphMatcherGroup(four).error().Message(), "unsupported domain type 4");
  // Empty lists and negation.
  auto e = NewSuccinctMatcherGroup({});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->Count(), 0);
  EXPECT_FALSE((*e)->ApplyDomain("x"));
  // The negation of a matcher that matches nothing matches everything, so an empty list behind a
  // "!" accepts any domain or address.
  EXPECT_TRUE(NotDomainMatcher(*e)->ApplyDomain("x"));
  auto ip = NewGeoIPMatcher({});
  ASSERT_TRUE(ip.ok());
  EXPECT_FALSE((*ip)->Match(IP("1.1.1.1")));
  EXPECT_TRUE(NotIPMatcher(*ip)->Match(IP("1.1.1.1")));
  // Negation passes the count of the inner matcher through, so it stays 0 here.
  EXPECT_EQ(NotIPMatcher(*ip)->Count(), 0);

  // Takes the address as raw bytes, as the file holds it. Their number tells the address family,
  // so 5 bytes are neither IPv4 nor IPv6.
  auto cidr = [](std::string ip, uint32_t prefix) {
    router::CIDR c;
    c.set_ip(ip);
    c.set_prefix(prefix);
    return c;
  };
  EXPECT_EQ(NewGeoIPMatcher({cidr(std::string("\x01\x02\x03\x04\x05", 5), 8)}).error().Message(),
            "error when loading GeoIP: invalid IP: [1 2 3 4 5]");
  EXPECT_EQ(NewGeoIPMatcher({cidr(std::string("\x01\x02\x03\x04", 4), 33)}).error().Message(),
            "error when loading GeoIP: not valid ipcidr range: 1.2.3.4/33");
  // Host bits are ignored; IPv4 only in IPv4 prefixes.
  auto hb = NewGeoIPMatcher({cidr(std::string("\x0a\x00\x00\x07", 4), 24)});
  ASSERT_TRUE(hb.ok());
  EXPECT_TRUE((*hb)->Match(IP("10.0.0.200")));
  EXPECT_FALSE((*hb)->Match(IP("10.0.1.1")));
  // An IPv4 address in its IPv6-mapped form is not unmapped here, so a caller has to do that
  // before the match.
  EXPECT_FALSE((*hb)->Match(IP("::ffff:10.0.0.1")));
  EXPECT_EQ(DomainTypeName(2), "Domain");
}

// --- the factories, caches and settings ---

TEST_F(GeodataTest, SiteMatcherCodesTable) {
  WriteSite();
  auto cn = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn.ok()) << cn.error();
  // Equal pointers show that the cache key is the code without its case and outer spaces, so these
  // spellings share one matcher.
  EXPECT_EQ(LoadGeoSiteMatcher("CN")->get(), cn->get());
  EXPECT_EQ(LoadGeoSiteMatcher(" cn")->get(), cn->get());
  auto neg = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(neg.ok());
  // A negated code reports the number of records it is built from, not the domains it accepts.
  EXPECT_EQ((*neg)->Count(), (*cn)->Count());
  EXPECT_FALSE((*neg)->ApplyDomain("a.b.c"));
  EXPECT_TRUE((*neg)->ApplyDomain("other.example"));

  testsupport::LogCapture logs;
  ClearGeoSiteCache();  // the warning comes with a build
  auto lone = LoadGeoSiteMatcher("cn@");
  ASSERT_TRUE(lone.ok());
  EXPECT_TRUE(logs.Has("empty attribute list: cn@"));
  // An empty attribute is only warned about, and the code then stands for the whole list.
  EXPECT_TRUE((*lone)->ApplyDomain("a.b.c"));

  auto attr = LoadGeoSiteMatcher("cn@CN");
  ASSERT_TRUE(attr.ok());
  EXPECT_EQ((*attr)->Count(), 2);  // b.c and kw carry cn in some case
  EXPECT_TRUE((*attr)->ApplyDomain("a.b.c"));
  EXPECT_FALSE((*attr)->ApplyDomain("full.example"));
  // Several attributes must all be present. Only the "kw" record carries both, one of them written
  // "CN", so one record is left.
  auto two = LoadGeoSiteMatcher("cn@ads@cn");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->Count(), 1);
  // An attribute that no record has is not an error. It gives a matcher that matches nothing, and
  // only the log tells.
  auto none = LoadGeoSiteMatcher("cn@nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_TRUE(logs.Has("attribute match no rule: geosite: cn@nothing"));

  // A missing name before an attribute and a missing code have separate texts. A "!" alone leaves
  // an empty code and so gives the second.
  EXPECT_EQ(LoadGeoSiteMatcher("@cn").error().Message(), "empty listname in rule: @cn");
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("").error().Message(), "country code could not be empty");
}

TEST_F(GeodataTest, MatcherKindAndLoaderNames) {
  // The trailing dot makes the trie refuse this list, so the outcome shows which kind of matcher
  // was built.
  WriteBytes(dir_ + "/GeoSite.dat", GeoSiteBytes({{"dot", {{T::RootDomain, "b.c.", {}}}}}));
  SetSiteMatcher("mph");  // what the apply step stores for "mph" and "hybrid"
  EXPECT_TRUE(LoadGeoSiteMatcher("dot").ok());
  // The matcher just built would otherwise still answer for "dot", and the change of kind would
  // not show.
  ClearGeoSiteCache();
  SetSiteMatcher("succinct");
  EXPECT_EQ(LoadGeoSiteMatcher("dot").error().Message(), "invalid domain");
  SetLoader("standard");
  EXPECT_EQ(LoadGeoSiteMatcher("dot").error().Message(), "invalid domain");
  SetLoader("Standard");
  ClearGeoSiteCache();  // the list cache would answer without a loader
  EXPECT_EQ(LoadGeoSiteMatcher("dot").error().Message(), "unable to locate GeoData loader Standard");
}

// A failed load must leave nothing in the cache, so that a file fetched or repaired later works
// without a clear. Threads that ask for the same code at once must share a single build.
TEST_F(GeodataTest, FailedBuildsAreNotCachedAndFirstUseBuildsOnce) {
  WriteBytes(dir_ + "/GeoSite.dat", GeoSiteBytes({{"other", {}}}));
  EXPECT_FALSE(LoadGeoSiteMatcher("cn").ok());
  WriteSite();
  EXPECT_TRUE(LoadGeoSiteMatcher("cn").ok());  // the failure was not kept
  EXPECT_FALSE(LoadGeoIPMatcher("cn").ok());
  WriteIP();
  EXPECT_TRUE(LoadGeoIPMatcher("cn").ok());

  testsupport::LogCapture logs;
  std::vector<std::thread> ts;
  // One slot for each thread, so the writes need no lock. Only the addresses are compared later;
  // the matchers themselves are not used through them.
  std::vector<const DomainMatcher*> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { got[i] = LoadGeoSiteMatcher("google").value().get(); });
  for (auto& t : ts) t.join();
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  // Equal pointers alone could come from a late exchange. The single log line shows that the build
  // itself ran once.
  EXPECT_EQ(logs.Count("Load GeoSite rule: google", log::LogLevel::INFO), 1);
}

TEST_F(GeodataTest, GeoIPMatcherAndVerify) {
  WriteIP();
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn.ok()) << cn.error();
  EXPECT_EQ((*cn)->Count(), 2);
  EXPECT_TRUE((*cn)->Match(IP("1.0.0.9")));
  EXPECT_TRUE((*cn)->Match(IP("2400:3200::1")));
  EXPECT_FALSE((*cn)->Match(IP("7.7.7.7")));  // the second "cn" entry is not used
  EXPECT_TRUE((*LoadGeoIPMatcher("us"))->Match(IP("9.9.9.200")));
  auto neg = LoadGeoIPMatcher("!cn");
  EXPECT_FALSE((*neg)->Match(IP("1.0.0.9")));
  EXPECT_EQ((*neg)->Count(), 2);
  // An Error that converts to false means success, so this expects a valid file. Only the two
  // known file names can be verified.
  EXPECT_FALSE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").Message(), "not support name");
  // This file is well formed but has no "cn" entry. Verification loads that code, so such a file
  // counts as invalid.
  WriteBytes(dir_ + "/GeoSite.dat", GeoSiteBytes({{"us", {}}}));
  EXPECT_EQ(Verify("GeoSite.dat").Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list cn not found in GeoSite.dat");
}

// --- MMDB readers ---

TEST_F(GeodataTest, CountryKindsTable) {
  auto country = [](const char* c) {
    return MMDBValue(MMDBValue::Map{{"country", MMDBValue(MMDBValue::Map{{"iso_code", c}})}});
  };
  // The database type selects how a value is read. The GeoLite2 code is lowered, so "DE" gives
  // "de", while the other two kinds return the text as written. In a list, elements that are not
  // strings are left out. An empty string gives no code for sing-geoip but one empty code for
  // Yuld-geoip0.
  struct Case {
    const char* type;
    MMDBValue value;
    std::vector<std::string> want;
  } cases[] = {
      {"GeoLite2-Country", country("DE"), {"de"}},
      {"GeoLite2-Country", MMDBValue("DE"), {}},  // kind 0 reads only country.iso_code
      {"sing-geoip", MMDBValue("CN"), {"CN"}},
      {"sing-geoip", MMDBValue(""), {}},
      {"Yuld-geoip0", MMDBValue(MMDBValue::List{"cn", "hk"}), {"cn", "hk"}},
      {"Yuld-geoip0", MMDBValue(MMDBValue::List{"cn", MMDBValue(uint32_t{7}), "HK"}), {"cn", "HK"}},
      {"Yuld-geoip0", MMDBValue(""), {""}},
      {"Yuld-geoip0", country("DE"), {}},
  };
  for (const auto& c : cases) {
    MMDBWriter w(c.type);
    w.Insert(IpPrefix::Parse("5.5.5.0/24").value(), c.value);
    ASSERT_TRUE(w.WriteFile(dir_ + "/Country.mmdb"));
    // Drops the open reader so that the lookup opens the file just written; otherwise the database
    // of the row before would answer.
    ReloadIP();
    EXPECT_EQ(Codes("5.5.5.5"), c.want) << c.type;
    // The address lies outside the only prefix inserted, so there is no record whatever the type.
    EXPECT_TRUE(Codes("6.6.6.6").empty());
  }
}

TEST_F(GeodataTest, AsnLayoutsTable) {
  auto geolite = MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(uint32_t{15169})},
                                          {"autonomous_system_organization", "Google LLC"}});
  auto ipinfo = [](const char* asn) {
    return MMDBValue(MMDBValue::Map{{"asn", asn}, {"name", "Example Net"}});
  };
  // A GeoLite2 record holds a number, so a miss reads as "0". An ipinfo record holds text with a
  // two-letter prefix, so "AS64500" gives "64500", the too short "A" gives an empty number, and a
  // miss is empty as well. The last type has a trailing space and is not recognized, so both
  // results are empty.
  struct Case {
    const char* type;
    MMDBValue value;
    Pair hit, miss;
  } cases[] = {
      {"GeoLite2-ASN", geolite, {"15169", "Google LLC"}, {"0", ""}},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)", geolite, {"15169", "Google LLC"}, {"0", ""}},
      // The number is an unsigned 32-bit field; another width is no number.
      {"GeoLite2-ASN",
       MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(testing::MMDBU64{15169})}}),
       {"0", ""},
       {"0", ""}},
      {"ipinfo generic_asn_free.mmdb", ipinfo("AS64500"), {"64500", "Example Net"}, {"", ""}},
      {"ipinfo generic_asn_free.mmdb", ipinfo("A"), {"", "Example Net"}, {"", ""}},
      {"GeoLite2-ASN ", geolite, {"", ""}, {"", ""}},
  };
  for (const auto& c : cases) {
    MMDBWriter w(c.type);
    w.Insert(IpPrefix::Parse("8.8.8.0/24").value(), c.value);
    ASSERT_TRUE(w.WriteFile(dir_ + "/ASN.mmdb"));
    // As with the country database, the reader keeps its file until it is told to open it again.
    ReloadASN();
    EXPECT_EQ(Asn("8.8.8.8"), c.hit) << c.type;
    EXPECT_EQ(Asn("9.9.9.9"), c.miss) << c.type;
  }
}

// The warning belongs to opening the file and not to the lookup, so traffic cannot fill the log
// with it.
TEST_F(GeodataTest, UnsupportedAsnTypeWarnsOncePerFile) {
  MMDBWriter other("GeoLite2-ASN ");
  other.Insert(IpPrefix::Parse("8.8.8.0/24").value(), MMDBValue("x"));
  ASSERT_TRUE(other.WriteFile(dir_ + "/ASN.mmdb"));
  testsupport::LogCapture logs;
  EXPECT_EQ(Asn("8.8.8.8"), Pair{});
  EXPECT_EQ(Asn("8.8.8.8"), Pair{});
  // Two lookups and one warning: the second lookup uses the reader that is already open.
  EXPECT_EQ(logs.Count("Unsupported ASN type: GeoLite2-ASN ", log::LogLevel::WARNING), 1);
  ReloadASN();
  EXPECT_EQ(Asn("8.8.8.8"), Pair{});
  // The reload opens the file once more, which adds one warning and, below, one more load line.
  EXPECT_EQ(logs.Count("Unsupported ASN type", log::LogLevel::WARNING), 2);
  EXPECT_EQ(logs.Count("Load ASN file: ", log::LogLevel::INFO), 2);
}

TEST_F(GeodataTest, UnopenableDatabasesAreErrorsNotExits) {
  // The stream is a temporary, so the file is closed and complete at the end of the statement,
  // before anything reads it.
  std::ofstream(dir_ + "/Country.mmdb") << "not a database";
  std::ofstream(dir_ + "/ASN.mmdb") << "not a database";
  EXPECT_FALSE(VerifyMMDB(dir_ + "/Country.mmdb"));
  // A lookup in a database that cannot be opened gives an empty result and the process goes on.
  EXPECT_TRUE(Codes("1.0.0.1").empty());
  EXPECT_EQ(Asn("8.8.8.8"), Pair{});
  MMDBWriter w("GeoLite2-Country");
  w.Insert(IpPrefix::Parse("1.0.0.0/24").value(), MMDBValue("x"));
  ASSERT_TRUE(w.WriteFile(dir_ + "/Country.mmdb"));
  // VerifyMMDB returns true for a usable file. The value "x" is not a country record, so the check
  // does not depend on what the records hold.
  EXPECT_TRUE(VerifyMMDB(dir_ + "/Country.mmdb"));
}

TEST_F(GeodataTest, InitWithoutDownloadLocationIsAnError) {
  // Without locations a missing file fails before any network access, and the message shows which
  // file was wanted.
  SetURLs({});
  EXPECT_EQ(InitGeoSite().Message(), "can't download GeoSite.dat: no download location");
  EXPECT_EQ(InitASN().Message(), "can't download ASN.mmdb: no download location");
  EXPECT_EQ(InitGeoIP().Message(), "can't download MMDB: no download location");
  // The mode selects the file behind InitGeoIP: GeoIP.dat when it is on, the country MMDB when it
  // is off.
  SetGeodataMode(true);
  EXPECT_EQ(InitGeoIP().Message(), "can't download GeoIP.dat: no download location");
  WriteIP();
  // The file now exists and verifies, so no download is needed and the missing location does not
  // matter.
  EXPECT_FALSE(InitGeoIP());
  WriteSite();
  EXPECT_FALSE(InitGeoSite());
  // The ASN database counts as in use although its setup failed above, so asking for it is what
  // sets the mark.
  EXPECT_TRUE(GeoIPInUse() && GeoSiteInUse() && ASNInUse());
}

// Each of the two address files keeps its own verified state, so a fault in one does not undo the
// other when the mode changes.
TEST_F(GeodataTest, ModeSwitchVerifiesTheOtherFile) {
  SetURLs({});
  MMDBWriter w("GeoLite2-Country");
  w.Insert(IpPrefix::Parse("1.0.0.0/24").value(), MMDBValue("x"));
  ASSERT_TRUE(w.WriteFile(dir_ + "/Country.mmdb"));
  ASSERT_FALSE(InitGeoIP());
  // GeoIP.dat without "cn" fails its verification and is removed.
  WriteBytes(dir_ + "/GeoIP.dat", GeoIPBytes({{"us", {"8.8.8.0/24"}}}));
  SetGeodataMode(true);
  testsupport::LogCapture logs;
  // The invalid file is removed first and the download tried next, so the error is about the
  // missing location and not about the bad content.
  EXPECT_EQ(InitGeoIP().Message(), "can't download GeoIP.dat: no download location");
  EXPECT_TRUE(logs.Has("GeoIP.dat invalid, remove and download: "));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/GeoIP.dat"));
  SetGeodataMode(false);
  EXPECT_FALSE(InitGeoIP());  // the MMDB stays verified
  // The country MMDB's look-up does not send GeoIP.dat loads to it.
  WriteIP();
  SetGeodataMode(true);
  // The earlier failure is not remembered: with a valid file in place the same call succeeds.
  EXPECT_FALSE(InitGeoIP());
  ASSERT_TRUE(LoadGeoIPMatcher("us").ok());
}

}  // namespace
}  // namespace krav::component::geodata
