// Any bytes as a cached user info, app configuration or login answer: the
// readers never crash, a token found is never empty, and one accepted
// comes from an answer that succeeded.
#include "fuzz_check.hpp"
#include "panel/user_info.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace panel_user_info_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !v.is_object()) return 0;
  const boost::json::object& o = v.as_object();
  (void)userPlanFromJson(o);
  (void)appConfigFromJson(o);
  (void)answerMessage(o);
  auto token = loginAnswerToken(o);
  if (token) FUZZ_CHECK(!token->empty());
  if (acceptedLoginToken(o)) FUZZ_CHECK(answerSucceeded(o) && token);
  return 0;
}

}  // namespace panel_user_info_fuzz
