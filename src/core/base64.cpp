/*
 * Encodes bytes as padded Base64 through OpenSSL.
 */
#include "core/base64.h"

#include <openssl/evp.h>

namespace base64 {

std::string encode(std::string_view bytes) {
  // 4 bytes need 4 * (6 / 3) = 8 characters; the NUL OpenSSL adds lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace base64
