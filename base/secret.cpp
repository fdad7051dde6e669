/*
 * Wipes memory through OpenSSL, whose cleanse call is not optimised away, and resizes secret
 * buffers without freeing unwiped bytes.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace base {

void secure_wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

void SecretBytes::resize(std::size_t n) {
    if (n <= bytes_.capacity()) {
        // wipe() covers only size() bytes, so the cut-off tail must be zeroed before the size
        // drops.
        if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
        bytes_.resize(n, 0);
        return;
    }
    std::vector<std::uint8_t> grown(n, 0);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    // Must come before the assignment, which frees the old buffer.
    wipe();
    bytes_ = std::move(grown);
}

}  // namespace base
