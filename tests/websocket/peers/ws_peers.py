"""Real WebSocket peers against a running `corvane server`.

Usage: ws_peers.py SCENARIO HTTP_PORT [MORE...]; exits 0 when the scenario holds, else prints
what went wrong and exits 1. Run with /usr/bin/python3 (python3-websockets, python3-paho-mqtt).
"""

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

ORG = "3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807"
# The organization of a self-hosted node without a login: runs that have none of their own (HTTP
# requests) publish under it.
NODE_ORG = "00000000-0000-0000-0000-000000000000"
# The limit is counted per organization: its scenario has one of its own, so that connections
# other scenarios are still closing do not count.
LIMIT_ORG = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"


def fail(text):
    print(text)
    sys.exit(1)


async def expect(socket, wanted, what):
    raw = await asyncio.wait_for(socket.recv(), 10)
    got = json.loads(raw)
    if got != wanted:
        fail(f"{what}: expected {wanted!r}, got {got!r}")


async def expect_refused(socket, text):
    """A registration refusal: a frame with its text, then the close."""
    await expect(socket, {"error": text}, "the registration refusal")
    try:
        await asyncio.wait_for(socket.recv(), 10)
        fail("the refused connection stayed open")
    except websockets.exceptions.ConnectionClosed:
        pass


def post_json(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, json.load(answer)


async def session(port):
    base = f"ws://127.0.0.1:{port}/ws/{NODE_ORG}/production"
    async with websockets.connect(f"{base}/chat") as writer:
        for n in (1, 2):
            await writer.send(json.dumps({"cx_publish": {"channels": "news", "data": {"n": n}}}))
            await expect(writer, {"cx_published": ["news"], "delivered": 1}, "publish before")
        async with websockets.connect(f"{base}/chat") as reader, \
                websockets.connect(f"ws://127.0.0.1:{port}/ws/{ORG}/production/chat") as other:
            await reader.send(json.dumps({"cx_subscribe": ["news"], "history": 2}))
            await expect(reader, {"cx_subscribed": ["news"]}, "subscribe")
            for n in (1, 2):
                await expect(reader, {"cx_channel": "news", "data": {"n": n}, "cx_history": True},
                             "history")
            # The same channel name in another organization.
            await other.send(json.dumps({"cx_subscribe": ["news"]}))
            await expect(other, {"cx_subscribed": ["news"]}, "subscribe in another organization")
            await writer.send(json.dumps({"cx_publish": {"channels": ["news"], "data": "live"}}))
            await expect(reader, {"cx_channel": "news", "data": "live"}, "live message")
            # A publish by an interface run (the ws_publish action of `announce`).
            async with websockets.connect(f"{base}/announce") as announcer:
                await announcer.send(json.dumps({"channel": "news", "text": "from an action"}))
                await expect(reader, {"cx_channel": "news", "data": {"text": "from an action"}},
                             "ws_publish")
            # A publish by an HTTP request's run (the ws_publish action of `notify`), which has no
            # organization of its own: it goes to the node's.
            status, answer = await asyncio.to_thread(
                post_json, f"http://127.0.0.1:{port}/realtime/notify",
                {"channel": "news", "text": "over http"})
            if status != 200 or answer["data"]["Publish"]["data"] != {"published": ["news"],
                                                                      "delivered": 1}:
                fail(f"HTTP publish: {status} {answer!r}")
            await expect(reader, {"cx_channel": "news", "data": {"text": "over http"}},
                         "HTTP-triggered ws_publish")
            # Not to the other organization's channel: its next message is a later publish.
            async with websockets.connect(
                    f"ws://127.0.0.1:{port}/ws/{ORG}/production/chat") as theirs:
                await theirs.send(json.dumps({"cx_publish": {"channels": "news", "data": "theirs"}}))
                await expect(theirs, {"cx_published": ["news"], "delivered": 1},
                             "publish elsewhere")
            await expect(other, {"cx_channel": "news", "data": "theirs"},
                         "the other organization's first message")
            # A frame that is no session message runs the interface; its body comes back.
            await reader.send("hello")
            body = json.loads(await asyncio.wait_for(reader.recv(), 10))
            if body["data"]["Echo"]["data"] != {"echo": "hello"}:
                fail(f"interface frame: {body!r}")


async def wildcards(port):
    """An authorizer that refuses the channel admin allows the wildcard #, yet the wildcard's
    subscriber never receives admin's messages, whoever publishes them."""
    base = f"ws://127.0.0.1:{port}/ws/{NODE_ORG}/production"
    async with websockets.connect(f"{base}/staff?token=t") as staff, \
            websockets.connect(f"{base}/chat") as writer:
        await staff.send(json.dumps({"cx_subscribe": ["admin"]}))
        await expect(staff, {"cx_error": "subscribe denied", "channels": ["admin"]},
                     "the refused channel")
        await staff.send(json.dumps({"cx_subscribe": ["#"]}))
        await expect(staff, {"cx_subscribed": ["#"]}, "the wildcard")
        for n, channel in enumerate(("admin", "news", "admin", "news")):
            await writer.send(json.dumps({"cx_publish": {"channels": channel, "data": n}}))
            await expect(writer, {"cx_published": [channel], "delivered": 1}, "a client's publish")
        for channel in ("admin", "news"):
            status, _ = await asyncio.to_thread(post_json, f"http://127.0.0.1:{port}/staff/notify",
                                                {"channel": channel, "text": "over http"})
            if status != 200:
                fail(f"HTTP publish to {channel}: {status}")
        await expect(staff, {"cx_channel": "news", "data": 1}, "the first allowed message")
        await expect(staff, {"cx_channel": "news", "data": 3}, "the second allowed message")
        await expect(staff, {"cx_channel": "news", "data": {"text": "over http"}},
                     "the HTTP request's message")
        try:
            extra = await asyncio.wait_for(staff.recv(), 0.5)
            fail(f"a message the authorizer refuses arrived: {extra}")
        except asyncio.TimeoutError:
            pass
        await staff.send(json.dumps({"cx_publish": {"channels": ["#", "news"], "data": 4}}))
        await expect(staff, {"cx_error": "wildcard channel not allowed", "channels": ["#"]},
                     "a wildcard publish")
        await expect(staff, {"cx_published": ["news"], "delivered": 1}, "the rest of it")


async def sizes(port, max_frame):
    url = f"ws://127.0.0.1:{port}/ws/{ORG}/production/chat"
    async with websockets.connect(url, max_size=None) as client:
        await client.send(json.dumps("x" * (max_frame - 2)))
        body = json.loads(await asyncio.wait_for(client.recv(), 10))
        if "data" not in body:
            fail(f"a frame of exactly the limit: {body!r}")
        await client.send(json.dumps("x" * (max_frame - 1)))
        await expect(client, {"cx_error": "frame too large"}, "one byte over")
        await client.send(b"\x00\x01")
        await expect(client, {"cx_error": "binary frames not supported"}, "binary")
        await client.send(json.dumps({"cx_subscribe": "still-open"}))
        await expect(client, {"cx_subscribed": ["still-open"]}, "after the errors")


async def refusals(port, limit):
    base = f"ws://127.0.0.1:{port}/ws/{LIMIT_ORG}/production/chat"
    held = [await websockets.connect(base) for _ in range(limit)]
    # Each answers once registered, so that the extra one comes after all of them wherever the
    # server's threads got to.
    for i, socket in enumerate(held):
        await socket.send(json.dumps({"cx_subscribe": f"held-{i}"}))
        await expect(socket, {"cx_subscribed": [f"held-{i}"]}, "a held connection")
    try:
        extra = await websockets.connect(base)
    except websockets.exceptions.InvalidStatusCode as refused:
        if refused.status_code != 429:
            fail(f"over the limit: status {refused.status_code}")
    else:
        # Admitted before the last one registered: the registry refuses it with a frame and
        # closes it.
        await expect_refused(extra, f"connection limit reached for organization ({limit}/{limit})")
    for socket in held:
        await socket.close()


async def node_full(port):
    # The node holds one organization: a second one passes the admission and is refused when it
    # registers, by a frame that names the bound and a close.
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws/{ORG}/production/chat"):
        other = await websockets.connect(f"ws://127.0.0.1:{port}/ws/{LIMIT_ORG}/production/chat")
        await expect_refused(other, "connection limit reached for this node (1 organizations)")


async def mqtt_closes(port):
    url = f"ws://127.0.0.1:{port}/mqtt"
    async with websockets.connect(url, subprotocols=["mqtt"]) as client:
        if client.subprotocol != "mqtt":
            fail(f"subprotocol: {client.subprotocol!r}")
        await client.send("a text frame")
        try:
            await asyncio.wait_for(client.recv(), 10)
            fail("a text frame before CONNECT did not close")
        except websockets.exceptions.ConnectionClosed:
            pass
    async with websockets.connect(url, subprotocols=["mqtt"], max_size=None) as client:
        # A CONNECT whose protocol name claims 9000 bytes: the level never comes.
        await client.send(bytes([0x10, 0xff, 0x7f, 0x23, 0x28]) + b"x" * 8300)
        try:
            await asyncio.wait_for(client.recv(), 10)
            fail("an oversized CONNECT prelude did not close")
        except websockets.exceptions.ConnectionClosed:
            pass


async def swept(port, active):
    """A connection the node's sweep closes (idle, or when `active` at the end of its lifetime
    while it keeps talking) gets a Close frame before the TCP connection ends."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws/{ORG}/production/chat") as client:
        async def talk():
            while True:
                await client.send(json.dumps({"cx_subscribe": "busy"}))
                await asyncio.sleep(0.2)

        talking = asyncio.create_task(talk()) if active else None
        try:
            while True:
                await asyncio.wait_for(client.recv(), 15)
        except asyncio.TimeoutError:
            fail("the sweep did not close the connection")
        except websockets.exceptions.ConnectionClosed as closed:
            if closed.rcvd is None:
                fail(f"the connection ended without a Close frame (code {closed.code})")
        finally:
            if talking:
                talking.cancel()


def mqtt_bridge(port, v4_port):
    import paho.mqtt.client as mqtt

    got = []
    subscribed = threading.Event()
    arrived = threading.Event()
    client = mqtt.Client(client_id="ws-bridge-sub", transport="websockets")
    client.ws_set_options(path="/mqtt")
    client.on_connect = lambda c, u, f, rc: c.subscribe("production/bridge/out", qos=0)
    client.on_subscribe = lambda c, u, mid, granted: subscribed.set()

    def on_message(c, u, message):
        got.append(message.payload.decode())
        arrived.set()

    client.on_message = on_message
    client.connect("127.0.0.1", int(port), keepalive=30)
    client.loop_start()
    if not subscribed.wait(15):
        fail("paho did not subscribe through /mqtt")
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(v4_port), "-i", "ws-bridge-pub",
                    "-t", "production/bridge/out", "-m", "over tcp"], check=True, timeout=15)
    if not arrived.wait(15):
        fail("paho received nothing")
    client.loop_stop()
    client.disconnect()
    if got != ["over tcp"]:
        fail(f"paho received {got!r}")


PAGE = """<!doctype html><html><body><ul id="log"></ul><script>
const log = (text) => { const li = document.createElement('li'); li.textContent = text;
                        document.getElementById('log').appendChild(li); };
const socket = new WebSocket('ws://127.0.0.1:%(port)s/ws/%(org)s/production/chat');
socket.onopen = () => socket.send(JSON.stringify({cx_subscribe: ['browser']}));
socket.onmessage = (event) => log(event.data);
</script></body></html>"""


async def devtools_evaluate(url, expression):
    async with websockets.connect(url, max_size=None) as devtools:
        await devtools.send(json.dumps({"id": 1, "method": "Runtime.evaluate",
                                        "params": {"expression": expression,
                                                   "returnByValue": True}}))
        while True:
            reply = json.loads(await asyncio.wait_for(devtools.recv(), 10))
            if reply.get("id") == 1:
                return reply["result"]["result"].get("value")


def end_process_group(process):
    # The browser's helpers (its zygote, GPU and crash handlers) are its process group: all of them
    # end before its profile is removed, or one may still write into it.
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    process.wait(10)
    for _ in range(50):
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


async def browser(port, debug_port):
    with tempfile.TemporaryDirectory() as scratch:
        page = os.path.join(scratch, "page.html")
        with open(page, "w") as f:
            f.write(PAGE % {"port": port, "org": ORG})
        chromium = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
             f"--remote-debugging-port={debug_port}", f"--user-data-dir={scratch}/profile",
             "file://" + page],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            target = None
            for _ in range(100):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{debug_port}/json") as answer:
                        pages = [t for t in json.load(answer) if t.get("type") == "page"]
                    if pages:
                        target = pages[0]["webSocketDebuggerUrl"]
                        break
                except OSError:
                    pass
                await asyncio.sleep(0.1)
            if target is None:
                fail("chromium's DevTools endpoint did not come up")
            text = ""
            for _ in range(100):
                text = await devtools_evaluate(target, "document.getElementById('log').innerText")
                if "cx_subscribed" in (text or ""):
                    break
                await asyncio.sleep(0.1)
            if "cx_subscribed" not in (text or ""):
                fail(f"the page did not subscribe: {text!r}")
            async with websockets.connect(
                    f"ws://127.0.0.1:{port}/ws/{ORG}/production/chat") as publisher:
                await publisher.send(json.dumps(
                    {"cx_publish": {"channels": "browser", "data": {"shown": "in the page"}}}))
                await expect(publisher, {"cx_published": ["browser"], "delivered": 1}, "publish")
            for _ in range(100):
                text = await devtools_evaluate(target, "document.getElementById('log').innerText")
                if "in the page" in (text or ""):
                    return
                await asyncio.sleep(0.1)
            fail(f"the page did not show the message: {text!r}")
        finally:
            end_process_group(chromium)


def main():
    scenario, port = sys.argv[1], sys.argv[2]
    if scenario == "session":
        asyncio.run(session(port))
    elif scenario == "wildcards":
        asyncio.run(wildcards(port))
    elif scenario == "sizes":
        asyncio.run(sizes(port, int(sys.argv[3])))
    elif scenario == "refusals":
        asyncio.run(refusals(port, int(sys.argv[3])))
    elif scenario == "node-full":
        asyncio.run(node_full(port))
    elif scenario == "swept":
        asyncio.run(swept(port, len(sys.argv) > 3 and sys.argv[3] == "active"))
    elif scenario == "mqtt-closes":
        asyncio.run(mqtt_closes(port))
    elif scenario == "mqtt-bridge":
        mqtt_bridge(port, sys.argv[3])
    elif scenario == "browser":
        asyncio.run(browser(port, sys.argv[3]))
    else:
        fail(f"unknown scenario {scenario}")


if __name__ == "__main__":
    main()
