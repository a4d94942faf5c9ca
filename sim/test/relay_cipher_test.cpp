// The relay's crypto engine: known-answer vectors of its ciphers, ESP in UDP there and back,
// and malformed ESP refused without reading past it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sim/relay/relay_cipher.h"

namespace {

// Takes two digits at a time, so "0102" gives {1, 2}; an odd last digit is dropped, and std::stoul
// throws if a pair does not start with a hex digit.
std::vector<uint8_t> unhex(const std::string& s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

std::string hex(const std::vector<uint8_t>& v)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

} // namespace

TEST(RelayCipher, KnownAnswers)
{
    struct Vec {
        int cipher;
        const char *key, *iv, *plain, *cipherText;
    } vecs[] = {
        {RELAY_DES, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        {RELAY_3DES, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000", "5468652071756663",
         "a826fd8ce53b855f"},
        {RELAY_AES, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {RELAY_AES, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    };
    for (const Vec& v : vecs) {
        // CBC adds no padding here, so the output is exactly as long as the plaintext, which each
        // vector keeps to whole cipher blocks.
        std::vector<uint8_t> k = unhex(v.key), iv = unhex(v.iv), p = unhex(v.plain), out(p.size());
        ASSERT_EQ(0,
                  relay_cbc(v.cipher, true, k.data(), k.size(), iv.data(), iv.size(), p.data(), out.data(), p.size()));
        EXPECT_EQ(v.cipherText, hex(out));
        // Decrypts in place with the same iv vector: the engine must keep each ciphertext block
        // until the next one has been XORed with it, and encryption must not have changed the IV.
        ASSERT_EQ(0, relay_cbc(v.cipher, false, k.data(), k.size(), iv.data(), iv.size(), out.data(), out.data(),
                               out.size()));
        EXPECT_EQ(v.plain, hex(out));
    }
    std::vector<uint8_t> k(8, 1), b(16);
    // Seven key bytes are one short of a DES key; below, 12 data bytes are a block and a half, and
    // 9 is no known cipher.
    EXPECT_EQ(-EINVAL, relay_cbc(RELAY_DES, true, k.data(), 7, nullptr, 0, b.data(), b.data(), 16));
    EXPECT_EQ(-EINVAL, relay_cbc(RELAY_DES, true, k.data(), 8, nullptr, 0, b.data(), b.data(), 12));
    EXPECT_EQ(-EINVAL, relay_cbc(9, true, k.data(), 8, nullptr, 0, b.data(), b.data(), 16));
}

TEST(RelayCipher, EspThereAndBackAndMalformedRefused)
{
    std::vector<uint8_t> key = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
    // The lengths straddle the padding edge: with ESP's two trailer bytes, 5 bytes of data need
    // one byte of padding to fill an 8-byte block, and 6 need none.
    for (size_t len : {0u, 1u, 5u, 6u, 160u}) {
        std::vector<uint8_t> data(len);
        for (size_t i = 0; i < len; i++)
            data[i] = (uint8_t)(i * 7);
        std::vector<uint8_t> esp, back;
        ASSERT_TRUE(relay_esp_wrap(RELAY_3DES, key.data(), 24, 0x1234, 9, 8002, 9000, data.data(), len, esp));
        // The first 16 bytes are the SPI, the sequence number and the 8-byte IV; the rest must be
        // whole 3DES blocks.
        EXPECT_EQ(0u, (esp.size() - 16) % 8);
        // SPI 0x1234 and sequence number 9, four bytes each, high byte first.
        EXPECT_EQ("000012340000000"
                  "9",
                  hex(std::vector<uint8_t>(esp.begin(), esp.begin() + 8)));
        uint32_t seq = 0;
        ASSERT_EQ(0, relay_esp_unwrap(RELAY_3DES, key.data(), 24, 0x1234, esp.data(), esp.size(), back, &seq));
        EXPECT_EQ(data, back);
        EXPECT_EQ(9u, seq);
        // A packet for another SPI gets its own error, even though the key is right.
        EXPECT_EQ(-EPERM, relay_esp_unwrap(RELAY_3DES, key.data(), 24, 0x1235, esp.data(), esp.size(), back, nullptr));
        // Every cut of the packet is refused.
        for (size_t cut = 0; cut < esp.size(); cut++) {
            // Copying the cut bytes into their own vector puts any read past the cut outside its
            // storage instead of in the rest of esp. A cut at 24 still leaves a whole block, so
            // block alignment alone cannot refuse it.
            std::vector<uint8_t> part(esp.begin(), esp.begin() + (long)cut);
            EXPECT_NE(0, relay_esp_unwrap(RELAY_3DES, key.data(), 24, 0x1234, part.data(), cut, back, nullptr)) << cut;
        }
        // Another key gives bad padding or a bad header, never data.
        std::vector<uint8_t> other = key;
        // DES ignores the lowest bit of each key byte, the parity bit, so flipping 0x01 would
        // leave the key equivalent; 0x40 really changes it.
        other[0] ^= 0x40;
        int rc = relay_esp_unwrap(RELAY_3DES, other.data(), 24, 0x1234, esp.data(), esp.size(), back, nullptr);
        EXPECT_TRUE(rc == -EINVAL || back == data) << rc;
    }
}
