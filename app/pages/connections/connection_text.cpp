/*
 * Turns a tracker record into the texts its list item and detail view show, and filters record
 * lists by a query. The small builders put single phrases together, and itemSubtitle() and
 * detailRows() combine them, so a change to one builder shows in both places. The functions keep
 * no state; filtering hands views of a record's strings to ConnectionQuery, so the record has to
 * outlive that call.
 */
#include "pages/connections/connection_text.hpp"

#include "foundation/helpers.hpp"
#include "l10n/l10n.hpp"
#include "pages/connections/connection_query.hpp"

namespace tarvix::pages::connections {

namespace f = foundation;

namespace {
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    // The address comparison puts a separator after an empty first part too, where the text so far
    // is still empty.
    if (!out.empty() || &p != &parts.front()) out += separator;
    out += p;
  }
  return out;
}
}  // namespace

std::string targetText(const f::TrackerInfo& t) {
  const auto& m = t.metadata;
  std::string where;
  for (const std::string* part : {&m.host, &m.destinationIP}) {
    if (part->empty()) continue;
    if (!where.empty()) where += "/";
    where += *part;
  }
  return m.network + "://" + where + ":" + m.destinationPort;
}

std::string processLabel(const f::TrackerInfo& t) {
  const auto& m = t.metadata;
  // An empty process with uid 1000 still gives the label "(1000)", so callers test the label, not
  // the process, for emptiness.
  return m.uid != 0 ? m.process + "(" + std::to_string(m.uid) + ")" : m.process;
}

std::string trafficText(const f::TrackerInfo& t) {
  return f::toTrafficShow(double(t.upload)).text() + " ↑ " + f::toTrafficShow(double(t.download)).text() + " ↓";
}

std::string ruleText(const f::TrackerInfo& t) {
  return t.rulePayload.empty() ? t.rule : t.rule + "(" + t.rulePayload + ")";
}

std::string endpointText(const std::string& address, const std::string& port) {
  // A port without an address is dropped, which lets detailRows() hide the whole row.
  if (address.empty()) return {};
  return port.empty() ? address : address + ":" + port;
}

QString itemSubtitle(const f::TrackerInfo& t, const f::DateTime& now) {
  QString out = relativeTimeText(t.start, now) + QStringLiteral(" · ");
  // The label is copied because trimBlanks() returns a view into the temporary string, which is
  // gone after this statement.
  const std::string label(trimBlanks(processLabel(t)));
  if (!label.empty()) out += QString::fromStdString(label) + QStringLiteral(" · ");
  return out + QString::fromStdString(trafficText(t));
}

std::vector<DetailRow> detailRows(const f::TrackerInfo& t) {
  const auto& m = t.metadata;
  std::vector<DetailRow> rows;
  // Rows appear in the order of the calls below; a row with `shown` false is left out, so the view
  // gets no empty line for it.
  auto add = [&](std::string key, std::string value, bool shown = true) {
    if (shown) rows.push_back({std::move(key), std::move(value), {}});
  };
  add("creationTime", f::dateTimeText(t.start));
  const std::string process = processLabel(t);
  add("process", process, !process.empty());
  add("networkType", m.network);
  add("rule", ruleText(t));
  add("host", m.host, !m.host.empty());
  const std::string source = endpointText(m.sourceIP, m.sourcePort);
  add("source", source, !source.empty());
  const std::string destination = endpointText(m.destinationIP, m.destinationPort);
  add("destination", destination, !destination.empty());
  add("upload", f::toTrafficShow(double(t.upload)).text());
  add("download", f::toTrafficShow(double(t.download)).text());
  add("destinationGeoIP", joined(m.destinationGeoIP, " "), !m.destinationGeoIP.empty());
  add("destinationIPASN", m.destinationIPASN, !m.destinationIPASN.empty());
  // Tested outside `add`, since its value argument is evaluated before `shown` is looked at and an
  // empty optional must not be read.
  if (m.dnsMode) add("dnsMode", std::string(f::enumName(*m.dnsMode)));
  add("specialProxy", m.specialProxy, !m.specialProxy.empty());
  add("specialRules", m.specialRules, !m.specialRules.empty());
  add("remoteDestination", m.remoteDestination, !m.remoteDestination.empty());
  rows.push_back({"proxyChains", {}, t.chains});
  return rows;
}

bool matchesQuery(const f::TrackerInfo& t, std::string_view query) {
  const auto& m = t.metadata;
  // Prepares the query anew on each call; for a whole list filteredTrackerInfos() does that once.
  return ConnectionQuery(query).matches({m.network, m.host, m.destinationIP, m.process, &t.chains});
}

std::vector<f::TrackerInfo> filteredTrackerInfos(const f::TrackerInfosState& s) {
  const ConnectionQuery query(s.query);
  // An empty query keeps every record, so the list is copied without testing them.
  if (query.empty()) return s.trackerInfos;
  std::vector<f::TrackerInfo> out;
  for (const auto& t : s.trackerInfos) {
    const auto& m = t.metadata;
    if (query.matches({m.network, m.host, m.destinationIP, m.process, &t.chains})) out.push_back(t);
  }
  return out;
}

QStringList qStringList(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& s : list) out << QString::fromStdString(s);
  return out;
}

std::string withKeyword(const std::string& text, const std::string& word) {
  return text.empty() ? word : text + " " + word;
}

}  // namespace tarvix::pages::connections
