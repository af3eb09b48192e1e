#!/usr/bin/env python3
"""Opens N keep-alive connections to a proxy, sends one request on each,
reads each answer, then keeps them all open and idle for HOLD seconds.
Prints 'ready' once every connection has its answer. Loopback only."""
import selectors, socket, sys, time

proxy_port, url, count, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
host = url.split("/")[2]
request = f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
sel = selectors.DefaultSelector()
conns, answered = [], 0
deadline = time.time() + 60
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.sendall(request)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, bytearray())
    conns.append(s)
while answered < count and time.time() < deadline:
    for key, _ in sel.select(timeout=1):
        data = key.fileobj.recv(65536)
        key.data.extend(data)
        head_end = key.data.find(b"\r\n\r\n")
        if not data or head_end < 0:
            if not data:
                sel.unregister(key.fileobj)
            continue
        length = 0
        for line in key.data[:head_end].split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        if len(key.data) >= head_end + 4 + length:
            answered += 1
            sel.unregister(key.fileobj)
print(f"ready {answered}/{count}", flush=True)
time.sleep(hold)
for s in conns:
    s.close()
