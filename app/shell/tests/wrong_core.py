#!/usr/bin/env python3
# A stand-in core that connects as the real one does and answers every
# request with data of the wrong type, so the core's initialisation fails.
#   wrong_core.py PORT
import json
import socket
import sys

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
buf = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        try:
            action = json.loads(line)
        except ValueError:
            continue
        reply = {"method": action.get("method"), "data": "not the answer", "id": action.get("id"), "code": 0}
        s.sendall(json.dumps(reply).encode() + b"\n")
