// The sniffer section turned into the settings of the sniffing dispatcher:
// which protocol sniffers run on which ports, whether each may replace the
// destination, and the names and addresses always or never sniffed.
#pragma once

#include "common/result.hpp"
#include "component/sniffer/config.hpp"
#include "config/dns.hpp"
#include "config/raw_config.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace krav::config {

// The dispatcher's own records: the parse fills what it is built from.
using SnifferType = component::sniffer::Type;
using component::sniffer::kSnifferTypes;
using SnifferConfig = component::sniffer::SnifferConfig;
using SnifferSettings = component::sniffer::Config;

// Built whether or not sniffing is on, so a broken list fails either way.
// settings are the document's (the GeoIP entries of the address lists).
Result<SnifferSettings> parseSniffer(const RawSniffer& snifferRaw, const RuleProviders& ruleProviders,
                                     const rules::RuleSettings& settings = {});

}  // namespace krav::config
