"""A WebSocket client of the live feed, run with Debian's python3-websockets.

kite_ws_client.py URL PASSWORD: logs in as admin, prints {"sid": ...}, subscribes to the `kite`
namespace, prints {"subscribed": ...}, then prints the event name of every notification until
kite.RSHUTDOWN (or 20 s without one), one JSON line each.
"""
import asyncio
import json
import sys

import websockets


async def main(url, password):
    async with websockets.connect(url) as ws:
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


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
