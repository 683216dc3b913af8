#include "profiles/config_prepare.hpp"

#include "core/controller.hpp"
#include "foundation/helpers.hpp"
#include "foundation/json.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"
#include "profiles/worker.hpp"
#include "state/profile_providers.hpp"
#include "state/settings_notifiers.hpp"

#include <filesystem>
#include <thread>

namespace tarvix::profiles {

namespace f = foundation;
namespace bj = boost::json;


QCoro::Task<std::string> encodeYamlAsync(state::Scheduler& scheduler, bj::value value) {
  auto shared = std::make_shared<bj::value>(std::move(value));
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  std::function<std::string()> job = [shared] { return encodeYaml(*shared); };
  auto task = onWorker<std::string>(scheduler, std::move(job));
  std::string out = co_await std::move(task);
  co_return out;
}

QCoro::Task<krav::Status> writeConfigYaml(state::Scheduler& scheduler, DataCodec& codec, std::string path,
                                          bj::object config) {
  // The text, its encryption and the write (megabytes for a large profile)
  // all on the worker: nothing of it on the interface thread. Not synced:
  // the core reads it at once, and every apply (each start has one) writes
  // it again before the core reads it.
  auto shared = std::make_shared<bj::value>(std::move(config));
  std::function<krav::Status()> job = [shared, &codec, path = std::move(path)]() -> krav::Status {
    std::string text = encodeYaml(*shared);
    auto sealed = codec.encode(text);
    if (!sealed) return sealed.error();
    return writeFileAtomically(path, *sealed, /*sync=*/false);
  };
  auto task = onWorker<krav::Status>(scheduler, std::move(job));
  krav::Status written = co_await std::move(task);
  co_return written;
}

namespace {

// The worker's part of the preparation: the map and whether it took the
// app's DNS block.
struct PreparedProfile {
  krav::Result<bj::object> config = bj::object();
  bool appDns = false;
};

}  // namespace

QCoro::Task<krav::Result<bj::object>> prepareRealProfile(PrepareInputs in, f::VortaConfig patch,
                                                          f::SetupState setup, bool* appDnsInUse) {
  if (!setup.profileId) co_return bj::object();
  const auto network = in.container.read(state::networkSettingProvider);
  const bool overrideDns = in.container.read(state::overrideDnsProvider);

  auto path = (std::filesystem::path(in.profilesPath) / (std::to_string(*setup.profileId) + ".yaml")).string();
  auto raw = co_await in.core.getProfileConfig(path);
  if (raw.type != f::ResultType::success) co_return krav::Error::New(raw.message);
  if (!raw.data) co_return krav::Error::New("[E-CORE-05] core no response: getConfig");
  if (!raw.data->value().is_object())
    co_return krav::Error::New("[E-CORE-05] unexpected response type for getConfig: " +
                               std::string(f::json::kindName(raw.data->value())));

  std::vector<f::Rule> added;
  std::optional<std::string> script;
  if (setup.overwriteType == f::OverwriteType::script) {
    if (setup.script && in.readScript) script = in.readScript(*setup.script);
  } else {
    added = setup.addedRules;
  }
  std::vector<f::Rule> direct;
  std::vector<std::string> seen;
  for (const auto& host : in.directHosts) {
    if (host.empty() || std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
    seen.push_back(host);
    auto id = f::SnowflakeIdGenerator::instance().nextId();
    if (!id) co_return id.error();
    direct.push_back(f::Rule{.id = *id, .value = directRuleFor(host)});
  }
  added.insert(added.begin(), direct.begin(), direct.end());
  patch = patch.with(&f::VortaConfig::tun, realTunFor(patch.tun));

  MakeRealProfileState st{.profilesPath = in.profilesPath,
                          .profileId = *setup.profileId,
                          .rawConfig = nullptr,
                          .realPatchConfig = patch,
                          .overrideDns = overrideDns,
                          .appendSystemDns = network.appendSystemDns,
                          .addedRules = std::move(added),
                          .defaultUA = in.defaultUA,
                          .controllerSecret = in.controllerSecret};
  // The core's answer is shared (the controller keeps it for the next
  // apply): it is copied once, on the worker, where the script (its runner
  // blocks until it ends) and the build run too.
  std::function<PreparedProfile()> job = [answer = *raw.data, st = std::move(st), script,
                                          options = in.scriptRunner, overrideDns]() -> PreparedProfile {
    bj::object config = answer.value().get_object();
    // The core names the rule list "rule".
    bj::value rules = config.contains("rule") ? config.at("rule") : bj::value();
    config.erase("rule");
    config["rules"] = std::move(rules);
    if (script && !script->empty()) {
      auto changed = runOverrideScript(*script, std::move(config), options);
      if (!changed) return PreparedProfile{.config = changed.error()};
      config = std::move(*changed);
    }
    const bool appDns = usesAppDns(config, overrideDns);
    return PreparedProfile{.config = makeRealProfile(st, std::move(config)), .appDns = appDns};
  };
  auto task = onWorker<PreparedProfile>(in.container.scheduler(), std::move(job));
  PreparedProfile built = co_await std::move(task);
  if (appDnsInUse && built.config) *appDnsInUse = built.appDns;
  co_return std::move(built.config);
}

QCoro::Task<bj::object> getProfileRealConfig(PrepareInputs in, std::int64_t profileId,
                                             std::function<void(std::string_view)> notify) {
  core::Completion<state::AsyncValue<f::SetupState>> ready;
  auto sub = state::whenReady<f::SetupState>(in.container, state::setupStateProvider(profileId),
                                             [ready](const state::AsyncValue<f::SetupState>& v) mutable {
                                               ready.complete(v);
                                             });
  auto setup = co_await ready;
  sub = {};
  if (!setup.hasData()) {
    if (notify) notify(setup.error);
    co_return bj::object();
  }
  auto patch = in.container.read(state::patchVortaConfigProvider)
                   .with(&f::VortaConfig::mixedPort, in.container.read(state::realMixedPortProvider));
  auto built = prepareRealProfile(in, std::move(patch), *setup.value);
  auto result = co_await std::move(built);
  if (!result) {
    if (notify) notify(result.error().Message());
    co_return bj::object();
  }
  co_return std::move(*result);
}

}  // namespace tarvix::profiles
