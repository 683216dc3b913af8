// Test support: a gun bridge, the gRPC tunnel's messages in and out of one
// TCP connection to a target, as a python3-grpcio service (run it with
// PythonPeer; arguments: listen port, target port). v2ray 4.34 has no gRPC
// transport of its own, so its plain inbounds are reached through it.
#pragma once

namespace krav::testsupport {

inline constexpr const char* kGunBridge = R"PY(
import socket, sys, threading
from concurrent import futures
import grpc

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7f) | 0x80); n >>= 7
    out.append(n)
    return bytes(out)

def decode(msg):
    # field 1, length-delimited
    if not msg or msg[0] != 0x0A: return b''
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]; i += 1
        n |= (b & 0x7f) << shift; shift += 7
        if not b & 0x80: break
    return msg[i:i+n]

def tun(request_iterator, context):
    s = socket.create_connection(('127.0.0.1', target_port))
    def up():
        try:
            for m in request_iterator:
                s.sendall(decode(m))
        except Exception:
            pass
        try: s.shutdown(socket.SHUT_WR)
        except Exception: pass
    threading.Thread(target=up, daemon=True).start()
    while True:
        data = s.recv(32768)
        if not data: break
        yield b'\x0a' + varint(len(data)) + data
    s.close()

handler = grpc.method_handlers_generic_handler('GunService', {
    'Tun': grpc.stream_stream_rpc_method_handler(tun, request_deserializer=None, response_serializer=None)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
server.add_generic_rpc_handlers((handler,))
server.add_insecure_port('127.0.0.1:%d' % listen_port)
server.start()
server.wait_for_termination()
)PY";

}  // namespace krav::testsupport
