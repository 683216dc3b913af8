// The start-up brand check: a rebranded build starts without the old
// brand's account, caches and profiles.
#include "database/database.hpp"
#include "foundation/app_info.hpp"
#include "foundation/logging.hpp"
#include "panel/build_env.hpp"
#include "panel/plan_status.hpp"
#include "panel/session.hpp"
#include "panel/sync.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"

#include <filesystem>

namespace tarvix::panel {

namespace fs = std::filesystem;
namespace f = tarvix::foundation;

// Hashes the two parts joined by a colon, so "Foo" and "bar" digest "Foo:bar". A changed separator
// or order gives a new fingerprint, and the next start would then treat an unchanged brand as
// switched.
std::string brandFingerprint(std::string_view displayName, std::string_view buildConstant) {
  std::string text(displayName);
  text += ':';
  text += buildConstant;
  return nodesDigest(text);
}

std::string buildBrandFingerprint() { return brandFingerprint(f::kAppDisplayName, build::kBrandConstant); }

QCoro::Task<krav::Status> checkBrandFingerprint(BrandServices s) {
  f::AppLogger& logger = s.logger ? *s.logger : f::AppLogger::instance();
  const std::optional<std::string> stored = s.prefs.getString(kBrandFingerprintKey);
  // Without a stored value there is no old brand to compare with: the fingerprint is recorded and
  // nothing is cleared.
  if (!stored) {
    (void)s.prefs.setString(kBrandFingerprintKey, s.fingerprint);
    co_return krav::Status{};
  }
  if (*stored == s.fingerprint) co_return krav::Status{};

  // Lowered by a failed step; the cleanup still goes on to the next one.
  bool ok = true;
  auto step = [&](std::string_view name, const krav::Status& st) {
    if (st) return;
    ok = false;
    logger.error("[E-INIT-02] brand switch cleanup \"" + std::string(name) + "\" failed", st.error().Message(),
                 std::string());
  };
  step("api-cache", clearApiCache(s.prefs, s.secrets));
  const krav::Status token = state::clearAuthToken(s.secrets);
  step("token", token);
  if (token && s.forgetToken) s.forgetToken();
  (void)s.prefs.remove(kVortaConfigKey);

  if (s.database) {
    auto wiped = s.database->batch([](database::Session& session) -> krav::Status {
      for (auto t : {database::Table::profiles, database::Table::scripts, database::Table::rules,
                     database::Table::profileRuleMapping})
        session.remove(t, "", {});
      return {};
    });
    (void)wiped.get();
  }
  if (!s.profilesDir.empty()) {
    // The error_code overloads keep a file system error from throwing out of the coroutine.
    std::error_code ec;
    if (fs::exists(s.profilesDir, ec)) fs::remove_all(s.profilesDir, ec);
  }
  // After a failed step the old value stays, so the next start sees the mismatch again and repeats
  // the cleanup.
  if (ok) (void)s.prefs.setString(kBrandFingerprintKey, s.fingerprint);
  co_return krav::Status{};
}

}  // namespace tarvix::panel
