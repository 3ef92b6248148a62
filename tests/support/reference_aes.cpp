/*
 * Computes AES-128 through OpenSSL's EVP interface, with one helper behind the single-block ECB
 * functions and the CBC one. A failed call throws, so a test never compares against partial
 * output.
 */
#include "support/reference_aes.h"

#include <algorithm>
#include <openssl/evp.h>
#include <stdexcept>

namespace {

bytes run_cipher(const EVP_CIPHER *cipher, bool encrypt, const uint8_t *key, const uint8_t *iv,
                 const uint8_t *in, size_t count) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    // One block more than the input, the room EVP_CipherUpdate may need.
    bytes out(count + 16);
    int written = 0;
    int final_written = 0;
    // The chain stops at the first failure, so a null context is never used. With padding off, 16
    // bytes give 16, and a length such as 20 fails in the final call.
    const bool ok = context != nullptr &&
                    EVP_CipherInit_ex(context, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                    EVP_CipherUpdate(context, out.data(), &written, in, static_cast<int>(count)) == 1 &&
                    EVP_CipherFinal_ex(context, out.data() + written, &final_written) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok || static_cast<size_t>(written + final_written) != count)
        throw std::runtime_error("OpenSSL failed");
    out.resize(count);
    return out;
}

} // namespace

void reference_encrypt_block(const uint8_t *key, const uint8_t *in, uint8_t *out) {
    const bytes result = run_cipher(EVP_aes_128_ecb(), true, key, nullptr, in, 16);
    std::copy(result.begin(), result.end(), out);
}

void reference_decrypt_block(const uint8_t *key, const uint8_t *in, uint8_t *out) {
    const bytes result = run_cipher(EVP_aes_128_ecb(), false, key, nullptr, in, 16);
    std::copy(result.begin(), result.end(), out);
}

bytes reference_cbc_encrypt(const uint8_t *key, const uint8_t *iv, const bytes &data) {
    return run_cipher(EVP_aes_128_cbc(), true, key, iv, data.data(), data.size());
}
