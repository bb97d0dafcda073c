"""One WebSocket page of a self-hosted `corvane server` watching a channel while an anonymous
MQTT client's message and an HTTP request run interfaces that publish to it.

Usage: realtime_watch.py HTTP_PORT MQTT_PORT; exits 0 when both publishes arrive on the page of
the node's organization, else prints what went wrong and exits 1. Run with /usr/bin/python3
(python3-websockets) where mosquitto_pub is installed.
"""

import asyncio
import json
import subprocess
import sys
import time
import urllib.request

import websockets

# The organization of a self-hosted node without a login.
NODE_ORG = "00000000-0000-0000-0000-000000000000"


def fail(text):
    print(text)
    sys.exit(1)


def publish_mqtt(port, payload):
    """Publishes as an anonymous client, again while the proxy is not listening yet."""
    for _ in range(100):
        done = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t",
                               "production/readings/reading", "-m", json.dumps(payload)],
                              capture_output=True)
        if done.returncode == 0:
            return
        time.sleep(0.1)
    fail(f"mosquitto_pub never got through: {done.stderr!r}")


def post_json(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.status, json.load(answer)


async def next_message(socket, what):
    try:
        return json.loads(await asyncio.wait_for(socket.recv(), 60))
    except asyncio.TimeoutError:
        fail(f"no {what} reached the page of {NODE_ORG}")


async def watch(http_port, mqtt_port):
    url = f"ws://127.0.0.1:{http_port}/ws/{NODE_ORG}/production/watch"
    async with websockets.connect(url) as page:
        await page.send(json.dumps({"cx_subscribe": ["telemetry"]}))
        got = await next_message(page, "subscription answer")
        if got != {"cx_subscribed": ["telemetry"]}:
            fail(f"subscribe: {got!r}")
        await asyncio.to_thread(publish_mqtt, mqtt_port, {"celsius": 21.5})
        got = await next_message(page, "publish of the MQTT message's run")
        if got != {"cx_channel": "telemetry", "data": {"celsius": 21.5}}:
            fail(f"the MQTT message's run: {got!r}")
        status, answer = await asyncio.to_thread(
            post_json, f"http://127.0.0.1:{http_port}/readings/manual", {"celsius": 19})
        if status != 200:
            fail(f"HTTP publish: {status} {answer!r}")
        got = await next_message(page, "publish of the HTTP request's run")
        if got != {"cx_channel": "telemetry", "data": {"celsius": 19}}:
            fail(f"the HTTP request's run: {got!r}")


if __name__ == "__main__":
    asyncio.run(watch(sys.argv[1], sys.argv[2]))
