// A TLS server context with a self-signed certificate made at start
// (EC P-256, CN=localhost, subjectAltName DNS:localhost and IP:127.0.0.1).
#pragma once

#include <expected>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace pvesim {

struct TlsContext {
  std::shared_ptr<SSL_CTX> ctx;
  std::string certificatePem;  // so clients can trust it explicitly
};

std::expected<TlsContext, std::string> MakeSelfSignedContext();

}  // namespace pvesim
