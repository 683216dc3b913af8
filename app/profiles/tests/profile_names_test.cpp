// The pure parts of profiles and subscriptions: unique labels, list upserts
// and the two response headers, as case tables.
#include "profiles/profiles.hpp"
#include "profiles/subscription.hpp"

#include <gtest/gtest.h>

namespace tarvix::profiles {
namespace {

namespace f = foundation;

f::Profile profile(std::int64_t id, std::string label) {
  f::Profile p;
  p.id = id;
  p.label = std::move(label);
  return p;
}

// A number in closing parentheses is counted up, and other labels get "(1)" appended, as "Work
// (a)" does. The twenty nines do not fit into 64 bits and still become a one with twenty zeros, so
// the number must not pass through a fixed-size integer.
TEST(ProfileNames, NextNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Work", "Work(1)"}, {"Work(1)", "Work(2)"}, {"Work(9)", "Work(10)"},
      {"Work(100)", "Work(101)"}, {"Work(99999999999999999999)", "Work(100000000000000000000)"},
      {"Work (a)", "Work (a)(1)"}, {"", "(1)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(uniqueProfileName(in), out) << in;
}

TEST(ProfileNames, UniqueLabelsAndUpserts) {
  std::vector<f::Profile> list = {profile(1, "Work"), profile(2, "Work(1)")};
  // "Work" belongs to id 1 and the next candidate, "Work(1)", to id 2, so the search goes on to
  // "Work(2)".
  EXPECT_EQ(uniqueLabel(list, "Work", 3), "Work(2)");
  EXPECT_EQ(uniqueLabel(list, "Work", 1), "Work");   // its own entry does not count
  EXPECT_EQ(uniqueLabel(list, "work", 3), "work");   // exact comparison
  EXPECT_EQ(uniqueLabel(list, "   ", 3), "   ");     // blank stays blank
  // A blank label is compared as its id's text. Id 3 with blanks clashes with nothing and is
  // returned unchanged, while id 7 stands for "7", which profile 1 already uses.
  EXPECT_EQ(uniqueLabel({profile(1, "7")}, " ", 7), "7(1)");  // the id text collides

  // A known id replaces its entry in place, so the order and the size of the list stay. The input
  // list is not changed; the new list and the stored entry are returned.
  auto [after, stored] = upsertProfileInList(list, profile(1, "Renamed"));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].label, "Renamed");
  // A new id goes to the end. Its label "Work(1)" is held by id 2, so the stored entry is called
  // "Work(2)", and callers must go on with the returned entry rather than their own.
  auto [appended, third] = upsertProfileInList(after, profile(3, "Work(1)"));
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended[2].id, 3);
  EXPECT_EQ(third.label, "Work(2)");

  auto fresh = newProfile("http://x/sub");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->autoUpdateDuration, std::chrono::hours(24));
  EXPECT_TRUE(fresh->autoUpdate);
  EXPECT_EQ(fresh->label, "");
  // Ids must differ even for profiles made right after each other.
  EXPECT_NE(newProfile()->id, fresh->id);
}

TEST(SubscriptionHeaders, ContentDisposition) {
  // filename* is percent-decoded and wins over filename wherever it stands: %E6%B5%8B is the three
  // UTF-8 bytes of one character. If its two quotes are missing or an escape is malformed, the
  // plain filename is used. Parameter names ignore case.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=sub.yaml", "sub.yaml"},
      {"attachment; filename=\"my sub.yaml\"", "my sub.yaml"},
      {"attachment; filename*=UTF-8''%E6%B5%8B%E8%AF%95.yaml", "测试.yaml"},
      {"attachment; filename*=UTF-8''%E6%B5%8B.yaml; filename=fallback.yaml", "测.yaml"},
      {"attachment; filename*=no-quotes.yaml; filename=fallback.yaml", "fallback.yaml"},
      {"attachment; FILENAME=upper.yaml", "upper.yaml"},
      {"attachment; filename*=UTF-8''%ZZ; filename=bad-escape.yaml", "bad-escape.yaml"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fileNameFromContentDisposition(in), out) << in.value_or("none");
}

TEST(SubscriptionHeaders, UserInfo) {
  using SI = f::SubscriptionInfo;
  // Keys must match exactly, so "upload " with a space and "Upload" are ignored. A repeated key
  // takes its last value. A value that is not a number, or is above the 64-bit maximum, leaves the
  // field at zero without spoiling the other fields.
  const std::pair<std::optional<std::string>, SI> cases[] = {
      {std::nullopt, SI{}},
      {"upload=1; download=2; total=3; expire=4", SI{.upload = 1, .download = 2, .total = 3, .expire = 4}},
      {"upload=1; download=2; total=3; expire=4;", SI{.upload = 1, .download = 2, .total = 3, .expire = 4}},
      {"upload = 5; download=6", SI{.upload = 0, .download = 6}},
      {"upload=x; total=9223372036854775807", SI{.total = 9223372036854775807}},
      {"upload=1; upload=7", SI{.upload = 7}},
      {"Upload=1; expire=0", SI{}},
      {"total=99999999999999999999", SI{}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parseSubscriptionInfo(in), out) << in.value_or("none");
}

TEST(SubscriptionHeaders, RepeatedHeadersFail) {
  HttpResponse r;
  r.headers = {{"Subscription-Userinfo", "upload=1"}, {"content-disposition", "attachment; filename=\"a, b\""}};
  // The result has two layers: the outer one fails if the header has more than one value, the
  // inner one is empty if the header is missing. The lookup ignores case.
  EXPECT_EQ(**r.header("subscription-userinfo"), "upload=1");
  EXPECT_EQ(**r.header("Content-Disposition"), "attachment; filename=\"a, b\"");
  EXPECT_FALSE(*r.header("x-missing"));
  r.headers.push_back({"subscription-userinfo", "upload=2"});
  EXPECT_FALSE(r.header("subscription-userinfo"));
  HttpResponse joined;
  // Repeated headers may arrive joined by a comma in one entry and must fail in the same way. The
  // comma inside the quoted file name above is part of a single value.
  joined.headers = {{"subscription-userinfo", "upload=1, upload=2"}};
  EXPECT_FALSE(joined.header("subscription-userinfo"));
}

TEST(SubscriptionHeaders, ProxyRule) {
  const std::vector<std::string> panel = {"panel.example.com"};
  EXPECT_EQ(coreProxyRule("127.0.0.1", true, 7890, panel), "DIRECT");
  EXPECT_EQ(coreProxyRule("localhost", true, 7890, panel), "PROXY localhost:7890");
  EXPECT_EQ(coreProxyRule("PANEL.example.com", true, 7890, panel), "DIRECT");
  EXPECT_EQ(coreProxyRule("sub.example.com", false, 7890, panel), "DIRECT");
}

}  // namespace
}  // namespace tarvix::profiles
