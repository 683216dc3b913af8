// The search of the connections and requests pages: which records a query
// keeps. Plain text in, plain text out: the fuzz build links it alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvix::pages::connections {

// The fields of one record that the search reads.
struct QueryFields {
  std::string_view network;
  std::string_view host;
  std::string_view destinationIP;
  std::string_view process;
  const std::vector<std::string>* chains = nullptr;
};

// A query prepared once for many records: lower-cased, and lower-cased and
// trimmed (the destination address is matched without the trim, so a
// blank typed on purpose still counts there).
class ConnectionQuery {
 public:
  explicit ConnectionQuery(std::string_view query);
  bool empty() const { return raw_.empty(); }
  bool matches(const QueryFields& fields) const;

 private:
  std::string raw_;      // lower-cased
  std::string trimmed_;  // lower-cased and trimmed
};

// ASCII letters lower-cased; every other byte as it is.
std::string lowerAscii(std::string_view text);
// Without blanks (space, tab, line ends, vertical tab, form feed) at either end.
std::string_view trimBlanks(std::string_view text);

}  // namespace tarvix::pages::connections
