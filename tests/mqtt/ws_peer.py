"""MQTT over the server's WebSocket route /mqtt, as an attacker would use it.

Usage: ws_peer.py HTTP_PORT CASE
CASE "connect": one binary message with a CONNECT whose header announces 256 MiB, followed by
about 60 KiB of its body; "publish": a real CONNECT (its CONNACK awaited), then a PUBLISH whose
header announces 256 MiB, followed by about 60 KiB. Either way the server must close the
WebSocket within 1.5 s without being sent more. Exit status 0 when it did.
"""
import asyncio
import sys

import websockets

PORT, CASE = int(sys.argv[1]), sys.argv[2]
HUGE = b"\xff\xff\xff\x7f"  # remaining length 268,435,455
FILLER = b"x" * (60 * 1024)


def connect_packet():
    body = b"\x00\x04MQTT\x04\x02\x00\x3c" + b"\x00\x06ws-one"
    return b"\x10" + bytes([len(body)]) + body


async def main():
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/mqtt", subprotocols=["mqtt"],
                                  max_size=None) as ws:
        if CASE == "connect":
            await ws.send(b"\x10" + HUGE + b"\x00\x04MQTT\x04\x02\x00\x3c" + FILLER)
        else:
            await ws.send(connect_packet())
            ack = await asyncio.wait_for(ws.recv(), 5)
            if ack[:2] != b"\x20\x02" or ack[3] != 0:
                print(f"FAIL: CONNACK {ack!r}")
                return 1
            await ws.send(b"\x30" + HUGE + b"\x00\x01t" + FILLER)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 1.5)
        except websockets.ConnectionClosed:
            print("OK")
            return 0
        except asyncio.TimeoutError:
            print("FAIL: the WebSocket stayed open")
            return 1


sys.exit(asyncio.run(main()))
