/*
 * Pairs a query's context with a new id, replacing null so that Deadline, Done and Err can
 * dereference it unchecked.
 */
#include "net/conn/dns_context.hpp"

namespace krav::net {

DNSContext::DNSContext(ContextPtr ctx)
    : ctx_(ctx ? std::move(ctx) : krav::Context::Background()), id_(utils::NewUUIDV4()) {}

DNSContextPtr NewDNSContext(ContextPtr ctx) { return std::make_shared<DNSContext>(std::move(ctx)); }

}  // namespace krav::net
