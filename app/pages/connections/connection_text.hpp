// The text forms of a connection in its list item and its detail view, and
// the filter both pages apply.
#pragma once

#include "widgets/relative_time.hpp"

#include "foundation/channel.hpp"
#include "foundation/state.hpp"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <string>
#include <vector>

namespace tarvix::pages::connections {

// network://host/address:port, the empty ones of host and address left out.
std::string targetText(const foundation::TrackerInfo& t);
// process(uid) when uid is not 0, else the process, blanks kept.
std::string processLabel(const foundation::TrackerInfo& t);
// 1.5KB ↑ 2KB ↓
std::string trafficText(const foundation::TrackerInfo& t);
// rule(payload), or the rule alone without a payload.
std::string ruleText(const foundation::TrackerInfo& t);
// address:port, the address alone without a port, empty without an address.
std::string endpointText(const std::string& address, const std::string& port);

// How long ago something happened ("2 hours ago", "Just now").
using widgets::relativeTimeText;

// The item's second line: age · process label · traffic, the label and its
// separator left out when the (trimmed) label is empty.
QString itemSubtitle(const foundation::TrackerInfo& t, const foundation::DateTime& now);

// One row of the detail view: its label's message key and the value;
// the chains row has its entries in `chips`.
struct DetailRow {
  std::string key;
  std::string value;
  std::vector<std::string> chips;
  bool operator==(const DetailRow&) const = default;
};
std::vector<DetailRow> detailRows(const foundation::TrackerInfo& t);

QStringList qStringList(const std::vector<std::string>& list);

// The records of the state that its query keeps, in their order.
std::vector<foundation::TrackerInfo> filteredTrackerInfos(const foundation::TrackerInfosState& s);
bool matchesQuery(const foundation::TrackerInfo& t, std::string_view query);

// The search text after a keyword tap: the word alone, or after the text
// and one blank.
std::string withKeyword(const std::string& text, const std::string& word);

}  // namespace tarvix::pages::connections
