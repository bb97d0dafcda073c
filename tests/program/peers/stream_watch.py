"""One WebSocket page of a self-hosted `corvane server` subscribed to a channel while an HTTP
request runs an interface whose `stream` block forwards its action's stream there.

Usage: stream_watch.py HTTP_PORT ROUTE CHANNEL; prints one JSON object on stdout: the request's
`status` and `answer`, and the `messages` the page received on the channel up to the one with
`done`. Exits 1 with a reason when the subscription or the messages do not come. Run with
/usr/bin/python3 (python3-websockets).
"""

import asyncio
import json
import sys
import urllib.error
import urllib.request

import websockets

# The organization of a self-hosted node without a login.
NODE_ORG = "00000000-0000-0000-0000-000000000000"


def fail(text):
    print(text)
    sys.exit(1)


def get_json(url):
    try:
        with urllib.request.urlopen(url, timeout=60) as answer:
            return answer.status, json.load(answer)
    except urllib.error.HTTPError as error:
        return error.code, json.load(error)


async def next_message(socket, what):
    try:
        return json.loads(await asyncio.wait_for(socket.recv(), 60))
    except asyncio.TimeoutError:
        fail(f"no {what} reached the page")


async def watch(http_port, route, channel):
    url = f"ws://127.0.0.1:{http_port}/ws/{NODE_ORG}/production/watch"
    async with websockets.connect(url) as page:
        await page.send(json.dumps({"cx_subscribe": [channel]}))
        got = await next_message(page, "subscription answer")
        if got != {"cx_subscribed": [channel]}:
            fail(f"subscribe: {got!r}")
        request = asyncio.create_task(
            asyncio.to_thread(get_json, f"http://127.0.0.1:{http_port}{route}"))
        messages = []
        while not messages or not messages[-1].get("done"):
            got = await next_message(page, f"message {len(messages)} of the stream")
            if got.get("cx_channel") != channel:
                fail(f"a message of another channel: {got!r}")
            messages.append(got["data"])
        status, answer = await request
        print(json.dumps({"status": status, "answer": answer, "messages": messages}))


if __name__ == "__main__":
    asyncio.run(watch(sys.argv[1], sys.argv[2], sys.argv[3]))
