// The publisher's side of manifest signatures (tools only, never the client): making the
// P-256 key pair and signing. Signatures are r||s, as port::VerifyP256 reads them.
// No function throws; each returns false, with a line on stderr, when it fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/signature.h"

namespace pack {

// Makes a new P-256 key pair and writes secretPem (PKCS#8 PEM, unencrypted, mode 0600)
// and publicPem (SubjectPublicKeyInfo PEM, uncompressed point). Neither file may exist
// already: a secret key is never overwritten. On failure no file is left behind.
bool GenerateP256KeyPair(const char* secretPem, const char* publicPem);

// Signs the size bytes at message (ECDSA, SHA-256) with the P-256 key in secretPem and
// puts r||s into signature. Fails for a key that is not an EC P-256 private key.
bool SignP256(const char* secretPem, const void* message, size_t size, uint8_t signature[port::kP256SignatureSize]);

// Reads the uncompressed point (0x04||X||Y) out of publicPem, as compiled into the client.
bool ReadP256PublicKey(const char* publicPem, uint8_t publicKey[port::kP256PublicKeySize]);
// The same point, of the key pair whose secret half is secretPem (publish checks its own
// signature with it).
bool ReadP256PublicKeyOfSecret(const char* secretPem, uint8_t publicKey[port::kP256PublicKeySize]);

}  // namespace pack
