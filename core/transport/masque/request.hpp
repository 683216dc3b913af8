// The CONNECT-IP request: the `uri` template (no variables: IP flow
// forwarding is not offered), the authority and the header fields each
// transport sends.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::masque {

using Field = std::pair<std::string, std::string>;

// The variable names of an RFC 6570 template, in order; an error for a
// template that is not one (unbalanced braces, a bad name).
Result<std::vector<std::string>> TemplateVariables(std::string_view uriTemplate);

// The template checked (any variable: "connect-ip: IP flow forwarding not
// supported") and parsed as a URL.
Result<url::URL> ParseTunnelURI(std::string_view uriTemplate);

// host:443 when the URL names a host without a port, else the host part as
// written.
std::string AuthorityFromURL(const url::URL& u);

// Over HTTP/3: extended CONNECT with :protocol "cf-connect-ip", :scheme and
// :path from the URL, :authority as written, Capsule-Protocol ?1; no
// user-agent.
std::vector<Field> H3RequestFields(const url::URL& u);
// Over HTTP/2: plain CONNECT (no :scheme, no :path), the service's fields
// and accept-encoding gzip; no user-agent.
std::vector<Field> H2RequestFields(const url::URL& u);

}  // namespace krav::transport::masque
