// The platform's own SHA-256 of a whole message, as the reference Sha256X86 is held
// against: libcrypto on POSIX (what port::Sha256 is there), CNG called directly on Windows
// (where port::Sha256 is Sha256X86 itself on CPUs with the SHA extensions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/signature.h"

// False when the platform failed.
bool ReferenceSha256(const uint8_t* data, size_t size, port::Sha256Digest& out);
