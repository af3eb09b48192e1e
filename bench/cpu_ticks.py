#!/usr/bin/env python3
"""Prints the CPU time, in microseconds, that every process of session SID
has used so far (user and system, all threads), and the context switches
(voluntary and forced) of the threads of those processes that are alive now
(the kernel forgets those of threads that have ended)."""
import os, sys

sid = sys.argv[1]
hz = os.sysconf("SC_CLK_TCK")
total = 0
switches = 0
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        with open(f"/proc/{name}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    # After the command: state ppid pgrp session ... utime(12) stime(13)
    if fields[3] != sid:
        continue
    total += int(fields[11]) + int(fields[12])
    try:
        tasks = os.listdir(f"/proc/{name}/task")
    except OSError:
        continue
    for tid in tasks:
        try:
            with open(f"/proc/{name}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
print(total * 1000000 // hz, switches)
