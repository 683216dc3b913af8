// The standard loader: reads and decodes the whole data file for each load.
#pragma once

#include "component/geodata/loader.hpp"

namespace krav::component::geodata::standard {

Result<std::string> ReadFile(const std::string& path);
// ReadFile of the home directory joined with fileName.
Result<std::string> ReadAsset(const std::string& fileName);

// The first entry of code (any letter case) in a whole file's bytes:
// "country <code> not found" / "list <code> not found".
Result<CIDRList> loadIP(std::string_view file, std::string_view code);
Result<DomainList> loadSite(std::string_view file, std::string_view code);

std::unique_ptr<LoaderImplementation> NewLoader();

}  // namespace krav::component::geodata::standard
