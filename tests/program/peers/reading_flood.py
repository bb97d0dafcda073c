"""A sensor that floods readings at QoS 1 and a reader of what the interface republishes.

Usage: reading_flood.py MQTT_PORT PROTOCOL COUNT
PROTOCOL is 4 (3.1.1) or 5. The reader subscribes to production/readings/latest at QoS 1; the
sensor publishes COUNT readings {"n": i} to production/readings/new as fast as paho lets it, with
up to 1,000 unacknowledged at once. Prints one JSON line: how many readings were acknowledged, how
many distinct readings came back republished, and the first acknowledged ones that did not. Waits
are bounds that only end the wait.
"""
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt

HOST = "127.0.0.1"
PORT, PROTOCOL, COUNT = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
VERSION = mqtt.MQTTv5 if PROTOCOL == "5" else mqtt.MQTTv311
WAIT = 180


def client(name):
    c = mqtt.Client(client_id=name, protocol=VERSION)
    c.max_inflight_messages_set(1000)
    c.max_queued_messages_set(0)
    return c


def connect(c):
    ready = threading.Event()
    c.on_connect = lambda *args: ready.set()
    # The MQTT listeners open a few seconds after the server answers HTTP.
    end = time.monotonic() + WAIT
    while True:
        try:
            if VERSION == mqtt.MQTTv5:
                c.connect(HOST, PORT, keepalive=60, clean_start=True)
            else:
                c.connect(HOST, PORT, keepalive=60)
            break
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)
    c.loop_start()
    if not ready.wait(WAIT):
        raise SystemExit("no CONNACK for " + c._client_id.decode())


lock = threading.Lock()
republished = set()
acked = set()
subscribed = threading.Event()


def on_message(_c, _u, message):
    try:
        n = json.loads(message.payload)["n"]
    except (ValueError, KeyError, TypeError):
        return
    with lock:
        republished.add(n)


reader = client("flood-reader")
reader.on_message = on_message
reader.on_subscribe = lambda *args: subscribed.set()
connect(reader)
reader.subscribe("production/readings/latest", qos=1)
if not subscribed.wait(WAIT):
    raise SystemExit("no SUBACK for the reader")

sensor = client("flood-sensor")
mids = {}


def on_publish(_c, _u, mid):
    # paho calls this holding its own locks, which publish() takes too: no lock of ours here.
    acked.add(mid)


sensor.on_publish = on_publish
connect(sensor)
for n in range(COUNT):
    info = sensor.publish("production/readings/new", json.dumps({"n": n}), qos=1)
    mids[info.mid] = n
end = time.monotonic() + WAIT
while time.monotonic() < end:
    readings = {mids[mid] for mid in list(acked)}
    with lock:
        if len(readings) == COUNT and republished >= readings:
            break
    time.sleep(0.05)
acked = {mids[mid] for mid in list(acked)}
with lock:
    missing = sorted(acked - republished)
    print(json.dumps({"acked": len(acked), "republished": len(republished),
                      "missing": len(missing), "first_missing": missing[:5]}))
sensor.disconnect()
reader.disconnect()
