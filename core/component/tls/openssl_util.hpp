// Small helpers over the TLS library for the .cpp files of the TLS and
// certificate code. Not for wider inclusion.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>

#include <memory>
#include <string>

namespace krav::component::tls {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The readable bytes of a memory BIO.
inline std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The text of the library's newest queued error (the queue is cleared).
inline std::string LastSslError() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  } else {
    text = "unknown error";
  }
  ERR_clear_error();
  return text;
}

}  // namespace krav::component::tls
