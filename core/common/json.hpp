// JSON text as the bridge and the REST controller write it: compact, with
// <, > and & escaped as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, and object members in the order they were
// inserted. Records are built member by member in field order; name-to-value
// tables go through SortedObject so their keys come out sorted.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"

#include <boost/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace krav::json {

// The compact text of a value.
std::string Write(const boost::json::value& v);
// Appends the compact text of a value to out.
void WriteTo(std::string& out, const boost::json::value& v);
// Appends a JSON string literal (with quotes) to out.
void WriteString(std::string& out, std::string_view s);

// Sorts the members of a map-like object by key (byte order).
void SortKeys(boost::json::object& obj);

// Parses JSON text; errors carry the parser's message.
Result<boost::json::value> Parse(std::string_view text);

}  // namespace krav::json
