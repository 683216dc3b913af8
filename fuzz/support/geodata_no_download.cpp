// The fuzz build has no network stack: a geo file that is missing stays
// missing.
#include "component/geodata/download.hpp"

namespace krav::component::geodata {

Error downloadToPath(const std::string&, const std::string&) { return errorf("no downloads in the fuzz build"); }

}  // namespace krav::component::geodata
