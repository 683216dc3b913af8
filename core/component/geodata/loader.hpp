// The geodata loaders: from a GeoIP or GeoSite data file and a code to the
// records of that one entry. "standard" decodes the whole file;
// "memconservative" streams through it and decodes only the wanted entry.
// A loader is looked up by name for every load and lives for that load.
#pragma once

#include "common/result.hpp"
#include "common/strings.hpp"
#include "component/geodata/router/config.pb.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::geodata {

namespace router = ::vorta::component::geodata::router;
using CIDRList = std::vector<router::CIDR>;
using DomainList = std::vector<router::Domain>;

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // fileName is relative to the home directory.
  virtual Result<CIDRList> LoadIPByPath(const std::string& fileName, std::string_view code) = 0;
  virtual Result<CIDRList> LoadIPByBytes(std::string_view file, std::string_view code) = 0;
  virtual Result<DomainList> LoadSiteByPath(const std::string& fileName, std::string_view code) = 0;
  virtual Result<DomainList> LoadSiteByBytes(std::string_view file, std::string_view code) = 0;
};
using LoaderFactory = std::function<std::unique_ptr<LoaderImplementation>()>;

class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  Result<CIDRList> LoadIPByPath(const std::string& f, std::string_view c) { return impl_->LoadIPByPath(f, c); }
  Result<CIDRList> LoadIPByBytes(std::string_view b, std::string_view c) { return impl_->LoadIPByBytes(b, c); }
  Result<DomainList> LoadSiteByPath(const std::string& f, std::string_view c) {
    return impl_->LoadSiteByPath(f, c);
  }
  Result<DomainList> LoadSiteByBytes(std::string_view b, std::string_view c) {
    return impl_->LoadSiteByBytes(b, c);
  }
  // From the current GeoIP / GeoSite data file of the home directory.
  Result<CIDRList> LoadGeoIP(std::string_view code);
  Result<DomainList> LoadGeoSite(std::string_view list);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// The current GeoIP and GeoSite data file names (as spelt on disk when
// present).
std::string GeoIPDataName();
std::string GeoSiteDataName();

// "unable to locate GeoData loader <name>" for an unregistered name.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);
void RegisterGeoDataLoaderImplementation(std::string name, LoaderFactory factory);

}  // namespace krav::component::geodata
