#!/usr/bin/env python3
"""Writes carp_hash.txt: CARP hash values computed here, independently of the
server's code, for the unit tests to compare carp_hash against.

Each line: URL and member name as hexadecimal bytes ("-" for none), the modulo
(0: none) and the expected value, separated by tabs. Run from this directory:
    python3 carp_hash.py > carp_hash.txt
"""

MASK = 0xFFFFFFFF
FACTOR = 0x62531966


def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK


def accumulate(data):
    h = 0
    for b in data:
        signed = b - 256 if b >= 128 else b  # bytes taken as signed chars
        h = (h + rotl(h, 19) + signed) & MASK
    return h


def carp(url, member, modulo):
    u = accumulate(url)
    m = rotl((accumulate(member) * FACTOR) & MASK, 21) if member else 0
    h = rotl(((u ^ m) * FACTOR) & MASK, 21)
    return h % modulo if modulo else h


CASES = [
    (b"", b"", 0),
    (b"", b"peer-a.test", 0),
    (b"http://origin.test:80/", b"", 0),
    (b"http://origin.test:80/", b"peer-a.test", 0),
    (b"http://origin.test:80/", b"peer-b.test", 0),
    (b"http://origin.test:80/", b"self.test", 0),
    (b"http://origin.test:80/index.html", b"10.0.0.8", 0),
    (b"http://origin.test:8080/a/b?c=d", b"cache1.example.org", 0),
    (b"ftp://files.test:21/pub/file.txt", b"cache2.example.org", 0),
    (b"http://origin.test:80/" + b"x" * 2000, b"peer-a.test", 0),
    (b"http://origin.test:80/caf\xc3\xa9", b"peer-\xe9.test", 0),
    (b"http://origin.test:80/", b"peer-a.test", 1000),
    (b"http://origin.test:80/index.html", b"10.0.0.8", 7),
    (b"http://origin.test:80/", b"", 1),
]


def hexed(data):
    return data.hex() if data else "-"


if __name__ == "__main__":
    for url, member, modulo in CASES:
        print("%s\t%s\t%d\t%d" % (hexed(url), hexed(member), modulo, carp(url, member, modulo)))
