// Any JSON document as the core's parse of a profile: the build either
// fails cleanly or gives a map; the landing injection works on any map;
// the YAML text of the result always reads back as YAML.
#include "foundation/json.hpp"
#include "profiles/config_build.hpp"
#include "profiles/landing.hpp"
#include "state/secret_store.hpp"

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace profile_build_fuzz {

namespace {

class NoStore final : public tarvix::state::SecretStore {
 public:
  krav::Result<std::optional<tarvix::foundation::Secret>> read(std::string_view) override {
    return std::optional<tarvix::foundation::Secret>();
  }
  krav::Status write(std::string_view, const tarvix::foundation::Secret&) override { return {}; }
  krav::Status remove(std::string_view) override { return {}; }
};

void yamlReadsBack(const boost::json::value& v) {
  std::string text = tarvix::profiles::encodeYaml(v);
  try {
    (void)YAML::Load(text);
  } catch (const YAML::Exception&) {
    std::abort();
  }
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !doc.is_object()) return 0;
  yamlReadsBack(doc);
  tarvix::profiles::MakeRealProfileState st;
  st.rawConfig = &doc.get_object();
  st.profilesPath = "/p";
  st.addedRules = {tarvix::foundation::Rule{.id = 1, .value = "DOMAIN,a.example,MATCH"}};
  st.overrideDns = size % 2 == 0;
  st.appendSystemDns = size % 3 == 0;
  auto built = tarvix::profiles::makeRealProfile(st);
  if (!built) return 0;
  static NoStore store;
  tarvix::profiles::LandingSettings settings;
  settings.loaded = true;
  settings.enabled = true;
  settings.activeId = "x";
  tarvix::foundation::LandingProxy exit;
  exit.id = "x";
  exit.server = "127.0.0.1";
  exit.port = 1080;
  settings.list = {exit};
  tarvix::profiles::injectLandingProxy(*built, settings, store, {});
  yamlReadsBack(boost::json::value(*built));
  return 0;
}

}  // namespace profile_build_fuzz
