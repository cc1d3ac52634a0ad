/*
 * Builds a throwaway two-level certificate chain in memory and writes it out as PEM. The
 * constructor makes a P-256 key and a self-signed CA, then a second key and a leaf signed with the
 * CA's key, so the CA must exist first. OpenSSL objects are held by owning pointers and freed when
 * the constructor ends; only the files and their paths remain. The CA's private key is never
 * written, so no further leaf can be signed later.
 */
#include "tests/support/TestCA.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zentrova {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestCA: ") + what);
}

KeyPtr NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

// The context lets OpenSSL derive values from the certificates: "hash" reads the subject's public
// key and "keyid" the issuer's key identifier, so both must already be set.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends.
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// A null issuer makes a self-signed CA, and san is then ignored; otherwise issuer_key must be the
// issuer's private key.
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san) {
  CertPtr c(X509_new());
  Check(c != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Keeps the top bit clear, so the DER integer needs no extra zero byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starting an hour back tolerates a verifier whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (!issuer) {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    AddExt(c.get(), iss, NID_subject_alt_name, san.c_str());
    AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
    AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field above; success returns the
  // signature's length, hence > 0.
  Check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return c;
}

// Null arguments are skipped, and certificates keep their argument order.
void WritePem(const std::string& path, X509* first, X509* second, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open PEM file");
  bool ok = true;
  if (first) ok = ok && PEM_write_X509(f, first) == 1;
  if (second) ok = ok && PEM_write_X509(f, second) == 1;
  if (key) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, which may throw.
  std::fclose(f);
  Check(ok, "write PEM");
}

}  // namespace

TestCA::TestCA(const std::filesystem::path& dir, const std::string& common_name, const std::string& san) {
  std::filesystem::create_directories(dir);
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_key.get(), common_name, nullptr, nullptr, "");
  KeyPtr leaf_key = NewKey();
  CertPtr leaf = NewCert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), san);
  ca_file_ = (dir / "ca.pem").string();
  cert_file_ = (dir / "server.pem").string();
  key_file_ = (dir / "server.key").string();
  WritePem(ca_file_, ca.get(), nullptr, nullptr);
  WritePem(cert_file_, leaf.get(), ca.get(), nullptr);
  WritePem(key_file_, nullptr, nullptr, leaf_key.get());
}

}  // namespace zentrova
