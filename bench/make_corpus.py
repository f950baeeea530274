# The bench corpus: ~300 MB of a data folder's kinds of files, reproducible from one seed.
# 26 table-like text files and 16 incompressible ones of 1 to 11 MB, and 200 small memos.
#   make_corpus.py <folder>
import random, sys, os
root = sys.argv[1]
rng = random.Random(20261212)
letters = "abcdefghijklmnopqrstuvwxyz"
words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(4000)]
# Word frequencies as in real text (Zipf); cumulative once, or choices() recomputes them.
cumulative = list(__import__("itertools").accumulate(1.0 / (rank + 1) for rank in range(len(words))))
def text(n):
    out, size = [], 0
    while size < n:
        line = "%05d;%s;%.2f;2024-%02d-%02d\n" % (
            rng.randint(1, 99999), " ".join(rng.choices(words, cum_weights=cumulative, k=rng.randint(3, 12))),
            rng.randint(0, 10000000) / 100, rng.randint(1, 12), rng.randint(1, 28))
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()
MB = 1 << 20
plan = [("table%02d.dbf" % i, "t", rng.randint(1 * MB, 11 * MB)) for i in range(26)]
plan += [("blob%02d.bin" % i, "r", rng.randint(1 * MB, 11 * MB)) for i in range(16)]
plan += [("memo%03d.txt" % i, "t", rng.randint(1024, 64 * 1024)) for i in range(200)]
for name, kind, size in plan:
    with open(os.path.join(root, name), "wb") as f:
        f.write(text(size) if kind == "t" else rng.randbytes(size))
