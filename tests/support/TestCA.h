#pragma once
// A certificate authority made at test time: a CA certificate and a server (leaf) certificate
// it signed for "localhost", 127.0.0.1 and ::1, written as PEM files into a folder. Clients
// under test trust ca_file(); servers present cert_file() (leaf then CA) with key_file().
// Throws std::runtime_error when OpenSSL fails.

#include <filesystem>
#include <string>

namespace zentrova {

class TestCA {
 public:
  // common_name names the CA; a second TestCA with the same name is still another CA.
  // san: the leaf's subjectAltName (OpenSSL's text form).
  explicit TestCA(const std::filesystem::path& dir, const std::string& common_name = "Zentrova Test CA",
                  const std::string& san = "DNS:localhost,IP:127.0.0.1,IP:::1");

  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string ca_file_, cert_file_, key_file_;
};

}  // namespace zentrova
