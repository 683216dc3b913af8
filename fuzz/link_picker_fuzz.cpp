// Any bytes as a launch's arguments (split at NUL): the picker takes the
// first link of the app's schemes and nothing before it is one; what an
// install-config link yields is taken only as http(s), and the dialog text
// never carries the URL's markup.
#include "fuzz_check.hpp"
#include "shell/deep_link.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace link_picker_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::shell;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() <= 16; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(char(data[i]));
  }
  auto link = pickLinkArgument(args);
  if (!link) return 0;
  QString scheme = link->scheme().toLower();
  FUZZ_CHECK(scheme == QLatin1String("vorta") || scheme == QLatin1String("vortayuld"));
  // The first one: no argument before it is a link.
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto one = pickLinkArgument({args[i]})) {
      FUZZ_CHECK(*one == *link);
      break;
    }
  }
  if (auto url = installConfigParameter(*link)) {
    FUZZ_CHECK(link->host() == QLatin1String("install-config"));
    if (isSubscriptionUrl(*url)) {
      QString s = QUrl(*url).scheme().toLower();
      FUZZ_CHECK(s == QLatin1String("http") || s == QLatin1String("https"));
    }
    QString text = installConfirmationText(QStringLiteral("a"), *url, QStringLiteral("b"), QStringLiteral("#000"));
    // Exactly the two tags of our own.
    FUZZ_CHECK(text.count(QLatin1Char('<')) == 2 && text.count(QLatin1Char('>')) == 2);
  }
  return 0;
}

}  // namespace link_picker_fuzz
