#!/usr/bin/env python3
"""Prints the rows of the share-key table in shares_test.cpp: share keys computed with Python's hashlib and
hmac alone, independent of the client's code: password (hex UTF-8),
iterations, access key (hex), share index key (hex).

The share salt is SHA-256 of the fixed text below; PBKDF2-HMAC-SHA512 over it
gives the 32-byte share secret, and HKDF-SHA512 (RFC 5869, no salt) of the
secret with the labels "authToken" and "indexKey" gives the two keys.
"""
import hashlib
import hmac

SALT = hashlib.sha256(b"vantorelm share password salt").digest()


def hkdf_sha512(ikm, info, length):
    prk = hmac.new(b"\x00" * 64, ikm, hashlib.sha512).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha512).digest()
        out += block
        counter += 1
    return out[:length]


CASES = [
    ("correct horse battery staple", 1_000_000),
    ("Grüße aus Wien ✓", 1_000_001),
]

if True:
    for password, iterations in CASES:
        pw = password.encode("utf-8")
        secret = hashlib.pbkdf2_hmac("sha512", pw, SALT, iterations, 32)
        access = hkdf_sha512(secret, b"authToken", 32)
        index = hkdf_sha512(secret, b"indexKey", 32)
        print(f"{{\"{pw.hex()}\", {iterations}, \"{access.hex()}\", \"{index.hex()}\"}},")
