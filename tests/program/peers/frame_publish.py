"""Two WebSocket pages of a self-hosted `corvane server` on the routes of two organizations,
each subscribed to the same channel; a frame sent on the first runs an interface that publishes
to the channel.

Usage: frame_publish.py HTTP_PORT; exits 0 when the publish reaches the page of the frame's own
organization (and the frame's answer arrives) and not the other organization's page, else prints
what went wrong and exits 1. Run with /usr/bin/python3 (python3-websockets).
"""

import asyncio
import json
import sys

import websockets

SENDER_ORG = "11111111-1111-4111-8111-111111111111"
OTHER_ORG = "22222222-2222-4222-8222-222222222222"


def fail(text):
    print(text)
    sys.exit(1)


async def subscribed(url):
    page = await websockets.connect(url)
    await page.send(json.dumps({"cx_subscribe": ["news"]}))
    got = json.loads(await asyncio.wait_for(page.recv(), 30))
    if got != {"cx_subscribed": ["news"]}:
        fail(f"subscribe: {got!r}")
    return page


async def main(port):
    base = f"ws://127.0.0.1:{port}/ws"
    sender = await subscribed(f"{base}/{SENDER_ORG}/production/relay")
    other = await subscribed(f"{base}/{OTHER_ORG}/production/relay")
    await sender.send(json.dumps({"headline": "hello"}))
    seen = []
    try:
        while len(seen) < 2:
            seen.append(json.loads(await asyncio.wait_for(sender.recv(), 30)))
    except asyncio.TimeoutError:
        fail(f"the sender's page got only {seen!r}")
    published = [m for m in seen if m.get("cx_channel") == "news"]
    if published != [{"cx_channel": "news", "data": {"headline": "hello"}}]:
        fail(f"the sender's organization did not receive the publish: {seen!r}")
    try:
        stray = await asyncio.wait_for(other.recv(), 2)
        fail(f"another organization's page received {stray!r}")
    except asyncio.TimeoutError:
        pass
    await sender.close()
    await other.close()


asyncio.run(main(int(sys.argv[1])))
