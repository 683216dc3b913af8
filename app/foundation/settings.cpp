/*
 * Holds the out-of-line parts of the settings: the preset lists, the filling in of the WebDAV
 * password and the compiled record code.
 */
#include "foundation/settings.hpp"

#include "foundation/json.hpp"

namespace tarvix::foundation {

std::vector<std::string> defaultBypassDomain() {
  return {"*.msftconnecttest.com", "*.msftncsi.com", "*.windowsupdate.com", "*.update.microsoft.com",
          "login.live.com", "localhost", "*.local", "127.*", "10.*", "172.16.*", "172.17.*",
          "172.18.*", "172.19.*", "172.2*", "172.30.*", "172.31.*", "192.168.*"};
}

std::vector<std::int64_t> defaultPrimaryColors() {
  return {0xFF2979FF, 0xFFE11D48, 0xFFEC4899, 0xFF9333EA, 0xFF4F46E5, 0xFF2563EB, 0xFF0891B2,
          0xFF059669, 0xFF16A34A, 0xFFEA580C, 0xFFDC2626, 0xFF404040, 0xFFCA8A04};
}

Config withStoredDavPassword(const Config& config, const Secret& stored) {
  // Without an account there is nothing to fill in, and a password already present wins over the
  // stored one.
  if (!config.davProps || !config.davProps->password.empty()) return config;
  // Two nested copies are made, first of the account and then of the config; the argument stays
  // unchanged.
  return config.with(&Config::davProps, config.davProps->with(&DAVProps::password, stored));
}

// A type declared extern in the header but missing here can fail to link.
template struct RecordImpl<AppSettingProps>;
template struct RecordImpl<DAVProps>;
template struct RecordImpl<NetworkProps>;
template struct RecordImpl<AccessControlProps>;
template struct RecordImpl<VpnProps>;
template struct RecordImpl<TextScale>;
template struct RecordImpl<ThemeProps>;
template struct RecordImpl<ProxiesStyleProps>;
template struct RecordImpl<WindowProps>;
template struct RecordImpl<HotKeyAction>;
template struct RecordImpl<Config>;

}  // namespace tarvix::foundation
