// The YAML reader and writer of documents, over yaml-cpp's event parser.
//
// Plain scalars resolve by the YAML 1.2 core schema with the integer forms
// of configuration documents:
//   null     "", "~", null, Null, NULL
//   boolean  true, True, TRUE, false, False, FALSE (not yes/no/on/off)
//   integer  optional sign; 0x hexadecimal, 0o or a leading 0 octal, 0b
//            binary, else decimal; underscores between digits. Beyond the
//            signed 64-bit range an integer is unsigned; beyond 64 bits a
//            decimal one is a real, any other a text.
//   real     [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, the .inf
//            and .nan forms; out of range it stays a text
//   else     text
// Quoted and block scalars are texts; the standard tags !!str, !!int,
// !!float, !!bool, !!null and !!binary are honoured. Anchors and aliases are
// resolved (aliases copy their anchor's value, with a budget against
// exponential expansion), and merge keys ("<<") add the keys of a mapping or
// a list of mappings that the mapping does not set itself. A repeated key
// keeps its first position and takes the last value. JSON text reads as
// YAML.
#pragma once

#include "common/result.hpp"
#include "common/structure/value.hpp"

#include <string>
#include <string_view>

namespace krav::structure {

// The first document of a text; no document gives null. Errors read
// "yaml: line N: message".
Result<Value> ReadYAML(std::string_view text);

// What a plain scalar resolves to.
Value ResolvePlainScalar(std::string_view text);

// Block-style YAML of a value; texts that would read back as another kind
// are quoted. Ends with a line break.
std::string WriteYAML(const Value& v);

}  // namespace krav::structure
