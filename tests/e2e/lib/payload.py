"""File contents for transfer tests."""

import hashlib


def pattern(size, seed=0):
    """Bytes that differ at every position (so a shifted or short copy is seen)."""
    out = bytearray()
    block = seed.to_bytes(4, "big")
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])
