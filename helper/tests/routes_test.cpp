/*
 * Checks the request logic without a socket: reading the port text, decoding the start body, and
 * turning a target, content type and body into a reply. RoutesTest calls route_request directly on
 * a supervisor whose folder holds no KravCore, so a well-formed start gets as far as the missing
 * executable and no process is run. The tests are tables whose failing row is printed with the
 * message.
 */
#include "helper_testing.hpp"

#include "service/hub/routes.hpp"

#include <gtest/gtest.h>

namespace krav::helper {
namespace {

namespace ts = krav::testsupport;

// Given to the supervisor as the expected digest; /ping must return it unchanged.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(CorePortTest, ParsesTrimmedDecimalPorts) {
  struct Case {
    std::string arg;
    std::optional<uint16_t> port;
  };
  // White space is trimmed at both ends, then one plus sign and leading zeros are allowed, so
  // "+0443" gives 443. The value must lie in 1 to 65535. The twenty-digit row does not fit in 64
  // bits, so it catches a parser that wraps around instead of refusing.
  std::vector<Case> cases = {
      {"8080", 8080},
      {" 8080 ", 8080},
      {"\t\n8080\u3000", 8080},  // ideographic space is white space too
      {"\u00a08080\u2029", 8080},
      {"+0443", 443},
      {"65535", 65535},
      {"1", 1},
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"-1", std::nullopt},
      {"65536", std::nullopt},
      {"80a", std::nullopt},
      {"\uff18\uff10", std::nullopt},  // full-width digits
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"8 0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_core_port(c.arg), c.port) << "arg: " << c.arg;
}

TEST(StartParamsTest, DecodesObjectAndArrayForms) {
  struct Case {
    std::string body;
    // The decoded argument when ok is true, otherwise the exact error text.
    std::string arg_or_error;
    bool ok;
  };
  // Unknown keys are skipped along with whatever they hold, so the "arg" nested in "more" neither
  // counts as a duplicate nor fails for being a number. The argument comes out untrimmed (" 1 "
  // keeps its blanks), because trimming belongs to parse_core_port. A repeated "arg" is an error;
  // the last one does not win.
  std::vector<Case> cases = {
      {R"({"arg":"8080"})", "8080", true},
      {R"({"path":"/bin/sh","arg":" 1 ","more":{"arg":1}})", " 1 ", true},
      {R"(["8080"])", "8080", true},
      {R"(  {"arg":"\u0038"}  )", "8", true},
      {R"({"arg":8080})", "invalid type: integer `8080`, expected a string", false},
      {R"({"arg":null})", "invalid type: null, expected a string", false},
      {R"({"arg":{}})", "invalid type: map, expected a string", false},
      {R"({"path":"x"})", "missing field `arg`", false},
      {R"({"arg":"1","arg":"2"})", "duplicate field `arg`", false},
      {R"(5)", "invalid type: integer `5`, expected struct StartParams", false},
      {R"("x")", "invalid type: string \"x\", expected struct StartParams", false},
      {R"([])", "invalid length 0, expected struct StartParams with 1 element", false},
      {R"(["1","2"])", "invalid length 2, expected struct StartParams with 1 element", false},
      {R"({"arg":"1"} x)", "trailing characters", false},
  };
  for (const auto& c : cases) {
    auto r = decode_start_params(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(r.ok() ? r->arg : r.error().Message(), c.arg_or_error) << c.body;
  }
  // For cut-off or non-JSON text only the refusal is checked, not the wording.
  for (std::string bad : {"", "{", "{\"arg\":\"1\"", "not json"}) EXPECT_FALSE(decode_start_params(bad).ok()) << bad;
}

class RoutesTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and the supervisor's initializer uses both
  // dir and log, so it has to stay below them.
  ts::TempDir dir;
  std::shared_ptr<HelperLog> log = std::make_shared<HelperLog>("");
  CoreSupervisor supervisor{{dir / "KravCore", kDigest}, log};

  // The request passed on has no HTTP method: a route is chosen by its target alone.
  HelperReply Route(const std::string& target, std::string body = "",
                    std::optional<std::string> content_type = std::nullopt) {
    return route_request(supervisor, {target, std::move(content_type), std::move(body)});
  }
};

TEST_F(RoutesTest, FirstPathSegmentChoosesTheRoute) {
  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // The query is cut off and only the first segment is compared, case included: "/ping/extra?x=1"
  // is ping, while "//ping" has an empty first segment and gets 404. A 404 carries neither a
  // content type nor a body.
  std::vector<Case> cases = {
      {"/ping", 200, "text/plain; charset=utf-8", kDigest},
      {"/ping/extra?x=1", 200, "text/plain; charset=utf-8", kDigest},
      {"/ping?x", 200, "text/plain; charset=utf-8", kDigest},
      {"/PING", 404, "", ""},
      {"/", 404, "", ""},
      {"", 404, "", ""},
      {"/pings", 404, "", ""},
      {"//ping", 404, "", ""},
      {"/stop", 200, "text/plain; charset=utf-8", ""},
      {"/logs", 200, "text/plain", "# core: not running\n"},
  };
  for (const auto& c : cases) {
    auto r = Route(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.content_type, c.content_type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(RoutesTest, StartChecksContentTypeThenBody) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string reply;
  };
  const std::string not_found = "core executable not found next to helper";
  // The content type is judged before the body, so text/plain gets 415 even with valid JSON. An
  // absent type is accepted, and letter case and parameters such as charset do not matter. Status
  // 200 only means that the request was understood: a start that fails says so in the body. The
  // refused argument is echoed untrimmed, hence the two blanks before 80a.
  std::vector<Case> cases = {
      {std::nullopt, R"({"arg":"8080"})", 200, not_found},
      {"application/json", R"({"arg":"8080"})", 200, not_found},
      {"Application/JSON; charset=utf-8", R"({"arg":"8080"})", 200, not_found},
      {"text/plain", R"({"arg":"8080"})", 415, "The request's content-type is not supported"},
      {"application/ld+json", R"({"arg":"8080"})", 415, "The request's content-type is not supported"},
      {"application/json", R"({"arg":8080})", 400,
       "Request body deserialize error: invalid type: integer `8080`, expected a string"},
      {"application/json", R"({})", 400, "Request body deserialize error: missing field `arg`"},
      {"application/json", R"({"arg":" 80a"})", 200, "invalid core argument:  80a"},
      {"application/json", R"({"arg":""})", 200, "invalid core argument: "},
  };
  for (const auto& c : cases) {
    auto r = Route("/start", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.content_type.value_or("-");
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace krav::helper
