// The core controller: one object per app that owns the channel, the
// launcher, the helper client, the port repair and the timed-action keys,
// and offers one operation per core action. Each wrapper sends its action
// through `invokeCore`, waits with the action's time-out and turns the raw
// reply into what callers need, with a fixed value for "no answer"; a reply
// of the wrong JSON type is the E-CORE-05 error.
#pragma once

#include "core/channel.hpp"
#include "core/coro.hpp"
#include "core/helper_client.hpp"
#include "core/launch.hpp"
#include "core/port_repair.hpp"
#include "core/services.hpp"
#include "core/timing.hpp"
#include "foundation/channel.hpp"
#include "foundation/logging.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::core {

using namespace std::chrono_literals;

// The error of a reply whose value does not have the expected JSON type.
krav::Error unexpectedReplyType(foundation::ActionMethod method, const foundation::Json& data,
                                std::string_view expected);

// The reply's data read as T (bool, text or a JSON value); none stays none.
template <class T>
krav::Result<std::optional<T>> replyAs(foundation::ActionMethod method, const std::optional<CoreReply>& reply);

struct CoreControllerOptions {
  std::string coreFolder;    // empty: the running program's folder
  std::string assetsFolder;  // holds data/<geo file>; empty: <program folder>/assets
  HelperClientOptions helper;
};

class CoreController {
 public:
  static constexpr auto kInitTimeout = 10s;

  CoreController(CoreServices& services, ServiceManager& serviceManager, CoreControllerOptions options = {});
  ~CoreController();
  CoreController(const CoreController&) = delete;
  CoreController& operator=(const CoreController&) = delete;

  CoreConnector& connector() { return *connector_; }
  CoreLauncher& launcher() { return *launcher_; }
  HelperClient& helper() { return *helper_; }
  PortRepair& portRepair() { return *portRepair_; }
  Debouncer& debouncer() { return debouncer_; }
  Throttler& throttler() { return throttler_; }

  // ---- Steps of the app's start-up and restart ----

  // Status connecting, the port repair, the launch; connected or
  // disconnected (the error shown as a message).
  QCoro::Task<void> connectCore();
  // Asks the core whether it is initialised and initialises it if not;
  // failures other than a false or missing answer are passed on.
  QCoro::Task<krav::Status> initCore();
  QCoro::Task<krav::Result<bool>> sendInitParams(std::int64_t version);
  // Copies the missing geo databases into the home folder (temporary file
  // and rename each).
  krav::Status copyGeoData();
  // The device key: loaded from the protected storage once per process, or
  // made when none is stored. Overlapping first calls share one load.
  DeviceKeyHolder::Key loadDeviceDataKey();
  bool dataDirUnwritable() const { return dataDirUnwritable_; }

  // The group refresh after pushed delays and provider loads (debounced
  // under updateGroups). The app controller installs it.
  void setGroupRefresh(std::function<void()> refresh) { groupRefresh_ = std::move(refresh); }
  void scheduleUpdateGroups();
  // What a "crash" event starts (the crash handling installs itself).
  void setCrashHandler(std::function<void(const std::string&)> handler);

  // ---- Wrappers ----

  QCoro::Task<krav::Result<bool>> getIsInit();
  QCoro::Task<krav::Result<bool>> startListener();
  QCoro::Task<krav::Result<bool>> stopListener();
  void resetTraffic();
  QCoro::Task<krav::Result<bool>> resetConnections();
  QCoro::Task<krav::Result<bool>> closeConnections();
  QCoro::Task<krav::Result<bool>> closeConnection(std::string id);
  QCoro::Task<krav::Result<std::vector<foundation::TrackerInfo>>> getConnections();
  QCoro::Task<krav::Result<std::string>> changeProxy(foundation::ChangeProxyParams params);
  QCoro::Task<krav::Result<foundation::Delay>> testDelay(std::string proxyName, std::string testUrl);
  QCoro::Task<krav::Result<std::string>> getProxyExitCountry(std::string proxyName);
  QCoro::Task<krav::Result<bool>> forceGc();
  // The core fetches the provider again: empty when it did, else its error
  // text (an absent answer counts as empty).
  QCoro::Task<krav::Result<std::string>> updateExternalProvider(std::string providerName);
  // The core's own memory figure in bytes, a decimal text (empty: none).
  QCoro::Task<krav::Result<std::string>> getMemory();
  QCoro::Task<krav::Result<std::string>> sideLoadExternalProvider(std::string providerName, std::string content);
  QCoro::Task<krav::Result<std::vector<foundation::ExternalProvider>>> getExternalProviders();
  QCoro::Task<krav::Result<std::optional<foundation::ExternalProvider>>> getExternalProvider(std::string name);
  QCoro::Task<krav::Result<foundation::ProxiesData>> getProxies();
  QCoro::Task<krav::Result<std::string>> setupConfig(foundation::SetupParams params,
                                                     std::function<void()> onSetupSent = {});
  // setupConfig with the proxies in its answer (one round trip instead of a
  // set-up and a getProxies): the error text ("" when set up) and, when set
  // up, getProxies' answer as it came, for the caller to decode off the
  // interface thread.
  struct SetupReply {
    std::string message;
    // The whole answer, its "proxies" member getProxies' answer (shared,
    // not copied: decodeProxies reads it where it is).
    std::optional<foundation::Json> withProxies;
  };
  QCoro::Task<krav::Result<SetupReply>> setupConfigWithProxies(foundation::SetupParams params,
                                                               std::function<void()> onSetupSent = {});
  // getProxies' answer undecoded (null when there is none).
  QCoro::Task<krav::Result<foundation::Json>> getProxiesJson();
  // The proxies of a getProxies answer, or of the member of that name of an
  // answer that carries one; no proxies for a null answer. Safe on any
  // thread.
  static krav::Result<foundation::ProxiesData> decodeProxies(const foundation::Json& answer,
                                                             std::string_view member = {});
  // The core's reading of a profile file (getConfig). The answer depends on
  // the file's bytes alone for one core process: an unchanged profile
  // (every apply reads it again) is answered from the last reading, without
  // the round trip and the parse of megabytes.
  QCoro::Task<foundation::Result<foundation::Json>> getProfileConfig(std::string path);
  QCoro::Task<krav::Result<std::string>> updateConfig(foundation::UpdateParams params);
  // The core's check of a configuration file: empty when valid, else the
  // core's error text. No answer is a failure (not "valid").
  QCoro::Task<krav::Result<std::string>> validateConfig(std::string path);
  // "deleteFile": the core deletes a file or folder inside its safe paths;
  // empty on success, else the error text.
  QCoro::Task<krav::Result<std::string>> deleteFile(std::string path);
  // The core downloads one geo database again ("updateGeoData"): empty when
  // it did, else its error text (an absent answer counts as empty).
  QCoro::Task<krav::Result<std::string>> updateGeoData(foundation::UpdateGeoDataParams params);
  // "crash": the core answers true, then ends its process on purpose.
  QCoro::Task<krav::Result<bool>> crash();
  QCoro::Task<krav::Result<bool>> startLog();
  QCoro::Task<krav::Result<bool>> stopLog();
  QCoro::Task<krav::Result<foundation::Traffic>> getTraffic(bool onlyProxy);
  QCoro::Task<krav::Result<foundation::Traffic>> getTotalTraffic(bool onlyProxy);
  QCoro::Task<bool> stopCore(bool restart) { return launcher_->stopCore(restart); }

 private:
  QCoro::Task<krav::Result<bool>> boolAction(foundation::ActionMethod method, foundation::Json data = {},
                                             std::chrono::microseconds timeout = CoreConnector::kDefaultTimeout);
  QCoro::Task<krav::Result<std::string>> textAction(foundation::ActionMethod method, foundation::Json data = {},
                                                    std::chrono::microseconds timeout = CoreConnector::kDefaultTimeout);
  QCoro::Task<krav::Result<foundation::Traffic>> trafficAction(foundation::ActionMethod method, bool onlyProxy);
  std::string homeDir();
  std::string assetsDataFolder() const;

  class StateListener;

  CoreServices& services_;
  CoreControllerOptions options_;
  Debouncer debouncer_;
  Throttler throttler_;
  std::unique_ptr<CoreConnector> connector_;
  std::unique_ptr<HelperClient> helper_;
  std::unique_ptr<CoreLauncher> launcher_;
  std::unique_ptr<PortRepair> portRepair_;
  std::unique_ptr<StateListener> listener_;
  std::function<void()> groupRefresh_;
  bool dataDirUnwritable_ = false;
  bool geoCopyFailed_ = false;
  std::mutex keyMu_;
  std::optional<DeviceKeyHolder::Key> loadedKey_;
  // getProfileConfig's last answer, the bytes it was read from and the
  // channel connection (the core process) that read them.
  struct ProfileReading {
    std::string path;
    std::string bytes;
    std::uint64_t connection = 0;
    foundation::Json answer;
  };
  std::optional<ProfileReading> lastProfileReading_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The protected-storage key of the device key.
inline constexpr std::string_view kDeviceKeyName = "uu_tvguol_cjsh_x2";
inline constexpr const char* kGeoFiles[] = {"GEOIP.yulddb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

DeviceKeyHolder::Key randomKeyBytes();
std::string bytesToHex(const std::uint8_t* bytes, std::size_t n);
std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text);

}  // namespace tarvix::core
