// The restls-script: records separated by ",", each "LEN", "LEN~RAND" or
// "LEN?RAND" (a length, and a random amount of up to RAND added to it),
// optionally followed by "<N" (wait for N records of the server before the
// next one). Spaces around the parts are allowed; an empty script means the
// client's own default.
#pragma once

#include "common/result.hpp"

#include <string_view>
#include <vector>

namespace krav::transport::restls {

struct Line {
  int Length = 0;
  int Random = 0;
  char RandomKind = 0;  // 0, '~' or '?'
  int Responses = 0;
  bool operator==(const Line&) const = default;
};

Result<std::vector<Line>> ParseScript(std::string_view script);

}  // namespace krav::transport::restls
