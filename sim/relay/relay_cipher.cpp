// The relay's crypto engine on OpenSSL's EVP interface.
#include "sim/relay/relay_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Single DES lives in the legacy provider; the default one must then be loaded by hand.
OSSL_PROVIDER *g_legacy = nullptr, *g_default = nullptr;

// Runs at process exit. A provider that failed to load is null and skipped, and clearing the
// pointers makes a second call do nothing.
void unloadProviders()
{
    if (g_legacy)
        OSSL_PROVIDER_unload(g_legacy);
    if (g_default)
        OSSL_PROVIDER_unload(g_default);
    g_legacy = g_default = nullptr;
}

void loadProviders()
{
    static std::once_flag once;
    // Concurrent first callers wait here until both load attempts are finished.
    std::call_once(once, [] {
        g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        g_default = OSSL_PROVIDER_load(nullptr, "default");
        std::atexit(unloadProviders);
    });
}

// Null for an unknown cipher or a key length it does not take, which relay_cbc turns into -EINVAL.
// The length also picks the AES variant: 24 bytes give AES-192-CBC.
const char* cipherName(int cipher, size_t keyLen)
{
    switch (cipher) {
    case RELAY_DES:
        return keyLen == 8 ? "DES-CBC" : nullptr;
    case RELAY_3DES:
        return keyLen == 24 ? "DES-EDE3-CBC" : nullptr;
    case RELAY_AES:
        return keyLen == 16 ? "AES-128-CBC" : keyLen == 24 ? "AES-192-CBC" : keyLen == 32 ? "AES-256-CBC" : nullptr;
    default:
        return nullptr;
    }
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t get32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

} // namespace

size_t relay_cipher_block(int cipher)
{
    return cipher == RELAY_DES || cipher == RELAY_3DES ? 8 : cipher == RELAY_AES ? 16 : 0;
}

int relay_cbc(int cipher, bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
              const uint8_t* in, uint8_t* out, size_t len)
{
    const char* name = cipherName(cipher, keyLen);
    size_t block = relay_cipher_block(cipher);
    // The name is tested first: it is null for an unknown cipher, whose block size is 0, so the
    // remainder never has a zero divisor. The bound on ivLen keeps the copy inside fullIv.
    if (!name || !key || !in || !out || len == 0 || len % block != 0 || ivLen > block || (ivLen && !iv))
        return -EINVAL;
    loadProviders();
    uint8_t fullIv[16] = {0};
    if (ivLen)
        std::memcpy(fullIv, iv, ivLen);
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int rc = -EIO;
    // A separate buffer lets in and out be the same memory and leaves out untouched when OpenSSL
    // fails part way.
    std::vector<uint8_t> tmp(len + 32);
    int n1 = 0, n2 = 0;
    // With padding left on, encryption would add a block and decryption would check and strip the
    // last one; the output must be exactly len bytes.
    if (c && ctx && EVP_CipherInit_ex2(ctx, c, key, fullIv, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, tmp.data(), &n1, in, (int)len) == 1 &&
        EVP_CipherFinal_ex(ctx, tmp.data() + n1, &n2) == 1 && (size_t)(n1 + n2) == len) {
        std::memcpy(out, tmp.data(), len);
        rc = 0;
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return rc;
}

bool relay_esp_wrap(int cipher, const uint8_t* key, size_t keyLen, uint32_t spi, uint32_t seq, uint16_t srcPort,
                    uint16_t dstPort, const uint8_t* data, size_t len, std::vector<uint8_t>& out)
{
    size_t block = relay_cipher_block(cipher);
    // The packet carries an 8-byte IV, which is one DES or triple DES block, so AES is refused.
    // The length bound keeps 8 + len within UDP's 16-bit length field.
    if (!block || cipher == RELAY_AES || len > 0xFFFF - 8)
        return false;
    // Inner datagram, padding 1, 2, 3 ... up to the block, pad length, next header.
    std::vector<uint8_t> pt(8 + len);
    pt[0] = (uint8_t)(srcPort >> 8);
    pt[1] = (uint8_t)srcPort;
    pt[2] = (uint8_t)(dstPort >> 8);
    pt[3] = (uint8_t)dstPort;
    pt[4] = (uint8_t)((8 + len) >> 8);
    pt[5] = (uint8_t)(8 + len);
    pt[6] = pt[7] = 0; // no checksum: the cipher text is what is checked end to end
    if (len)
        std::memcpy(pt.data() + 8, data, len);
    // Five data bytes make pt 13 long; with two trailer bytes that is 15, so pad is 1. Six data
    // bytes give 16, and the outer remainder turns 8 into 0.
    size_t pad = (block - (pt.size() + 2) % block) % block;
    for (size_t i = 1; i <= pad; i++)
        pt.push_back((uint8_t)i);
    pt.push_back((uint8_t)pad);
    pt.push_back(17);
    out.assign(16 + pt.size(), 0);
    put32(&out[0], spi);
    put32(&out[4], seq);
    // A fresh IV for each packet, since equal plain text under one key and IV would give equal
    // cipher text.
    if (RAND_bytes(&out[8], 8) != 1)
        return false;
    return relay_cbc(cipher, true, key, keyLen, &out[8], 8, pt.data(), &out[16], pt.size()) == 0;
}

int relay_esp_unwrap(int cipher, const uint8_t* key, size_t keyLen, uint32_t spi, const uint8_t* esp, size_t len,
                     std::vector<uint8_t>& out, uint32_t* seq)
{
    size_t block = relay_cipher_block(cipher);
    // At least one whole block must follow the 16 header bytes, so pt is never empty and its last
    // two bytes can be read.
    if (!block || cipher == RELAY_AES || !esp || len < 16 + block || (len - 16) % block)
        return -EINVAL;
    if (get32(esp) != spi)
        return -EPERM;
    std::vector<uint8_t> pt(len - 16);
    if (relay_cbc(cipher, false, key, keyLen, esp + 8, 8, esp + 16, pt.data(), pt.size()) != 0)
        return -EINVAL;
    uint8_t next = pt.back();
    size_t pad = pt[pt.size() - 2];
    // Tested before the subtraction, which would wrap: in 16 bytes a pad of 14 leaves nothing, 15
    // is refused.
    if (pad + 2 > pt.size())
        return -EINVAL;
    size_t inner = pt.size() - 2 - pad;
    for (size_t i = 0; i < pad; i++)
        if (pt[inner + i] != (uint8_t)(i + 1))
            return -EINVAL;
    if (next == 17) {
        // The inner UDP length must equal what the trailer leaves: 13 for five data bytes.
        if (inner < 8 || (((size_t)pt[4] << 8) | pt[5]) != inner)
            return -EINVAL;
        out.assign(pt.begin() + 8, pt.begin() + (long)inner);
    } else if (next == 59) {
        out.assign(pt.begin(), pt.begin() + (long)inner);
    } else {
        return -EINVAL;
    }
    if (seq)
        *seq = get32(esp + 4);
    return 0;
}
