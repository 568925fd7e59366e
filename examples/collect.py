"""Collects every record of one terminal into a file: none lost, none
deleted, each written and synced before the next is asked for.
Usage: python3 collect.py DEVICE CLOCK FILE"""
import os
import sys

import vorn


def main(device, clock, path):
    with open(path, "a") as out, vorn.Line() as line:
        if not line.InitComPort(device, 9600, "N", 8, "1"):
            print("collect: cannot open %s: %s" % (device, line.lastOpenError()), file=sys.stderr)
            return 1

        def sink(clock, index, digits):  # the record is durable when it returns; an exception stops the run
            out.write(digits + "\n")
            out.flush()
            os.fsync(out.fileno())

        r = line.collect(int(clock), vorn.CollectionMode.Keeping, sink)
        print("collect: %d records stored; %s" % (r.stored, r.message), file=sys.stderr)
        return 0 if r.end == vorn.CollectionEnd.Done else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: collect.py DEVICE CLOCK FILE")
    sys.exit(main(*sys.argv[1:]))
