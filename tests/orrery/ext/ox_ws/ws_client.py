"""WebSocket clients for the transport tests, run with Debian's python3-websockets.

login URL PASSWORD: logs in as admin, calls session.version, sends an empty text frame;
    prints one JSON line per reply.
keepalive URL: a silent raw client that never answers pings, beside a library client that
    does; prints what the silent one saw and whether the other is still served after 45 s.
send URL TEXT: sends one text frame; prints the reply, or how the connection ended.
oversize URL SIZE: one text frame of SIZE bytes, written in 1 MiB pieces; prints how the
    connection ended.
fragments URL COUNT: one text message in COUNT fragments of 1 MiB; prints how it ended.
unmasked URL: a text frame without the mask bit, as no client may send it; prints what came back.
crowd URL COUNT PASSWORD: COUNT connections that do not log in, 128 from each of 127.0.0.1,
    127.0.0.2 and so on, then one more from the next address; prints what that one saw, whether
    the first of the crowd was closed, and whether the second could log in then.
flood URL COUNT PASSWORD: COUNT connections from 127.0.0.1 that send an empty frame each but do
    not log in, then a login from 127.0.0.2; prints how many were kept and refused, which of the
    kept ones are still served, and what the login saw and how long it took.
hold TCP_PORT URL COUNT: COUNT TCP connections to 127.0.0.1:TCP_PORT and COUNT WebSocket
    connections to URL, all from 127.0.0.1 and none logging in, each opened again as soon as the
    daemon closes it (or refuses it); prints {"held": ...} once all are open (or after 20 s), and
    {"reopened": ...} when standard input ends.
logins URL PASSWORD COUNT: COUNT logins as admin, one after the other, each on a new connection;
    prints how many were served and how (and in which phase) the others failed.
chatty URL: one connection that sends session.version every half second without logging in;
    prints how long it lasted and how it was closed.
feed URL PASSWORD: logs in as admin, prints {"sid": ...}, subscribes to the `kite` namespace,
    prints {"subscribed": ...}, then {"event": ...} for every notification until kite.RSHUTDOWN
    (or 20 s without one).
split URL PASSWORD FILE CUTS...: logs in as admin, then sends the bytes of FILE as one text message
    once for each CUTS, in frames written here by hand: cut at the byte offsets CUTS
    (comma-separated; "-": in one frame), wherever they fall; prints {"reply": ...} with the answer's
    text, or how the connection ended, for each.
relay URL: one connection; each line read from standard input is sent as a text frame and the
    reply is printed as one line, until standard input ends.
closes URL FILE: for each case of the JSON file (a list of {"name", "frames"}), a new connection
    (ws:// or wss://) that sends the case's frames, written here by hand, and reads until the daemon
    closes it or 20 s pass; prints {"name", "code"} (the close frame's code) or {"name", "error"}.
    A frame is {"first": FIN, reserved bits and opcode as a number} with "text" (UTF-8), "hex" or
    "fill" (that many bytes of "x"), optionally "length" (the length its header claims, when more
    than is sent) and "unmasked": true.
pause URL PASSWORD: a subscriber that stops reading: with a small receive buffer it logs in as
    admin, subscribes to the `kite` namespace and prints {"sid": ...}; then reads nothing until a
    line comes on standard input; then reads everything that waits (until 3 s pass without a
    message), calls session.version and prints {"read": messages, "reply": ...} or how the
    connection ended.
"""
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import websockets
from websockets.client import ClientConnection
from websockets.frames import Close, Frame, Opcode
from websockets.uri import parse_uri

MIB = 1 << 20
VERSION = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "session.version"})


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


def ending(ws):
    return {"closed": True, "code": ws.close_code}


async def send(url, text):
    async with websockets.connect(url, ssl=tls_context(url), max_size=None) as ws:
        await ws.send(text)
        try:
            print(json.dumps({"reply": await asyncio.wait_for(ws.recv(), 20)}), flush=True)
        except websockets.ConnectionClosed:
            print(json.dumps(ending(ws)), flush=True)


async def fragments(url, count):
    async with websockets.connect(url, ping_interval=None) as ws:
        try:
            await ws.send(["x" * MIB for _ in range(count)])
            print(json.dumps({"reply": await asyncio.wait_for(ws.recv(), 30)}), flush=True)
        except websockets.ConnectionClosed:
            await ws.wait_closed()
            print(json.dumps(ending(ws)), flush=True)


class RawClient:
    """The library's own handshake and frame parser over a plain socket, for frames that the
    library would never send."""

    def __init__(self, url, receive_buffer=None):
        uri = parse_uri(url)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # Before the connection: the window it offers is set by then.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.connect((uri.host, uri.port))
        context = tls_context(url)
        self.sock = context.wrap_socket(sock) if context else sock
        self.conn = ClientConnection(uri, max_size=None)
        self.conn.send_request(self.conn.connect())
        self.flush()
        while not self.conn.events_received():
            self.conn.receive_data(self.sock.recv(65536))
        self.seen = []

    def flush(self):
        for data in self.conn.data_to_send():
            if data:
                self.sock.sendall(data)

    def read_until_closed(self, timeout, close_frame_ends=False):
        """Every frame until the server closes (or, when asked, until its close frame); the library
        answers its close frame."""
        self.sock.settimeout(timeout)
        try:
            while not (close_frame_ends and any("code" in event for event in self.seen)):
                data = self.sock.recv(65536)
                if not data:
                    break
                self.conn.receive_data(data)
                for frame in self.conn.events_received():
                    event = {"opcode": int(frame.opcode)}
                    if frame.opcode == Opcode.CLOSE:
                        event["code"] = Close.parse(frame.data).code
                    elif frame.opcode == Opcode.TEXT:
                        event["text"] = frame.data.decode()
                    self.seen.append(event)
                self.flush()
        except (socket.timeout, ConnectionError, ssl.SSLError) as e:
            self.seen.append({"error": type(e).__name__})
        return self.seen


def oversize(url, size):
    client = RawClient(url)
    # A masked frame whose mask key is zero: the payload goes out as it is, so nothing of it
    # needs to be held here.
    if size < 65536:
        raise SystemExit("use more than 64 KiB")
    head = bytes([0x81, 0x80 | 127]) + size.to_bytes(8, "big") + bytes(4)
    piece = b"x" * MIB
    stopped = None
    reader = threading.Thread(target=client.read_until_closed, args=(60,))
    reader.start()
    try:
        client.sock.sendall(head)
        left = size
        while left > 0:
            client.sock.sendall(piece[:min(left, MIB)])
            left -= MIB
    except ConnectionError as e:
        stopped = type(e).__name__
    reader.join()
    print(json.dumps({"seen": client.seen, "send_stopped": stopped}), flush=True)


def unmasked(url):
    client = RawClient(url)
    client.sock.sendall(Frame(Opcode.TEXT, VERSION.encode()).serialize(mask=False))
    print(json.dumps({"seen": client.read_until_closed(20)}), flush=True)


def masked_frame(opcode, payload, fin):
    """A client frame as RFC 6455 writes it: FIN and opcode, the shortest length, a random mask."""
    key = os.urandom(4)
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    stream = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big") if n else b""
    return head + key + body


def next_message(client, timeout):
    """The next text message, or how the connection ended."""
    client.sock.settimeout(timeout)
    while True:
        for frame in client.conn.events_received():
            if frame.opcode == Opcode.TEXT:
                return {"reply": frame.data.decode()}
            if frame.opcode == Opcode.CLOSE:
                return {"closed": True, "code": Close.parse(frame.data).code}
        try:
            client.flush()
            data = client.sock.recv(65536)
        except (socket.timeout, ConnectionError, ssl.SSLError) as e:
            return {"error": type(e).__name__}
        if not data:
            return {"error": "eof"}
        client.conn.receive_data(data)


def raw_frame(shape):
    """A frame as the case describes it: masked unless asked not to, its header's length the one it
    claims."""
    if "text" in shape:
        payload = shape["text"].encode()
    elif "hex" in shape:
        payload = bytes.fromhex(shape["hex"])
    else:
        payload = b"x" * shape.get("fill", 0)
    n = shape.get("length", len(payload))
    masked = not shape.get("unmasked", False)
    head = bytes([shape["first"]])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + payload
    key = os.urandom(4)
    stream = (key * (len(payload) // 4 + 1))[:len(payload)]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(len(payload), "big")
    return head + key + (body if payload else b"")


def closes(url, path):
    with open(path) as f:
        cases = json.load(f)
    for case in cases:
        client = RawClient(url)
        try:
            for shape in case["frames"]:
                client.sock.sendall(raw_frame(shape))
        except (ConnectionError, ssl.SSLError) as e:
            client.seen.append({"error": type(e).__name__})
        seen = client.read_until_closed(20, close_frame_ends=True)
        result = {"name": case["name"]}
        codes = [event["code"] for event in seen if "code" in event]
        if codes:
            result["code"] = codes[0]
        else:
            result["error"] = [event.get("error", event.get("opcode")) for event in seen]
        print(json.dumps(result), flush=True)
        client.sock.close()


def pause(url, password):
    client = RawClient(url, receive_buffer=4096)
    login = json.dumps({"id": 1, "method": "session.create", "params": {"user": "admin", "token": password}})
    client.sock.sendall(masked_frame(Opcode.TEXT, login.encode(), True))
    answer = json.loads(next_message(client, 20).get("reply", "{}"))
    client.sock.sendall(masked_frame(Opcode.TEXT, json.dumps({"id": 2, "method": "kite.subscribe"}).encode(), True))
    subscribed = next_message(client, 20)
    print(json.dumps({"sid": answer.get("result", {}).get("sid"), "subscribed": subscribed}), flush=True)
    sys.stdin.readline()
    read = 0
    while "reply" in next_message(client, 3):
        read += 1
    client.sock.sendall(masked_frame(Opcode.TEXT, VERSION.encode(), True))
    while True:
        message = next_message(client, 20)
        if "reply" not in message or json.loads(message["reply"]).get("id") == 1:
            break
        read += 1
    print(json.dumps({"read": read, **message}), flush=True)


def split(url, password, path, cut_lists):
    with open(path, "rb") as f:
        text = f.read()
    client = RawClient(url)
    login = json.dumps({"id": 1, "method": "session.create", "params": {"user": "admin", "token": password}})
    client.sock.sendall(masked_frame(Opcode.TEXT, login.encode(), True))
    answer = next_message(client, 20)
    if "result" not in json.loads(answer.get("reply", "{}")):
        raise SystemExit(f"login failed: {answer}")
    for cuts in cut_lists:
        bounds = [0] + [int(c) for c in cuts.split(",") if c not in ("", "-")] + [len(text)]
        frames = b""
        for index in range(len(bounds) - 1):
            opcode = Opcode.TEXT if index == 0 else Opcode.CONT
            frames += masked_frame(opcode, text[bounds[index]:bounds[index + 1]], index == len(bounds) - 2)
        client.sock.sendall(frames)
        print(json.dumps(next_message(client, 30)), flush=True)


def source(index):
    """The loopback address that connection `index` comes from: 128 on each."""
    return (f"127.0.0.{1 + index // 128}", 0)


async def extra_connection(url, local_addr=None):
    """What one more connection sees: the reply to session.version, or how it failed."""
    try:
        async with websockets.connect(url, open_timeout=20, local_addr=local_addr) as ws:
            await ws.send(VERSION)
            return {"reply": json.loads(await asyncio.wait_for(ws.recv(), 20))}
    except (websockets.WebSocketException, OSError, EOFError, asyncio.TimeoutError) as e:
        return {"failed": type(e).__name__}


async def crowd(url, count, password):
    crowd = [await websockets.connect(url, ping_interval=None, local_addr=source(i)) for i in range(count)]
    admitted = await extra_connection(url, source(count))
    try:
        await asyncio.wait_for(crowd[0].wait_closed(), 20)
        oldest_closed = True
    except asyncio.TimeoutError:
        oldest_closed = False
    await crowd[1].send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "session.create",
                                    "params": {"user": "admin", "token": password}}))
    login = json.loads(await crowd[1].recv())
    for ws in crowd:
        await ws.close()
    print(json.dumps({"admitted": admitted, "oldest_closed": oldest_closed, "login": "result" in login}), flush=True)


async def flood(url, count, password):
    kept, refused = [], 0
    for _ in range(count):
        try:
            ws = await websockets.connect(url, ping_interval=None, open_timeout=10)
            await ws.send("")
            await asyncio.wait_for(ws.recv(), 10)
            kept.append(ws)
        except (websockets.WebSocketException, OSError, EOFError, asyncio.TimeoutError):
            refused += 1
    start = time.monotonic()
    try:
        async with websockets.connect(url, open_timeout=20, local_addr=("127.0.0.2", 0)) as ws:
            await ws.send(json.dumps({"id": 1, "method": "session.create",
                                      "params": {"user": "admin", "token": password}}))
            login = json.loads(await asyncio.wait_for(ws.recv(), 20))
    except (websockets.WebSocketException, OSError, EOFError, asyncio.TimeoutError) as e:
        login = {"failed": type(e).__name__}
    login_ms = round((time.monotonic() - start) * 1000)
    # Which of the kept ones are still served, oldest first.
    still_open = []
    for index, ws in enumerate(kept):
        try:
            await ws.send("")
            await asyncio.wait_for(ws.recv(), 10)
            still_open.append(index)
        except (websockets.WebSocketException, OSError, EOFError, asyncio.TimeoutError):
            pass
    for ws in kept:
        await ws.close()
    print(json.dumps({"kept": len(kept), "refused": refused, "open": still_open, "login": login,
                      "login_ms": login_ms}), flush=True)


async def hold(tcp_port, url, count):
    reopened = 0
    opened = asyncio.Event()
    open_now = 0

    # Holds one place: opens a connection, waits until the daemon closes it, opens the next.
    async def slot(connect, errors):
        nonlocal reopened, open_now
        first = True
        while True:
            try:
                closed = await connect()
            except errors:
                await asyncio.sleep(0.05)
                continue
            open_now += 1
            if first:
                first = False
                if open_now >= 2 * count:
                    opened.set()
            await closed()
            open_now -= 1
            reopened += 1

    async def tcp_open():
        reader, writer = await asyncio.open_connection("127.0.0.1", tcp_port, local_addr=("127.0.0.1", 0))

        async def closed():
            await reader.read()
            writer.close()
        return closed

    async def ws_open():
        ws = await websockets.connect(url, ping_interval=None, open_timeout=10, local_addr=("127.0.0.1", 0))
        return ws.wait_closed

    tcp_errors = OSError
    ws_errors = (websockets.WebSocketException, OSError, EOFError, asyncio.TimeoutError)
    slots = [asyncio.create_task(slot(tcp_open, tcp_errors)) for _ in range(count)]
    slots += [asyncio.create_task(slot(ws_open, ws_errors)) for _ in range(count)]
    try:
        await asyncio.wait_for(opened.wait(), 20)
    except asyncio.TimeoutError:
        pass
    print(json.dumps({"held": open_now}), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    print(json.dumps({"reopened": reopened}), flush=True)
    # Gone at once, without a closing handshake per connection.
    os._exit(0)


async def logins(url, password, count):
    served, failures = 0, []
    for _ in range(count):
        phase = "open"
        try:
            async with websockets.connect(url, open_timeout=20) as ws:
                phase = "login"
                await ws.send(json.dumps({"id": 1, "method": "session.create",
                                          "params": {"user": "admin", "token": password}}))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if "result" in reply:
                    served += 1
                else:
                    failures.append(reply)
        except (websockets.WebSocketException, OSError, EOFError, asyncio.TimeoutError) as e:
            failures.append({"failed": type(e).__name__, "phase": phase})
    print(json.dumps({"served": served, "failures": failures}), flush=True)


async def chatty(url):
    start = time.monotonic()
    async with websockets.connect(url, ping_interval=None) as ws:
        try:
            while True:
                await ws.send(VERSION)
                await asyncio.wait_for(ws.recv(), 20)
                await asyncio.sleep(0.5)
        except websockets.ConnectionClosed:
            pass
        print(json.dumps({"lasted": round(time.monotonic() - start, 1), "code": ws.close_code}), flush=True)


async def relay(url):
    async with websockets.connect(url, ssl=tls_context(url)) as ws:
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            await ws.send(line.strip())
            print(await ws.recv(), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "login":
        asyncio.run(login(sys.argv[2], sys.argv[3]))
    elif mode == "feed":
        asyncio.run(feed(sys.argv[2], sys.argv[3]))
    elif mode == "keepalive":
        asyncio.run(keepalive(sys.argv[2]))
    elif mode == "send":
        asyncio.run(send(sys.argv[2], sys.argv[3]))
    elif mode == "fragments":
        asyncio.run(fragments(sys.argv[2], int(sys.argv[3])))
    elif mode == "oversize":
        oversize(sys.argv[2], int(sys.argv[3]))
    elif mode == "unmasked":
        unmasked(sys.argv[2])
    elif mode == "split":
        split(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif mode == "relay":
        asyncio.run(relay(sys.argv[2]))
    elif mode == "crowd":
        asyncio.run(crowd(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    elif mode == "flood":
        asyncio.run(flood(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    elif mode == "hold":
        asyncio.run(hold(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))
    elif mode == "logins":
        asyncio.run(logins(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    elif mode == "chatty":
        asyncio.run(chatty(sys.argv[2]))
    elif mode == "closes":
        closes(sys.argv[2], sys.argv[3])
    elif mode == "pause":
        pause(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(f"unknown mode {mode}")
