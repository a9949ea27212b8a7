/*
 * Fills the block with OpenSSL random bytes on construction, throwing rather than leaving it
 * zeroed when generation fails.
 */
#include "payload.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace torvak::server {

RandomBlock::RandomBlock() : bytes_(kSize) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes_.data()), static_cast<int>(bytes_.size())) != 1) {
    throw std::runtime_error("cannot generate random payload");
  }
}

}  // namespace torvak::server
