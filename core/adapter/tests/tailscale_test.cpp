// The tailscale entry: decoded with every key, its state directory checked,
// then refused.
#include "adapter/outbound/tailscale.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/adapter_testing.hpp"

#include "common/path.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter {
namespace {

using outbound::TailscaleOption;
using testsupport::TempDir;

// Points the process-wide home directory at a temporary one for each test, so state directories
// are resolved and checked against a known root.
class TailscaleHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // homePaths() is shared by the whole test program, so the old value is kept and put back;
    // otherwise later tests would resolve paths against a directory of this one.
    saved_ = homePaths().HomeDir();
    homePaths().SetHomeDir(home_.path().string());
  }
  void TearDown() override { homePaths().SetHomeDir(saved_); }

  // Members are destroyed after TearDown has run, so the home directory is set back before this
  // one goes away.
  TempDir home_{"krav-ts-home"};
  std::string saved_;
};

TEST_F(TailscaleHome, EveryKeyDecodes) {
  TailscaleOption option;
  auto mapping = MapOf(R"({"name":"ts","type":"tailscale","hostname":"desk","auth-key":"tskey-1",
      "control-url":"https://ctl.example","state-dir":"nodes/ts","ephemeral":true,"udp":true,
      "accept-routes":false,"exit-node":"auto:any","exit-node-allow-lan-access":true,
      "interface-name":"eth9","routing-mark":7,"dialer-proxy":"up"})");
  // Decode returns an Error, which is false when there is none, so ASSERT_FALSE here means that
  // decoding succeeded.
  ASSERT_FALSE(structure::ProxyDecoder().Decode(mapping, &option));
  EXPECT_EQ(option.Name, "ts");
  EXPECT_EQ(option.Hostname, "desk");
  EXPECT_EQ(option.AuthKey, "tskey-1");
  EXPECT_EQ(option.ControlURL, "https://ctl.example");
  EXPECT_EQ(option.StateDir, "nodes/ts");
  EXPECT_TRUE(option.Ephemeral);
  EXPECT_TRUE(option.UDP);
  // Presence is checked before the value, since an explicit false must stay distinct from a key
  // that was not written.
  ASSERT_TRUE(option.AcceptRoutes.has_value());
  EXPECT_FALSE(*option.AcceptRoutes);
  EXPECT_EQ(option.ExitNode, "auto:any");
  ASSERT_TRUE(option.ExitNodeAllowLANAccess.has_value());
  EXPECT_TRUE(*option.ExitNodeAllowLANAccess);
  // The entry writes these keys at its top level, yet they are decoded into the nested Basic part.
  EXPECT_EQ(option.Basic.Interface, "eth9");
  EXPECT_EQ(option.Basic.RoutingMark, 7);
  EXPECT_EQ(option.Basic.DialerProxy, "up");
}

TEST_F(TailscaleHome, AbsentOptionalsStayAbsent) {
  TailscaleOption option;
  ASSERT_FALSE(structure::ProxyDecoder().Decode(MapOf(R"({"name":"ts"})"), &option));
  EXPECT_FALSE(option.AcceptRoutes.has_value());
  EXPECT_FALSE(option.ExitNodeAllowLANAccess.has_value());
  EXPECT_FALSE(option.UDP);
}

TEST_F(TailscaleHome, StateDirResolvesAgainstHome) {
  TailscaleOption option;
  // With no state-dir the default is "tailscale" below the home directory.
  EXPECT_EQ(outbound::TailscaleStateDir(option), homePaths().Resolve("tailscale"));
  option.StateDir = "/var/lib/ts";
  // An absolute path comes back unchanged even outside the home directory. This function only
  // resolves; the refusal of such paths is seen through ParseProxy in the table below.
  EXPECT_EQ(outbound::TailscaleStateDir(option), "/var/lib/ts");
}

// The name becomes the test's suffix, and error is the start of the expected message, not all of
// it.
struct TailscaleEntryCase {
  std::string name;
  std::string entry;
  std::string error;
};

// Inheriting from the fixture gives every table entry the temporary home directory as well as its
// parameter.
class TailscaleEntries : public TailscaleHome, public ::testing::WithParamInterface<TailscaleEntryCase> {};

TEST_P(TailscaleEntries, StopTheParse) {
  const auto& c = GetParam();
  auto made = ParseProxy(MapOf(c.entry));
  ASSERT_FALSE(made.ok());
  // Matching the start is enough, and needed: the path error ends with the allowed directories,
  // which change with the temporary home.
  EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
}

// Getting this message means that decoding and the state directory check have both passed, as it
// comes last.
constexpr const char* kTailscaleRefusal = "tailscale: the Tailscale node library is not part of this build";

// The cases follow the order of the checks: a wrong value type stops in the decoder, a directory
// outside the home stops at the path check, and the rest reach the refusal. The outside cases need
// /etc/ts and the climbed-to directory not to be listed in SAFE_PATHS.
INSTANTIATE_TEST_SUITE_P(
    Table, TailscaleEntries,
    ::testing::Values(
        TailscaleEntryCase{"Default", R"({"name":"ts","type":"tailscale"})", kTailscaleRefusal},
        TailscaleEntryCase{"RelativeInHome", R"({"name":"ts","type":"tailscale","state-dir":"a/b","udp":true})",
                           kTailscaleRefusal},
        TailscaleEntryCase{"ExitNodeByName", R"({"name":"ts","type":"tailscale","exit-node":"gw"})",
                           kTailscaleRefusal},
        TailscaleEntryCase{"AbsoluteOutside", R"({"name":"ts","type":"tailscale","state-dir":"/etc/ts"})",
                           "path is not subpath of home directory or SAFE_PATHS: /etc/ts \n allowed paths: "},
        TailscaleEntryCase{"DotDotOutside", R"({"name":"ts","type":"tailscale","state-dir":"../../etc"})",
                           "path is not subpath of home directory or SAFE_PATHS: "},
        TailscaleEntryCase{"BadKeyType", R"({"name":"ts","type":"tailscale","ephemeral":[1]})",
                           "'ephemeral' expected type"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krav::adapter
