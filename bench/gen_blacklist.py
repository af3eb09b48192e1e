#!/usr/bin/env python3
"""A category list directory for the URL blacklist rows of the benchmark.

Writes DIR/<category>/domains (and DIR/<category>/urls) with made-up names
under real public suffixes (the ICANN part of the public suffix list the
system keeps in /usr/share/publicsuffix), the same for the same seed. Made at
bench time and never kept in the repository.

  bench/gen_blacklist.py DIR                      one million names, ten categories
  bench/gen_blacklist.py DIR --domains 200000 --categories 4 --urls 0 --crlf
  bench/gen_blacklist.py DIR --flat all.txt       also every name in one file,
                                                  for the reference proxies

Prints one line: domains=N urls=N categories=N bytes=N (the bytes of the
list files).
"""

import argparse
import os
import random
import sys

CATEGORIES = ["adult", "ads", "chat", "drugs", "gambling", "hacking", "malware", "phishing", "tracking", "warez",
              "violence", "weapons", "dating", "games", "proxy", "shopping"]
# Most listed names sit under a few suffixes, as in real lists; the rest are
# spread over every suffix of the list.
POPULAR = [("com", 40), ("net", 8), ("org", 6), ("ru", 4), ("de", 4), ("info", 3), ("co.uk", 2), ("com.br", 2),
           ("pl", 2), ("fr", 2), ("nl", 1), ("it", 1), ("cn", 1), ("jp", 1), ("xyz", 1), ("top", 1), ("biz", 1)]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
INNER = LETTERS + "0123456789" + "-"


def public_suffixes(path):
    """The ICANN suffixes of the list, plain ASCII rules only."""
    suffixes = []
    icann = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("// ===BEGIN ICANN DOMAINS==="):
                icann = True
            elif line.startswith("// ===END ICANN DOMAINS==="):
                icann = False
            elif icann and line and not line.startswith("//") and line.isascii() and "*" not in line \
                    and "!" not in line:
                suffixes.append(line.lower())
    if not suffixes:
        sys.exit("gen_blacklist: no suffixes in " + path)
    return suffixes


def label(rng, shortest, longest):
    n = rng.randint(shortest, longest)
    if n <= 2:
        return "".join(rng.choice(LETTERS) for _ in range(n))
    inner = "".join(rng.choice(INNER) for _ in range(n - 2))
    return rng.choice(LETTERS) + inner.replace("--", "-a") + rng.choice(LETTERS)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--domains", type=int, default=1000000, help="names in the domains files (1,000,000)")
    ap.add_argument("--urls", type=int, default=50000, help="lines in the urls files (50,000)")
    ap.add_argument("--categories", type=int, default=10, help="categories (10, at most %d)" % len(CATEGORIES))
    ap.add_argument("--seed", type=int, default=30)
    ap.add_argument("--crlf", action="store_true", help="CRLF line ends")
    ap.add_argument("--flat", help="also write every name of the domains files to this file")
    ap.add_argument("--psl", default="/usr/share/publicsuffix/public_suffix_list.dat")
    args = ap.parse_args()
    if not 1 <= args.categories <= len(CATEGORIES):
        sys.exit("gen_blacklist: --categories from 1 to %d" % len(CATEGORIES))

    rng = random.Random(args.seed)
    every = public_suffixes(args.psl)
    popular = [s for s, _ in POPULAR]
    weights = [w for _, w in POPULAR]
    categories = sorted(CATEGORIES[:args.categories])
    end = "\r\n" if args.crlf else "\n"

    def name():
        suffix = rng.choices(popular, weights)[0] if rng.random() < 0.75 else rng.choice(every)
        host = label(rng, 3, 18) + "." + suffix
        if rng.random() < 0.15:
            host = label(rng, 1, 10) + "." + host
        return host

    seen = set()
    files = {}
    for c in categories:
        os.makedirs(os.path.join(args.dir, c), exist_ok=True)
        files[c] = open(os.path.join(args.dir, c, "domains"), "w", newline="")
        files[c].write("# " + c + " (generated, seed %d)" % args.seed + end)
    flat = open(args.flat, "w") if args.flat else None
    while len(seen) < args.domains:
        host = name()
        if host in seen:
            continue
        seen.add(host)
        files[rng.choice(categories)].write(host + end)
        if flat:
            flat.write(host + "\n")
    for f in files.values():
        f.close()
    if flat:
        flat.close()

    urls = {}
    for c in categories:
        urls[c] = open(os.path.join(args.dir, c, "urls"), "w", newline="")
    for _ in range(args.urls):
        path = "/" + "/".join(label(rng, 2, 10) for _ in range(rng.randint(1, 3))) + "/"
        urls[rng.choice(categories)].write(name() + path + end)
    for f in urls.values():
        f.close()

    size = 0
    for c in categories:
        for part in ("domains", "urls"):
            size += os.path.getsize(os.path.join(args.dir, c, part))
    print("domains=%d urls=%d categories=%d bytes=%d" % (len(seen), args.urls, len(categories), size))


if __name__ == "__main__":
    main()
