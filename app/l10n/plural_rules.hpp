// Plural categories of the counts the app's relative-time messages take,
// by the Unicode CLDR rules of the app's languages (checked against ICU in
// the tests). Plain C++.
#pragma once

#include <string_view>

namespace tarvix::l10n {

enum class PluralCategory { one, few, many, other };

// `language` is a locale or table name ("ru", "zh_CN", "en_US"). Russian
// has one, few, many and other (fractions); Japanese and Chinese have only
// other; English, and every other language, has one for exactly 1 alone.
// A count with a whole value counts as that whole number.
PluralCategory pluralCategory(std::string_view language, double count);

}  // namespace tarvix::l10n
