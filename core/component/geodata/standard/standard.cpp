/*
 * Turns a geodata file, given by name or as raw bytes, into the address ranges or domains filed
 * under one code. The by-path methods first read the file through the home directory and then
 * share the decoding with the by-bytes methods. No state is kept between calls, so asking for two
 * codes of the same file parses the whole list twice.
 */
#include "component/geodata/standard/standard.hpp"

#include "common/path.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace krav::component::geodata::standard {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  // An empty file sets the fail bit on out and not on in, so it comes back as an empty string
  // instead of an error.
  out << in.rdbuf();
  if (in.bad()) return errorf("read {}: {}", path, std::strerror(errno));
  return std::move(out).str();
}

Result<std::string> ReadAsset(const std::string& fileName) {
  return ReadFile(homePaths().Resolve(fileName));
}

Result<CIDRList> loadIP(std::string_view file, std::string_view code) {
  router::GeoIPList list;
  if (!list.ParseFromArray(file.data(), static_cast<int>(file.size())))
    return errorf("proto: cannot parse invalid wire-format data");
  // A second entry with the same code is not merged in; its ranges are ignored.
  for (const auto& e : list.entry())
    if (EqualFoldASCII(e.country_code(), code)) return CIDRList(e.cidr().begin(), e.cidr().end());
  return errorf("country {} not found", code);
}

Result<DomainList> loadSite(std::string_view file, std::string_view code) {
  router::GeoSiteList list;
  if (!list.ParseFromArray(file.data(), static_cast<int>(file.size())))
    return errorf("proto: cannot parse invalid wire-format data");
  for (const auto& e : list.entry())
    if (EqualFoldASCII(e.country_code(), code)) return DomainList(e.domain().begin(), e.domain().end());
  return errorf("list {} not found", code);
}

namespace {

class standardLoader final : public LoaderImplementation {
 public:
  Result<CIDRList> LoadIPByPath(const std::string& fileName, std::string_view code) override {
    auto b = ReadAsset(fileName);
    // The message keeps the name as the caller gave it, while the base error carries the resolved
    // path.
    if (!b) return errorf("failed to open file: {}, base error: {}", fileName, b.error());
    return loadIP(*b, code);
  }
  Result<CIDRList> LoadIPByBytes(std::string_view file, std::string_view code) override {
    return loadIP(file, code);
  }
  Result<DomainList> LoadSiteByPath(const std::string& fileName, std::string_view code) override {
    auto b = ReadAsset(fileName);
    if (!b) return errorf("failed to open file: {}, base error: {}", fileName, b.error());
    return loadSite(*b, code);
  }
  Result<DomainList> LoadSiteByBytes(std::string_view file, std::string_view code) override {
    return loadSite(file, code);
  }
};

}  // namespace

std::unique_ptr<LoaderImplementation> NewLoader() { return std::make_unique<standardLoader>(); }

}  // namespace krav::component::geodata::standard
