// A TLS server context with a certificate made at start (EC P-256, CN=localhost,
// subjectAltName DNS:localhost, IP:127.0.0.1 and IP:::1): self-signed, or
// signed by a CA of the simulator's own, as a node's certificate is signed by
// its cluster's CA (/etc/pve/pve-root-ca.pem).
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

// From now on MakeSelfSignedContext signs with the CA kept in dir: ca.pem and
// ca-key.pem, made at the first start and used again by later ones. The
// server's certificate and key are written beside them as cert.pem and
// key.pem. An empty dir goes back to self-signed certificates.
void SetCertificateAuthorityDir(std::string dir);

std::expected<TlsContext, std::string> MakeSelfSignedContext();

}  // namespace pvesim
