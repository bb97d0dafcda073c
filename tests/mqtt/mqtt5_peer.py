"""MQTT 5 behaviours a client sees, checked with paho-mqtt's MQTT 5 client on one listener.

Usage: mqtt5_peer.py PORT MODE [USERNAME PASSWORD]
MODE "broker": the broker's own listener; "proxy": the client-facing proxy, which hands the
broker every will with its payload wrapped in the enriched record (the client's payload is its
"payload" member); "proxy-plain": the proxy with CX_MQTT_ENRICH_WILLS off, which hands the broker
every will as the client set it. Where wills arrive as set, the table also sends a will with every
property a client may set and checks each of them on delivery. Every case of the table runs; the
failures are printed and the exit status is the number of cases that failed.
"""
import json
import queue
import sys
import time
import uuid

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

HOST = "127.0.0.1"
PORT, MODE = int(sys.argv[1]), sys.argv[2]

# How long a wait for what must come may take: a bound that only ends the wait, since a loaded
# machine may take seconds. A check that nothing comes names its own, shorter time.
WAIT = 30
USERNAME = sys.argv[3] if len(sys.argv) > 3 else None
PASSWORD = sys.argv[4] if len(sys.argv) > 4 else None
ENRICHED = MODE == "proxy"  # wills arrive as the enriched record
RUN = uuid.uuid4().hex[:8]  # topics of this run only: retained messages of other runs stay out


class Failed(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failed(text)


def props(packet_type, **values):
    p = Properties(packet_type)
    for name, value in values.items():
        setattr(p, name, value)
    return p


class Client:
    def __init__(self, client_id=None, clean=True, session_expiry=None, will=None):
        self.id = client_id or "c-" + uuid.uuid4().hex[:8]
        self.c = mqtt.Client(client_id=self.id, protocol=mqtt.MQTTv5)
        if USERNAME:
            self.c.username_pw_set(USERNAME, PASSWORD)
        if will:
            self.c.will_set(**will)
        self.messages = queue.Queue()
        self.connack = queue.Queue()
        self.subacks = queue.Queue()
        self.c.on_connect = lambda cl, u, flags, rc, p=None: self.connack.put(
            (rc.value if hasattr(rc, "value") else rc, flags.get("session present", 0)))
        self.c.on_message = lambda cl, u, msg: self.messages.put(msg)
        self.c.on_subscribe = lambda cl, u, mid, granted, p=None: self.subacks.put(
            [g.value if hasattr(g, "value") else g for g in granted])
        connect_props = None
        if session_expiry is not None:
            connect_props = props(PacketTypes.CONNECT, SessionExpiryInterval=session_expiry)
        self.c.connect(HOST, PORT, keepalive=30, clean_start=clean, properties=connect_props)
        self.c.loop_start()
        try:
            rc, self.session_present = self.connack.get(timeout=WAIT)
        except queue.Empty:
            raise Failed(f"{self.id}: no CONNACK")
        check(rc == 0, f"{self.id}: CONNACK {rc}")

    def subscribe(self, topic, qos=1, **options):
        self.c.subscribe(topic, options=SubscribeOptions(qos=qos, **options))
        try:
            granted = self.subacks.get(timeout=WAIT)
        except queue.Empty:
            raise Failed(f"no SUBACK for {topic}")
        check(granted == [qos], f"SUBACK {granted} for {topic}")

    def publish(self, topic, payload, qos=1, retain=False, **properties):
        p = props(PacketTypes.PUBLISH, **properties) if properties else None
        self.c.publish(topic, payload, qos, retain=retain, properties=p).wait_for_publish(WAIT)

    def receive(self, timeout=WAIT):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            return None

    def nothing(self, timeout=0.7):
        msg = self.receive(timeout)
        check(msg is None, f"unexpected {msg and (msg.topic, msg.payload)}")

    def stop(self, properties=None):
        self.c.disconnect(properties=properties)
        self.c.loop_stop()

    def vanish(self):
        """Loses the connection without a DISCONNECT."""
        self.c.loop_stop()
        self.c.socket().close()


def topic(name):
    return f"m5/{RUN}/{name}"


def will_payload(msg):
    """The payload the dying client set: through the proxy it travels inside the enriched record."""
    if not ENRICHED:
        return msg.payload
    record = json.loads(msg.payload)
    check(record.get("proxy_version") == "1.41.6_lwt", f"not an enriched will: {msg.payload!r}")
    value = record["payload"]
    return (value if isinstance(value, str) else json.dumps(value)).encode()


def expiry(msg):
    return getattr(msg.properties, "MessageExpiryInterval", None)


# ---- the cases ----

def retained_message_expires():
    pub = Client()
    # An interval long enough for a slow machine to subscribe within it.
    pub.publish(topic("r"), b"short", retain=True, MessageExpiryInterval=5)
    pub.publish(topic("r2"), b"long", retain=True, MessageExpiryInterval=600)
    early = Client()
    early.subscribe(topic("r"))
    msg = early.receive()
    check(msg is not None and msg.payload == b"short", "the retained message was not kept")
    check(msg.retain and expiry(msg) is not None and expiry(msg) <= 5,
          f"retained message sent on with interval {expiry(msg)}")
    time.sleep(5.5)
    late = Client()
    late.subscribe(topic("r"))
    late.nothing()
    late.subscribe(topic("r2"))
    msg = late.receive()
    check(msg is not None and msg.payload == b"long", "a retained message within its interval was lost")
    check(expiry(msg) is not None and 570 <= expiry(msg) <= 598,
          f"the interval sent on is not the time left: {expiry(msg)}")
    pub.publish(topic("r2"), b"", retain=True)
    for c in (pub, early, late):
        c.stop()


def queued_message_expires():
    sub_id = "q-" + RUN
    sub = Client(sub_id, clean=True, session_expiry=60)
    sub.subscribe(topic("q"))
    sub.stop()
    time.sleep(0.2)
    pub = Client()
    pub.publish(topic("q"), b"stale", MessageExpiryInterval=1)
    pub.publish(topic("q"), b"fresh", MessageExpiryInterval=60)
    pub.publish(topic("q"), b"forever")
    time.sleep(2.2)
    back = Client(sub_id, clean=False, session_expiry=60)
    check(back.session_present, "the session did not outlive its connection")
    got = []
    # The two that must come, then 1.5 s for any other.
    while (msg := back.receive(WAIT if len(got) < 2 else 1.5)) is not None:
        got.append(msg)
    check([m.payload for m in got] == [b"fresh", b"forever"],
          f"queued messages delivered: {[m.payload for m in got]}")
    check(expiry(got[0]) is not None and 55 <= expiry(got[0]) <= 58,
          f"the interval sent on is not the time left: {expiry(got[0])}")
    check(expiry(got[1]) is None, "a message without interval got one")
    back.stop(props(PacketTypes.DISCONNECT, SessionExpiryInterval=0))
    pub.stop()


def no_local():
    me = Client()
    me.subscribe(topic("nl"), noLocal=True)
    me.publish(topic("nl"), b"mine")
    me.nothing()
    other = Client()
    other.publish(topic("nl"), b"theirs")
    msg = me.receive()
    check(msg is not None and msg.payload == b"theirs", "another client's publish was not delivered")
    me.stop()
    other.stop()


def retain_as_published():
    pub = Client()
    keep = Client()
    keep.subscribe(topic("rap"), retainAsPublished=True)
    clear = Client()
    clear.subscribe(topic("rap"), retainAsPublished=False)
    pub.publish(topic("rap"), b"live", retain=True)
    kept, cleared = keep.receive(), clear.receive()
    check(kept is not None and kept.retain, "retain as published lost the retain flag")
    check(cleared is not None and not cleared.retain, "a plain subscription kept the retain flag")
    pub.publish(topic("rap"), b"", retain=True)
    for c in (pub, keep, clear):
        c.stop()


def retain_handling():
    pub = Client()
    pub.publish(topic("rh"), b"kept", retain=True)
    always = Client()
    always.subscribe(topic("rh"), retainHandling=SubscribeOptions.RETAIN_SEND_ON_SUBSCRIBE)
    check(always.receive() is not None, "retain handling 0 sent no retained message")
    always.subscribe(topic("rh"), retainHandling=SubscribeOptions.RETAIN_SEND_ON_SUBSCRIBE)
    check(always.receive() is not None, "retain handling 0 sent nothing on the repeated subscription")
    if_new = Client()
    if_new.subscribe(topic("rh"), retainHandling=SubscribeOptions.RETAIN_SEND_IF_NEW_SUB)
    check(if_new.receive() is not None, "retain handling 1 sent nothing to a new subscription")
    if_new.subscribe(topic("rh"), retainHandling=SubscribeOptions.RETAIN_SEND_IF_NEW_SUB)
    if_new.nothing()
    never = Client()
    never.subscribe(topic("rh"), retainHandling=SubscribeOptions.RETAIN_DO_NOT_SEND)
    never.nothing()
    pub.publish(topic("rh"), b"", retain=True)
    for c in (pub, always, if_new, never):
        c.stop()


def will_on_lost_connection():
    watcher = Client()
    watcher.subscribe(topic("w/#"))
    will = dict(topic=topic("w/gone"), payload=b"bye", qos=1, retain=False,
                properties=props(PacketTypes.WILLMESSAGE, MessageExpiryInterval=300,
                                 UserProperty=[("who", "dying")]))
    dying = Client(will=will)
    dying.vanish()
    msg = watcher.receive()
    check(msg is not None and will_payload(msg) == b"bye", "the will was not published")
    check(expiry(msg) is not None and expiry(msg) <= 300, f"the will's interval: {expiry(msg)}")
    users = dict(getattr(msg.properties, "UserProperty", []))
    check(users.get("who") == "dying", f"the will's user property was lost: {users}")
    polite = Client(will=dict(topic=topic("w/never"), payload=b"no", qos=1))
    polite.stop()
    watcher.nothing()
    watcher.stop()


def will_delay():
    watcher = Client()
    watcher.subscribe(topic("wd/#"))
    will = dict(topic=topic("wd/late"), payload=b"late", qos=1,
                properties=props(PacketTypes.WILLMESSAGE, WillDelayInterval=2))
    dying = Client(session_expiry=30, will=will)
    dying.vanish()
    start = time.time()
    msg = watcher.receive()
    waited = time.time() - start
    print(f"the delayed will came after {waited:.2f} s")
    check(msg is not None and will_payload(msg) == b"late", "the delayed will was not published")
    check(waited >= 1.5, f"the will came after {waited:.2f} s, before its delay of 2 s")
    # Back within the delay: the will is not sent.
    returning_id = "wd-" + RUN
    will = dict(topic=topic("wd/never"), payload=b"never", qos=1,
                properties=props(PacketTypes.WILLMESSAGE, WillDelayInterval=6))
    first = Client(returning_id, session_expiry=30, will=will)
    first.vanish()
    gone = time.time()
    time.sleep(0.5)
    back = Client(returning_id, clean=False, session_expiry=30)
    came_back = time.time() - gone
    print(f"came back after {came_back:.2f} s")
    # A delay a slow machine comes back within; the check waits past it.
    check(came_back < 5.5, f"came back after {came_back:.2f} s, too late to show the will kept")
    watcher.nothing(7.5 - came_back)
    back.stop(props(PacketTypes.DISCONNECT, SessionExpiryInterval=0))
    watcher.stop()


def will_as_set():
    """A will reaches its subscribers as the client set it: the same bytes, QoS and retain, and
    every will property, the user properties in their order, after the will delay."""
    watcher = Client()
    watcher.subscribe(topic("was/#"))
    payload = b"\x00\xff{not json"  # neither UTF-8 nor JSON: nothing may have read it
    user = [("a", "2"), ("c", "3")]
    will = dict(topic=topic("was/gone"), payload=payload, qos=1, retain=True,
                properties=props(PacketTypes.WILLMESSAGE, WillDelayInterval=2,
                                 MessageExpiryInterval=300, PayloadFormatIndicator=0,
                                 ContentType="application/x-own", ResponseTopic=topic("was/reply"),
                                 CorrelationData=b"\x01\x02", UserProperty=user))
    dying = Client(session_expiry=30, will=will)
    dying.vanish()
    start = time.time()
    msg = watcher.receive()
    waited = time.time() - start
    print(f"the will came after {waited:.2f} s")
    check(msg is not None, "the will was not published")
    check(waited >= 1.5, f"the will came after {waited:.2f} s, before its delay of 2 s")
    check(msg.topic == topic("was/gone"), f"the will came on {msg.topic}")
    check(msg.payload == payload, f"the will's payload is not the client's: {msg.payload!r}")
    check(msg.qos == 1, f"the will came with QoS {msg.qos}")
    p = msg.properties
    check(getattr(p, "UserProperty", None) == user,
          f"the will's user properties: {getattr(p, 'UserProperty', None)}")
    check(getattr(p, "ContentType", None) == "application/x-own",
          f"the will's content type: {getattr(p, 'ContentType', None)}")
    check(getattr(p, "PayloadFormatIndicator", 0) == 0,
          f"the will's payload format: {getattr(p, 'PayloadFormatIndicator', None)}")
    check(getattr(p, "ResponseTopic", None) == topic("was/reply"),
          f"the will's response topic: {getattr(p, 'ResponseTopic', None)}")
    check(getattr(p, "CorrelationData", None) == b"\x01\x02",
          f"the will's correlation data: {getattr(p, 'CorrelationData', None)}")
    check(expiry(msg) is not None and expiry(msg) <= 300, f"the will's interval: {expiry(msg)}")
    late = Client()
    late.subscribe(topic("was/gone"))
    kept = late.receive()
    check(kept is not None and kept.retain and kept.payload == payload,
          f"the will was not retained as set: {kept and (kept.retain, kept.payload)}")
    late.publish(topic("was/gone"), b"", retain=True)
    late.stop()
    watcher.stop()


CASES = [retained_message_expires, queued_message_expires, no_local, retain_as_published,
         retain_handling, will_on_lost_connection, will_delay]
if not ENRICHED:
    CASES.append(will_as_set)

failures = 0
for case in CASES:
    try:
        case()
        print(f"ok   {case.__name__}")
    except Failed as e:
        failures += 1
        print(f"FAIL {case.__name__}: {e}")
    except Exception as e:  # a broken connection and the like
        failures += 1
        print(f"FAIL {case.__name__}: {type(e).__name__}: {e}")
sys.exit(failures)
