#include "component/geodata/loader.hpp"

#include "common/path.hpp"
#include "component/geodata/memconservative/memconservative.hpp"
#include "component/geodata/standard/standard.hpp"

#include <map>
#include <mutex>

namespace krav::component::geodata {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderFactory, std::less<>> factories;
};

// Both built-in loaders are registered when the registry is first used:
// a static library drops self-registering objects nobody references.
Registry& Loaders() {
  static Registry& r = *[] {
    auto* reg = new Registry();
    reg->factories.emplace("standard", [] { return standard::NewLoader(); });
    reg->factories.emplace("memconservative", [] { return memconservative::NewLoader(); });
    return reg;
  }();
  return r;
}

}  // namespace

namespace {
// The data file's name as spelt on disk, from a fresh look-up: the stored
// GeoIP name is shared with the country MMDB's look-up, which would send a
// GeoIP.dat load to Country.mmdb.
std::string NameOf(const std::string& path, std::string_view fallback) {
  if (path.empty()) return std::string(fallback);
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::string GeoIPDataName() { return NameOf(homePaths().GeoIP(), "GeoIP.dat"); }
std::string GeoSiteDataName() { return NameOf(homePaths().GeoSite(), "GeoSite.dat"); }

Result<CIDRList> Loader::LoadGeoIP(std::string_view code) { return impl_->LoadIPByPath(GeoIPDataName(), code); }

Result<DomainList> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(GeoSiteDataName(), list);
}

void RegisterGeoDataLoaderImplementation(std::string name, LoaderFactory factory) {
  auto& r = Loaders();
  std::lock_guard l(r.mu);
  r.factories[std::move(name)] = std::move(factory);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  LoaderFactory f;
  {
    auto& r = Loaders();
    std::lock_guard l(r.mu);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return errorf("unable to locate GeoData loader {}", name);
    f = it->second;
  }
  return std::make_unique<Loader>(f());
}

}  // namespace krav::component::geodata
