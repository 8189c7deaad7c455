"""WebSocket clients for the transport tests, run with Debian's python3-websockets.

login URL PASSWORD: logs in as admin, calls session.version, sends an empty text frame;
    prints one JSON line per reply.
keepalive URL: a silent raw client that never answers pings, beside a library client that
    does; prints what the silent one saw and whether the other is still served after 45 s.
feed URL PASSWORD: logs in as admin, prints {"sid": ...}, subscribes to the `kite` namespace,
    prints {"subscribed": ...}, then {"event": ...} for every notification until kite.RSHUTDOWN
    (or 20 s without one).
"""
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse

import websockets


def tls_context(url):
    if not url.startswith("wss:"):
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def login(url, password):
    async with websockets.connect(url, ssl=tls_context(url)) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "session.create",
                                  "params": {"user": "admin", "token": password}}))
        print(await ws.recv(), flush=True)
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "session.version"}))
        print(await ws.recv(), flush=True)
        await ws.send("")
        print(json.dumps({"empty_echo": await ws.recv() == ""}), flush=True)


def silent_client(url):
    parts = urllib.parse.urlparse(url)
    s = socket.create_connection((parts.hostname, parts.port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]
    start = time.monotonic()
    s.settimeout(80)
    events = []

    def read(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(4096)
            if not chunk:
                return None
            buf += chunk
        data, buf = buf[:n], buf[n:]
        return data

    while True:
        head = read(2)
        if head is None:
            events.append({"opcode": "eof", "at": round(time.monotonic() - start)})
            break
        opcode, length = head[0] & 0x0F, head[1] & 0x7F
        if length == 126:
            length = int.from_bytes(read(2), "big")
        elif length == 127:
            length = int.from_bytes(read(8), "big")
        payload = read(length) if length else b""
        event = {"opcode": opcode, "at": round(time.monotonic() - start)}
        if opcode == 8 and len(payload) >= 2:
            event["code"] = int.from_bytes(payload[:2], "big")
        events.append(event)
    return events


async def feed(url, password):
    async with websockets.connect(url, ssl=tls_context(url)) as ws:
        await ws.send(json.dumps({"id": 1, "method": "session.create",
                                  "params": {"user": "admin", "token": password}}))
        login = json.loads(await ws.recv())
        print(json.dumps({"sid": login["result"]["sid"]}), flush=True)
        await ws.send(json.dumps({"id": 2, "method": "kite.subscribe"}))
        print(json.dumps({"subscribed": json.loads(await ws.recv()).get("result")}), flush=True)
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 20))
            print(json.dumps({"event": message.get("event")}), flush=True)
            if message.get("event") == "kite.RSHUTDOWN":
                return


async def keepalive(url):
    silent = asyncio.get_running_loop().run_in_executor(None, silent_client, url)
    # The library answers every ping by itself and sends none of its own.
    async with websockets.connect(url, ping_interval=None) as ws:
        await asyncio.sleep(45)
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "session.version"}))
        answering = json.loads(await ws.recv())
    print(json.dumps({"silent": await silent, "answering": answering}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "login":
        asyncio.run(login(sys.argv[2], sys.argv[3]))
    elif sys.argv[1] == "feed":
        asyncio.run(feed(sys.argv[2], sys.argv[3]))
    else:
        asyncio.run(keepalive(sys.argv[2]))
