// Hosts of discovery's candidates: the host a candidate names and the form
// in which hosts and URLs appear in logs. Qt Core only.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::panel {

// The lower-case host of an address ("scheme://" put in front when it has
// no "://"); empty when it has none.
std::string candidateHost(std::string_view address);

// Four dotted groups of 1-3 digits: the first and ".*.*.*"; fewer than 10
// characters: "***"; else the first four, "***" and "." with the last label.
std::string maskHost(std::string_view text);

}  // namespace tarvix::panel
