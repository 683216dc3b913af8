// The readers of discovery's texts: the source list, a candidate list, a
// DNS-over-HTTPS JSON answer. Qt-free (the fuzz tree takes them as they are).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::panel {

// "dns://" in any letter case.
bool isDohSource(std::string_view entry);
// The entry without its "dns://", trimmed.
std::string dohQueryName(std::string_view entry);
// The names of the source list's DNS entries (empty names dropped), in order.
std::vector<std::string> dohNames(const std::vector<std::string>& sources);

// The source list: a JSON array of texts; empty when the text is not one
// (other elements are skipped).
std::vector<std::string> parseSourceList(std::string_view json);

// A decrypted candidate list: a JSON array, every element in its text form
// (a text as it is, anything else serialised); none when not an array.
std::optional<std::vector<std::string>> parseCandidateList(std::string_view json);

// One resolver's answer (status, body): the TXT value of the "Answer"
// records of type 16 (number or the text "16") with every quote and blank
// removed, joined without separator; none when the status is not 200, the
// body is not a JSON object (a JSON text is decoded once more), "Answer" is
// not a list, or nothing is left.
std::optional<std::string> readDohTxt(int status, std::string_view body);

}  // namespace tarvix::panel
