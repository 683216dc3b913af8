// Reads settings whose value may be one text or a list of texts.
#pragma once

#include "common/result.hpp"

#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace krav::utils {

// A sequence gives the text of each scalar element, in order (an empty one
// gives an empty list); a scalar text gives a list of that one text. A plain
// scalar that reads as a number or a truth value is not a text and fails, as
// do maps, nulls and nested lists: "value format error, must be string or
// array". Scalar elements of a sequence keep the text they were written with.
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value);

}  // namespace krav::utils
