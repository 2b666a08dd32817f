#!/usr/bin/env python3
"""Turns the publisher's public.pem into the C++ header the client is built with.

  pem_to_c.py [-o OUT] public.pem NAME   NAME: pointer to the 65-byte point 0x04||X||Y
                                         of a P-256 key (the array is NAMEPoint)
  pem_to_c.py [-o OUT] --none NAME       NAME: a null pointer (a client without a key)
  pem_to_c.py [-o OUT] --raw FILE NAME   any file's bytes (test data)
  pem_to_c.py --fingerprint public.pem   checks the key as above and prints its SHA-256
                                         fingerprint: of the DER SubjectPublicKeyInfo, as
                                         openssl pkey -pubin -outform DER | sha256sum

Writes the header to OUT, or to stdout. A key that is not an uncompressed P-256 point on the curve is
refused (exit status 1), so a broken key fails the build instead of every update.
Standard library only.
"""
import base64
import hashlib
import sys

# DER of the AlgorithmIdentifier { id-ecPublicKey, prime256v1 }.
P256_ALGORITHM = bytes.fromhex("301306072a8648ce3d020106082a8648ce3d030107")
# The curve (FIPS 186-4 D.1.2.3), for the on-curve check.
P = 2**256 - 2**224 + 2**192 + 2**96 - 1
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B


def der_item(data, pos):
    """The (tag, content, end) of the DER item at pos."""
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise ValueError("truncated DER")
    return tag, data[pos:pos + length], pos + length


def pem_der(pem_text):
    if "PRIVATE KEY-----" in pem_text:
        raise ValueError("a secret (private) key: give the public.pem of the key pair, and keep secret.pem offline")
    body = pem_text.split("-----BEGIN PUBLIC KEY-----", 1)
    if len(body) != 2 or "-----END PUBLIC KEY-----" not in body[1]:
        raise ValueError("not a PEM public key (SubjectPublicKeyInfo)")
    return base64.b64decode("".join(body[1].split("-----END PUBLIC KEY-----", 1)[0].split()))


def p256_point(pem_text):
    der = pem_der(pem_text)
    tag, spki, end = der_item(der, 0)
    if tag != 0x30 or end != len(der):
        raise ValueError("not a SubjectPublicKeyInfo")
    tag, _, algorithm_end = der_item(spki, 0)
    if spki[:algorithm_end] != P256_ALGORITHM:
        raise ValueError("not an EC key on P-256 (prime256v1)")
    tag, bits, end = der_item(spki, algorithm_end)
    if tag != 0x03 or end != len(spki) or bits[:1] != b"\x00":
        raise ValueError("bad public key BIT STRING")
    point = bits[1:]
    if len(point) != 65 or point[0] != 0x04:
        raise ValueError("the point is not in the uncompressed form (0x04||X||Y)")
    x, y = int.from_bytes(point[1:33], "big"), int.from_bytes(point[33:], "big")
    if x >= P or y >= P or (y * y - (x * x * x - 3 * x + B)) % P != 0:
        raise ValueError("the point is not on the curve")
    return point


def array(name, data):
    rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 12]) for i in range(0, len(data), 12)]
    body = ",\n    ".join(rows)
    return f"inline constexpr uint8_t {name}[{max(len(data), 1)}] = {{\n    {body}}};\n"


def header(source, text):
    return (f"// Generated from {source} by pem_to_c.py; do not edit.\n"
            "#pragma once\n\n#include <cstdint>\n\n" + text)


def main(argv):
    out = None
    if len(argv) >= 3 and argv[1] == "-o":
        out, argv = argv[2], argv[:1] + argv[3:]
    try:
        if len(argv) == 4 and argv[1] == "--raw":
            with open(argv[2], "rb") as f:
                data = f.read()
            text = header(argv[2].rsplit("/", 1)[-1],
                          array(argv[3], data) + f"inline constexpr unsigned {argv[3]}Size = {len(data)};\n")
        elif len(argv) == 3 and argv[1] == "--fingerprint":
            with open(argv[2], encoding="ascii") as f:
                pem_text = f.read()
            p256_point(pem_text)
            text = hashlib.sha256(pem_der(pem_text)).hexdigest() + "\n"
        elif len(argv) == 3 and argv[1] == "--none":
            text = header("no key", f"inline constexpr const uint8_t* {argv[2]} = nullptr;\n")
        elif len(argv) == 3:
            with open(argv[1], encoding="ascii") as f:
                point = p256_point(f.read())
            name = argv[2]
            text = header(argv[1].rsplit("/", 1)[-1],
                          array(name + "Point", point) +
                          f"inline constexpr const uint8_t* {name} = {name}Point;\n")
        else:
            sys.stderr.write(__doc__)
            return 2
    except (OSError, ValueError, UnicodeDecodeError) as error:
        sys.stderr.write(f"pem_to_c.py: {error}\n")
        return 1
    if out is None:
        sys.stdout.write(text)
    else:
        with open(out, "w", encoding="ascii") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
