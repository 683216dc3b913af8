// The ports dialog's fields: the check of one field against the other four
// and the five ports read from the texts.
#pragma once

#include "foundation/core_patch.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::settings {

// Mixed port first, then the optional ones in the dialog's order.
enum class PortField { mixed, port, socks, redir, tproxy };
using PortTexts = std::array<std::string, 5>;

// A whole number with surrounding white space ignored (an optional sign).
std::optional<std::int64_t> parsePortNumber(std::string_view text);

// The field's error message, none when it is valid. Ports compare as
// numbers, so "08080" and "8080" conflict.
std::optional<std::string> checkPortField(PortField field, const std::string& label, const PortTexts& texts);

PortTexts portTexts(const foundation::VortaConfig& c);
// The patch with the five ports from the texts; none when one of them is
// not a whole number.
std::optional<foundation::VortaConfig> withPorts(const foundation::VortaConfig& c, const PortTexts& texts);

}  // namespace tarvix::settings
