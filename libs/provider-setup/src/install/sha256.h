// Running SHA-256 over OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace provider_setup::install {

class Sha256 {
 public:
  // EVP_DigestFinal_ex in hex() ends the run begun here, so call update() as often as needed and
  // then hex() once.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // A copy would hold the same ctx_, and both destructors would free it.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      // High four bits first: byte 0x3f becomes "3f", so SHA-256's 32 bytes give 64 characters.
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace provider_setup::install
