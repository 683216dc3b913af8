// Any text as the connections pages' query and as a record's fields (split
// at NUL bytes): the matcher agrees with a plain reference (lower-case
// copies searched with find), an empty query keeps every record, and a
// record always matches a query made of one of its own fields.
#include "fuzz_check.hpp"
#include "pages/connections/connection_query.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace connections_query_fuzz {

namespace pc = tarvix::pages::connections;

namespace {
bool reference(const std::vector<std::string>& f, const std::vector<std::string>& chains, const std::string& q) {
  const std::string raw = pc::lowerAscii(q);
  const std::string trimmed(pc::trimBlanks(raw));
  if (raw.empty()) return true;
  std::string joined;
  for (const auto& c : chains) joined += c;
  auto has = [](const std::string& text, const std::string& needle) {
    return pc::lowerAscii(text).find(needle) != std::string::npos;
  };
  return has(f[0], trimmed) || has(f[1], trimmed) || has(f[2], raw) || has(f[3], trimmed) || has(joined, trimmed);
}
}  // namespace

int TestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) parts.emplace_back();
    else parts.back() += char(data[i]);
  }
  while (parts.size() < 5) parts.emplace_back();
  const std::string& query = parts[0];
  std::vector<std::string> fields(parts.begin() + 1, parts.begin() + 5);
  std::vector<std::string> chains(parts.begin() + 5, parts.end());
  const pc::QueryFields record{fields[0], fields[1], fields[2], fields[3], &chains};

  FUZZ_CHECK(pc::ConnectionQuery(query).matches(record) == reference(fields, chains, query));
  FUZZ_CHECK(pc::ConnectionQuery("").matches(record));
  // The host as the query finds the record (the host is matched trimmed,
  // so its own trimmed text is inside it).
  FUZZ_CHECK(pc::ConnectionQuery(std::string(pc::trimBlanks(fields[1]))).matches(record));
  return 0;
}

}  // namespace connections_query_fuzz
