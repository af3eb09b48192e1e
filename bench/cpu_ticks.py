#!/usr/bin/env python3
"""Prints the CPU time, in microseconds, that every process of session SID
has used so far (user and system, all threads)."""
import os, sys

sid = sys.argv[1]
hz = os.sysconf("SC_CLK_TCK")
total = 0
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        with open(f"/proc/{name}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    # After the command: state ppid pgrp session ... utime(12) stime(13)
    if fields[3] == sid:
        total += int(fields[11]) + int(fields[12])
print(total * 1000000 // hz)
