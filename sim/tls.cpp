#include "tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pvesim {

namespace {

// Takes the oldest queued OpenSSL error, then clears the queue so a later report does not pick up
// stale entries. With an empty queue the text reads "unknown error".
std::string opensslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return what + ": " + buf;
}

// Turns an OpenSSL free function into a stateless unique_ptr deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A function-local static. It is empty at start, which means self-signed certificates.
std::string& caDir() {
  static std::string dir;
  return dir;
}

// issuer is the certificate itself for a self-signed one.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // With no configuration database, extension values must be complete inline. Issuer and subject
  // are set so that derived values such as a "hash" key identifier can be computed.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  // ext is freed on return whether or not adding it worked.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct Extension {
  int nid;
  const char* value;
};

// Two lowercase hex digits per random byte, so randomHex(8) gives 16 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

// A certificate for key with the subject O=pvesim, [OU=unit,] CN=commonName,
// signed by issuerKey as issuer (or by key itself, self-signed, when issuer
// is null).
std::expected<X509Ptr, std::string> makeCertificate(EVP_PKEY* key, const char* commonName, const std::string& unit,
                                                    X509* issuer, EVP_PKEY* issuerKey,
                                                    std::initializer_list<Extension> extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(opensslError("new certificate"));
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 64-bit serial positive, because DER integers with the high bit
  // set read as negative.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock is a little behind still accepts it, and for
  // two years after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pvesim"), -1, -1, 0);
  if (!unit.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unit.c_str()), -1,
                               -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // For a self-signed certificate the issuer name is the subject just built, and extensions see
  // cert as its own issuer.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const Extension& e : extensions) {
    if (!addExtension(cert.get(), signer, e.nid, e.value)) {
      return std::unexpected(opensslError("certificate extensions"));
    }
  }
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
    return std::unexpected(opensslError("sign certificate"));
  }
  return cert;
}

std::expected<X509Ptr, std::string> makeServerCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // A leaf that is not a CA and is usable only for TLS server authentication, for the loopback
  // names.
  return makeCertificate(key, "localhost", "", issuer, issuerKey,
                         {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                          {NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                          {NID_ext_key_usage, "serverAuth"}});
}

// The string copies the memory BIO's buffer before the BIO is freed.
std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Written under a temporary name and renamed, so a reader sees all or nothing;
// mode applies to a new file (keys are for the owner only).
bool writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close must run even after a short write, so it is called before ok is tested.
  ok = ::close(fd) == 0 && ok;
  // rename replaces any file already at path in one step.
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

struct Authority {
  X509Ptr cert;
  PkeyPtr key;
};

// Reads whichever files open, fails if either one is missing or unreadable, and then checks that
// the key matches the certificate's public key.
std::expected<Authority, std::string> loadAuthority(const std::filesystem::path& certPath,
                                                    const std::filesystem::path& keyPath) {
  Authority ca;
  if (FILE* f = std::fopen(certPath.c_str(), "r")) {
    ca.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (FILE* f = std::fopen(keyPath.c_str(), "r")) {
    ca.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!ca.cert || !ca.key) return std::unexpected(opensslError("read CA from " + certPath.parent_path().string()));
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    return std::unexpected(opensslError(keyPath.string() + " does not belong to " + certPath.string()));
  }
  return ca;
}

// The CA in dir, made (and written there) when dir holds none yet.
std::expected<Authority, std::string> authorityIn(const std::filesystem::path& dir) {
  std::filesystem::path certPath = dir / "ca.pem", keyPath = dir / "ca-key.pem";
  std::error_code ec;
  bool haveCert = std::filesystem::exists(certPath, ec), haveKey = std::filesystem::exists(keyPath, ec);
  if (haveCert || haveKey) {
    // Exactly one file present is an error rather than a reason to regenerate, so an existing key
    // or certificate is never overwritten.
    if (!haveCert || !haveKey) return std::unexpected(dir.string() + " holds only one of ca.pem and ca-key.pem");
    return loadAuthority(certPath, keyPath);
  }
  // ec is not checked; an unusable directory shows up as a failed write below.
  std::filesystem::create_directories(dir, ec);
  Authority ca;
  ca.key.reset(EVP_EC_gen("P-256"));
  if (!ca.key) return std::unexpected(opensslError("generate CA key"));
  // A unit of its own, as each cluster's CA has: two CAs never share a name.
  auto cert = makeCertificate(ca.key.get(), "pvesim CA", randomHex(8), nullptr, nullptr,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
  if (!cert) return std::unexpected(cert.error());
  ca.cert = std::move(*cert);
  // The key is written first and kept owner-only with 0600; the certificate is readable by all.
  if (!writeFile(keyPath, pemOf(ca.key.get()), 0600) || !writeFile(certPath, pemOf(ca.cert.get()), 0644)) {
    return std::unexpected("cannot write the CA to " + dir.string());
  }
  return ca;
}

}  // namespace

// Affects later MakeSelfSignedContext calls only; an empty string goes back to self-signed
// certificates.
void SetCertificateAuthorityDir(std::string dir) { caDir() = std::move(dir); }

std::expected<TlsContext, std::string> MakeSelfSignedContext() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(opensslError("generate key"));

  std::optional<Authority> ca;
  // A CA problem fails the whole call rather than falling back to a self-signed certificate.
  if (!caDir().empty()) {
    auto loaded = authorityIn(caDir());
    if (!loaded) return std::unexpected(loaded.error());
    ca = std::move(*loaded);
  }
  auto cert = ca ? makeServerCertificate(key.get(), ca->cert.get(), ca->key.get())
                 : makeServerCertificate(key.get(), nullptr, nullptr);
  if (!cert) return std::unexpected(cert.error());

  // Held in a shared_ptr with SSL_CTX_free so the context can outlive this function inside copies
  // of TlsContext.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(opensslError("new TLS context"));
  // Refuses protocol versions below TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Reads retry inside OpenSSL after non-application records instead of reporting a want-read to
  // the caller.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // The context takes its own references to the certificate and key, so both unique_ptrs may free
  // theirs on return.
  if (SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return std::unexpected(opensslError("load certificate"));

  TlsContext out;
  out.ctx = std::move(ctx);
  out.certificatePem = pemOf(cert->get());
  // Only with a CA are the server key and certificate written, as key.pem and cert.pem beside
  // ca.pem, and each call replaces them. A self-signed pair lives only in memory.
  if (ca) {
    std::filesystem::path dir = caDir();
    if (!writeFile(dir / "key.pem", pemOf(key.get()), 0600) || !writeFile(dir / "cert.pem", out.certificatePem, 0644)) {
      return std::unexpected("cannot write the server certificate to " + dir.string());
    }
  }
  return out;
}

}  // namespace pvesim
