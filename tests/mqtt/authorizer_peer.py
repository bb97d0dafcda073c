"""What MQTT clients of the proxy receive when an interface's subscribe_authorizer refuses them.

Usage: authorizer_peer.py PORT [USERNAME PASSWORD]
The interface "admin" (topics production/admin/...) has an authorizer that refuses every
subscription; "news" has none. Before anyone subscribes, a retained message is published on each.
Then clients subscribe with "#", "production/#", "+/+/+", "+/admin/+" and "production/admin/new",
and messages are published on both interfaces at QoS 0, 1 and 2, the admin ones first. Printed,
one JSON object: for each filter the codes of its SUBACK (null when none came) and the topics and
payloads received.
"""
import json
import queue
import sys
import time
import uuid

import paho.mqtt.client as mqtt

HOST = "127.0.0.1"
PORT = int(sys.argv[1])
USERNAME = sys.argv[2] if len(sys.argv) > 2 else None
PASSWORD = sys.argv[3] if len(sys.argv) > 3 else None
FILTERS = ["#", "production/#", "+/+/+", "+/admin/+", "production/admin/new"]


def client():
    c = mqtt.Client(client_id="auth-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv311)
    if USERNAME:
        c.username_pw_set(USERNAME, PASSWORD)
    connected = queue.Queue()
    c.on_connect = lambda cl, u, flags, rc: connected.put(rc)
    c.connect(HOST, PORT, keepalive=30)
    c.loop_start()
    if connected.get(timeout=10) != 0:
        raise SystemExit("connection refused")
    return c


def publish_all(publisher, messages):
    for topic, payload, qos, retain in messages:
        publisher.publish(topic, payload, qos=qos, retain=retain).wait_for_publish(timeout=10)


publisher = client()
publish_all(publisher, [("production/admin/new", "retained-admin", 1, True),
                        ("production/news/new", "retained-news", 1, True)])

seen = {}
subscribers = []
for flt in FILTERS:
    c = client()
    got = queue.Queue()
    suback = queue.Queue()
    c.on_message = lambda cl, u, msg, got=got: got.put((msg.topic, msg.payload.decode()))
    c.on_subscribe = lambda cl, u, mid, granted, suback=suback: suback.put(list(granted))
    c.subscribe(flt, qos=2)
    try:
        granted = suback.get(timeout=30)  # a bound that only ends the wait
    except queue.Empty:
        granted = None
    seen[flt] = {"suback": granted, "got": got}
    subscribers.append(c)

publish_all(publisher, [("production/admin/new", "admin-0", 0, False),
                        ("production/admin/new", "admin-1", 1, False),
                        ("production/admin/new", "admin-2", 2, False),
                        ("production/news/new", "news-0", 0, False),
                        ("production/news/new", "news-1", 1, False),
                        ("production/news/new", "news-2", 2, False)])
# The last message of every subscriber that takes news is its news-2; give the rest time too.
deadline = time.time() + 10
out = {}
for flt in FILTERS:
    received = []
    while time.time() < deadline:
        try:
            received.append(seen[flt]["got"].get(timeout=0.5))
        except queue.Empty:
            refused = seen[flt]["suback"] is None or 128 in seen[flt]["suback"]
            if refused or ("production/news/new", "news-2") in received:
                break
    # A moment more for anything that would come after it.
    time.sleep(0.3)
    while not seen[flt]["got"].empty():
        received.append(seen[flt]["got"].get())
    out[flt] = {"suback": seen[flt]["suback"],
                "got": sorted("%s %s" % m for m in received)}
for c in subscribers + [publisher]:
    c.loop_stop()
    c.disconnect()
print(json.dumps(out, sort_keys=True))
