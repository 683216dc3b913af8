// The YAML text of the configuration the core reads: block style, every
// text value double-quoted (or a literal block for multi-line texts that
// read back unchanged), keys plain only when they cannot mean anything
// else. Whatever a subscription puts into a text stays that text: no
// quote, line break or control character can end it and start a key.
#pragma once

#include "common/json_fwd.hpp"

#include <string>
#include <string_view>

namespace tarvix::core {

std::string encodeYaml(const boost::json::value& value);

// The double-quoted form of a text, with backslashes, quotes and every
// character YAML would not keep as it stands escaped.
std::string quoteYamlText(std::string_view text);
// The same appended to out.
void appendQuotedYaml(std::string& out, std::string_view text);
// Whether a key may be written without quotes.
bool isPlainYamlKey(std::string_view key);

}  // namespace tarvix::core
