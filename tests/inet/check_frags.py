# Reads "id offset mf length" lines (tshark fields) of the fragments one host
# sent and checks every train: offsets from 0 without gaps or overlaps, each a
# multiple of 8, the last without MF.  Arguments: file, a datagram payload
# size that must appear complete, and how many times at least.
import collections
import sys

trains = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 4:
        continue
    trains[f[0]].append((int(f[1]), f[2] in ("1", "True"), int(f[3])))
want, times = int(sys.argv[2]), int(sys.argv[3])
# Some tshark versions give the offset in bytes, others in 8-byte units.
scale = 1
for frs in trains.values():
    frs.sort()
    if len(frs) > 1 and frs[1][0] * 8 == frs[0][2] - 20:
        scale = 8
seen = 0
for ident, frs in trains.items():
    pos = 0
    for off, mf, length in frs:
        off *= scale
        if off != pos or off % 8:
            sys.exit("train %s: fragment at %d, expected %d: %s" % (ident, off, pos, frs))
        pos += length - 20
    if frs[-1][1]:
        sys.exit("train %s: last fragment has MF: %s" % (ident, frs))
    if pos == want:
        seen += 1
if seen < times:
    sys.exit("only %d complete trains of %d bytes: %s" % (seen, want, dict(trains)))
