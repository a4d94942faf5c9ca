// The relay's crypto engine: block ciphers in CBC mode without padding (OpenSSL; single
// DES comes from its legacy provider) and ESP (RFC 4303) carried in UDP, encryption only.
#ifndef VEXA_SIM_RELAY_CIPHER_H
#define VEXA_SIM_RELAY_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum RelayCipher { RELAY_DES = 1, RELAY_3DES = 2, RELAY_AES = 3 };

// Block size of a cipher (8 or 16), 0 for an unknown one.
size_t relay_cipher_block(int cipher);

// CBC over len bytes (a multiple of the block size), in and out may be the same buffer.
// The IV is ivLen bytes; a shorter IV than the block is followed by zero bytes. Key lengths:
// DES 8, triple DES 24, AES 16, 24 or 32. 0, or -EINVAL for a bad length or cipher, -EIO
// when the library refuses.
int relay_cbc(int cipher, bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
              const uint8_t* in, uint8_t* out, size_t len);

// ESP payload of a UDP datagram: SPI, sequence, an 8-byte IV, then the encrypted inner
// datagram (UDP header with the ports given, then data), padding, pad length and next
// header 17. False when the cipher fails.
bool relay_esp_wrap(int cipher, const uint8_t* key, size_t keyLen, uint32_t spi, uint32_t seq, uint16_t srcPort,
                    uint16_t dstPort, const uint8_t* data, size_t len, std::vector<uint8_t>& out);

// The inverse: checks the SPI, the lengths, the padding and the next header (17: the inner
// UDP header is dropped; 59: the data stand alone) and gives the inner data. 0, or -EINVAL
// for anything malformed, -EPERM for another SPI.
int relay_esp_unwrap(int cipher, const uint8_t* key, size_t keyLen, uint32_t spi, const uint8_t* esp, size_t len,
                     std::vector<uint8_t>& out, uint32_t* seq);

#endif
