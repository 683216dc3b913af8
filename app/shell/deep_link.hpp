// Links of the app's URL protocols: "vorta://install-config?url=<subscription>"
// hands the app a subscription to add after the user confirms. On Linux
// the link stream is the process's own launch argument (delivered once
// listening starts) and the arguments a second launch hands over.
#pragma once

#include "foundation/logging.hpp"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::shell {

// The first argument that parses as a URL of the schemes "vorta" or
// "vortayuld" (any case); later arguments are not looked at.
std::optional<QUrl> pickLinkArgument(const std::vector<std::string>& args);

// The "url" parameter of an install-config link, percent-decoded; none for
// another host or without the parameter.
std::optional<QString> installConfigParameter(const QUrl& link);

// Only http and https subscriptions with a host are taken: anything else
// is ignored like another unusable link, and logged without its text.
bool isSubscriptionUrl(const QString& url);

// The confirmation's content as rich text: the message, the URL (escaped,
// so a link cannot bring markup of its own) between blanks in the primary
// colour and underlined, then the closing words.
QString installConfirmationText(const QString& lead, const QString& url, const QString& tail,
                                const QString& primaryColor);

class AppLinksService {
 public:
  using Callback = std::function<void(const QString& subscriptionUrl)>;

  explicit AppLinksService(foundation::AppLogger& logger = foundation::AppLogger::instance()) : logger_(logger) {}

  // The link the process was started with; delivered to the first
  // listener, once.
  void setInitialLink(std::optional<QUrl> link) { initial_ = std::move(link); }
  // Replaces the callback and subscribes; a pending launch link arrives now.
  void listenLinks(Callback callback);
  void cancelLinkSubscription() { subscribed_ = false; }
  bool listening() const { return subscribed_; }
  // A link of the stream (the launch argument or a hand-off).
  void deliver(const QUrl& link);
  // Install-config links with a usable "url" reach the callback; anything
  // else, and everything while nothing listens, is dropped.
  void handleDeepLink(const QUrl& link);

 private:
  foundation::AppLogger& logger_;
  std::optional<QUrl> initial_;
  Callback callback_;
  bool subscribed_ = false;
};

}  // namespace tarvix::shell
