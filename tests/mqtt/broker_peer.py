"""Scenarios against the MQTT broker with paho-mqtt as the peer.

Usage: broker_peer.py SCENARIO V4_PORT V5_PORT
Exit status 0 when the scenario held; the failure is printed otherwise.
"""
import queue
import socket
import sys
import time
import uuid

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

HOST = "127.0.0.1"
SCENARIO, V4, V5 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

# How long a wait for what must come may take: a bound that only ends the wait, since a loaded
# machine may take seconds. A check that nothing comes names its own, shorter time.
WAIT = 30


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def client(proto, client_id=None, clean=True, username=None, password=None, will=None,
           properties=None, keepalive=30):
    v5 = proto == 5
    cid = client_id if client_id is not None else "c-" + uuid.uuid4().hex[:8]
    if v5:
        c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5)
    else:
        c = mqtt.Client(client_id=cid, clean_session=clean, protocol=mqtt.MQTTv311)
    if username is not None:
        c.username_pw_set(username, password)
    if will:
        c.will_set(*will)
    c.messages = queue.Queue()
    c.connack = queue.Queue()
    c.subacks = queue.Queue()
    c.disconnects = queue.Queue()

    def on_connect(cl, userdata, flags, rc, props=None):
        c.connack.put((rc if isinstance(rc, int) else rc.value, flags.get("session present", 0)))

    def on_message(cl, userdata, msg):
        c.messages.put(msg)

    def on_subscribe(cl, userdata, mid, granted, props=None):
        c.subacks.put([g if isinstance(g, int) else g.value for g in granted])

    def on_disconnect(cl, userdata, rc, props=None):
        c.disconnects.put(rc)

    c.on_connect = on_connect
    c.on_message = on_message
    c.on_subscribe = on_subscribe
    c.on_disconnect = on_disconnect
    port = V5 if v5 else V4
    if v5:
        c.connect(HOST, port, keepalive=keepalive, clean_start=clean, properties=properties)
    else:
        c.connect(HOST, port, keepalive=keepalive)
    c.loop_start()
    return c


def connack(c, timeout=WAIT):
    try:
        return c.connack.get(timeout=timeout)
    except queue.Empty:
        fail("no CONNACK")


def expect_connected(c):
    rc, present = connack(c)
    if rc != 0:
        fail(f"connection refused with {rc}")
    return present


def subscribe(c, topic, qos=0, **kw):
    c.subscribe(topic, qos, **kw)
    try:
        return c.subacks.get(timeout=WAIT)
    except queue.Empty:
        fail(f"no SUBACK for {topic}")


def receive(c, timeout=WAIT):
    try:
        return c.messages.get(timeout=timeout)
    except queue.Empty:
        return None


def stop(*clients):
    for c in clients:
        c.disconnect()
        c.loop_stop()


def scenario_pubsub():
    for proto in (4, 5):
        for qos in (0, 1, 2):
            sub = client(proto)
            expect_connected(sub)
            granted = subscribe(sub, "a/+/c", qos)
            if granted != [qos]:
                fail(f"granted {granted} for qos {qos}")
            pub = client(proto)
            expect_connected(pub)
            info = pub.publish("a/b/c", f"m{proto}{qos}".encode(), qos)
            info.wait_for_publish(5)
            msg = receive(sub)
            if msg is None or msg.payload != f"m{proto}{qos}".encode() or msg.qos != qos:
                fail(f"proto {proto} qos {qos}: got {msg and (msg.payload, msg.qos)}")
            pub.publish("x/y", b"other", qos).wait_for_publish(5)
            if receive(sub, 0.3) is not None:
                fail("a non-matching topic was delivered")
            stop(sub, pub)


def scenario_retained():
    pub = client(4)
    expect_connected(pub)
    pub.publish("r/1", b"kept", 1, retain=True).wait_for_publish(5)
    sub = client(5)
    expect_connected(sub)
    subscribe(sub, "r/#", 1)
    msg = receive(sub)
    if msg is None or msg.payload != b"kept" or not msg.retain:
        fail(f"retained message: {msg and (msg.payload, msg.retain)}")
    pub.publish("r/1", b"", 1, retain=True).wait_for_publish(5)
    # live delivery of the empty retained message to the existing subscriber: the topic is
    # cleared by the time it comes
    if receive(sub) is None:
        fail("the empty retained message was not delivered live")
    later = client(4)
    expect_connected(later)
    subscribe(later, "r/#", 1)
    if receive(later, 0.5) is not None:
        fail("an empty retained payload did not clear the topic")
    stop(pub, sub, later)


def scenario_will():
    sub = client(4)
    expect_connected(sub)
    subscribe(sub, "wills/#", 1)
    dying = client(4, will=("wills/one", b"gone", 1, False))
    expect_connected(dying)
    dying.loop_stop()
    dying.socket().close()
    msg = receive(sub)
    if msg is None or msg.payload != b"gone":
        fail("the will was not published after an abrupt close")
    polite = client(5, will=("wills/two", b"never", 0, False))
    expect_connected(polite)
    stop(polite)
    if receive(sub, 0.5) is not None:
        fail("the will was published after a DISCONNECT")
    stop(sub)


def props(packet_type, **values):
    p = Properties(packet_type)
    for name, value in values.items():
        setattr(p, name, value)
    return p


def abrupt_close(c):
    c.loop_stop()
    c.socket().close()


def arrival(sub, earliest, latest):
    """The next message, failing unless it comes between `earliest` and `latest` seconds."""
    start = time.time()
    msg = receive(sub, latest)
    waited = time.time() - start
    if msg is None:
        fail(f"nothing arrived within {latest}s")
    if waited < earliest:
        fail(f"{msg.topic} arrived after {waited:.2f}s, before {earliest}s")
    print(f"{msg.topic} arrived after {waited:.2f}s")
    return msg


def vanish(client_id, topic, payload, will_delay, session_expiry=None, **will_props):
    """An MQTT 5 client with a delayed will that loses its connection without a DISCONNECT."""
    connect_props = None
    if session_expiry is not None:
        connect_props = props(PacketTypes.CONNECT, SessionExpiryInterval=session_expiry)
    will = props(PacketTypes.WILLMESSAGE, WillDelayInterval=will_delay, **will_props)
    c = client(5, client_id=client_id, will=(topic, payload, 1, False, will),
               properties=connect_props)
    expect_connected(c)
    abrupt_close(c)


def scenario_will_delay():
    sub = client(5)
    expect_connected(sub)
    subscribe(sub, "wd/#", 1)

    # Delayed by its interval, sent without the delay property but with the others. The upper
    # bounds only end the waits: each is well short of what else would send the will.
    vanish("wd-1", "wd/1", b"late", 1, 30, ContentType="text/plain")
    msg = arrival(sub, 0.7, 20)
    if msg.payload != b"late" or getattr(msg.properties, "ContentType", None) != "text/plain":
        fail(f"delayed will: {msg.payload!r} {msg.properties}")
    if getattr(msg.properties, "WillDelayInterval", None) is not None:
        fail("the will delay interval was forwarded to subscribers")

    # Back before the delay passed: never sent. The delay leaves a slow machine time to come
    # back, and the check waits past it.
    # A client that came back too late proves nothing: tried again, with the will it let go.
    for attempt in range(3):
        cid = f"wd-2-{attempt}"
        vanish(cid, "wd/2", b"never", 5, 30)
        gone = time.time()
        time.sleep(0.3)
        back = client(5, client_id=cid, clean=False,
                      properties=props(PacketTypes.CONNECT, SessionExpiryInterval=30))
        if not expect_connected(back):
            fail("the returning client found no session")
        came_back = time.time() - gone
        print(f"came back after {came_back:.2f}s")
        if came_back < 4.5:
            if receive(sub, 6.5 - (time.time() - gone)) is not None:
                fail("a will was sent although its client came back within the delay")
            stop(back)
            break
        receive(sub, 7)
        stop(back)
    else:
        fail("the client never came back within the will's delay")

    # The session ends before the delay: the will goes out with the session's end.
    vanish("wd-3", "wd/3", b"session over", 60, 1)
    if arrival(sub, 0.7, 20).payload != b"session over":
        fail("the will did not come with the end of the session")

    # No session to outlive the connection: at once, whatever the delay.
    vanish("wd-4", "wd/4", b"now", 60)
    if arrival(sub, 0, 20).payload != b"now":
        fail("the will of a session without expiry was not sent at once")

    # A clean start ends the waiting session: its will goes out then.
    vanish("wd-5", "wd/5", b"replaced", 60, 60)
    time.sleep(0.3)
    fresh = client(5, client_id="wd-5", clean=True)
    expect_connected(fresh)
    if arrival(sub, 0, 20).payload != b"replaced":
        fail("a clean start did not release the waiting will")
    stop(fresh, sub)


def scenario_session_expiry():
    pub = client(4)
    expect_connected(pub)

    def keeper(seconds, clean=False):
        c = client(5, client_id="se-1", clean=clean,
                   properties=props(PacketTypes.CONNECT, SessionExpiryInterval=seconds))
        return c, expect_connected(c)

    # Long enough for a slow machine to come back in time.
    first, _ = keeper(10, clean=True)
    subscribe(first, "se/#", 1)
    stop(first)
    time.sleep(0.2)
    pub.publish("se/a", b"kept", 1).wait_for_publish(5)
    again, present = keeper(1)
    if not present:
        fail("the session did not outlive its connection")
    msg = receive(again)
    if msg is None or msg.payload != b"kept":
        fail("the message queued while away was not delivered")
    stop(again)
    # The interval of the last CONNECT (1 s) passes: the session and what it queued are gone.
    time.sleep(0.2)
    pub.publish("se/b", b"lost", 1).wait_for_publish(5)
    time.sleep(1.8)
    late, present = keeper(30)
    if present:
        fail("a session outlived its expiry interval")
    if receive(late, 0.5) is not None:
        fail("an expired session's queue was delivered")
    # A DISCONNECT that sets the interval to 0 ends the session with the connection.
    subscribe(late, "se/#", 1)
    late.disconnect(properties=props(PacketTypes.DISCONNECT, SessionExpiryInterval=0))
    late.loop_stop()
    time.sleep(0.3)
    last, present = keeper(30)
    if present:
        fail("the session survived a DISCONNECT with expiry 0")
    stop(last, pub)


def scenario_persistent():
    sub = client(4, client_id="keeper", clean=False)
    expect_connected(sub)
    subscribe(sub, "p/#", 1)
    stop(sub)
    time.sleep(0.2)
    pub = client(4)
    expect_connected(pub)
    pub.publish("p/q", b"while away", 1).wait_for_publish(5)
    again = client(4, client_id="keeper", clean=False)
    present = expect_connected(again)
    if not present:
        fail("session present not set")
    msg = receive(again)
    if msg is None or msg.payload != b"while away":
        fail("the queued message was not delivered on reconnect")
    stop(again)
    clean = client(4, client_id="keeper", clean=True)
    if expect_connected(clean):
        fail("a clean session reported a session present")
    stop(pub, clean)


def scenario_expiry():
    # A session that expires one second after its connection ended, which the broker has let go
    # of by then (no keep-alive to watch).
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    props = Properties(PacketTypes.CONNECT)
    props.SessionExpiryInterval = 1
    brief = client(5, client_id="brief", clean=False, properties=props, keepalive=0)
    expect_connected(brief)
    subscribe(brief, "e/#", 1)
    stop(brief)
    time.sleep(2.5)
    longer = Properties(PacketTypes.CONNECT)
    longer.SessionExpiryInterval = 600
    again = client(5, client_id="brief", clean=False, properties=longer, keepalive=0)
    if expect_connected(again):
        fail("the session outlived its expiry interval")
    # Left behind for the stop: one waiting to expire, one that never expires.
    subscribe(again, "e/#", 1)
    stop(again)
    kept = client(4, client_id="kept", clean=False)
    expect_connected(kept)
    subscribe(kept, "k/#", 1)
    stop(kept)
    time.sleep(0.2)


def scenario_share():
    members = [client(5) for _ in range(2)]
    for m in members:
        expect_connected(m)
        subscribe(m, "$share/g/s/#", 0)
    pub = client(5)
    expect_connected(pub)
    for i in range(10):
        pub.publish(f"s/{i}", b"x", 0)
    start = time.time()
    while sum(m.messages.qsize() for m in members) < 10 and time.time() - start < WAIT:
        time.sleep(0.02)
    print(f"shared messages in after {time.time() - start:.2f}s")
    time.sleep(0.3)  # for any message past the ten
    counts = [m.messages.qsize() for m in members]
    if counts != [5, 5]:
        fail(f"round robin gave {counts}")
    stop(pub, *members)


def scenario_identity():
    org_a = client(4, client_id="same", username="org-a")
    expect_connected(org_a)
    org_b = client(4, client_id="same", username="org-b")
    expect_connected(org_b)
    time.sleep(0.3)
    if not org_a.disconnects.empty():
        fail("a client of another user took over the session")
    taker = client(4, client_id="same", username="org-a")
    expect_connected(taker)
    try:
        org_a.disconnects.get(timeout=WAIT)
    except queue.Empty:
        fail("the same user and identifier did not take the session over")
    stop(org_b, taker)
    for cid in ("__cx_internal_publisher", "__cx_internal_publisher-x", "__cx_test1"):
        intruder = client(4, client_id=cid, username=cid, password="guess")
        rc, _ = connack(intruder)
        if rc != 5:
            fail(f"internal identifier {cid} admitted with rc {rc}")
        intruder.loop_stop()


def connect_outcome(port, protocol):
    """The CONNACK code, or "closed", of a client of that protocol on that port."""
    c = mqtt.Client(client_id="lvl", protocol=protocol)
    got = queue.Queue()
    c.on_connect = lambda *a: got.put(a[3] if isinstance(a[3], int) else a[3].value)
    c.on_disconnect = lambda *a: got.put("closed")
    c.connect(HOST, port)
    c.loop_start()
    try:
        return got.get(timeout=WAIT)
    except queue.Empty:
        fail(f"no answer on port {port}")
    finally:
        c.loop_stop()


def scenario_levels():
    if connect_outcome(V4, mqtt.MQTTv5) == 0:
        fail("the 3.1.1 listener admitted an MQTT 5 client")
    if connect_outcome(V5, mqtt.MQTTv311) == 0:
        fail("the MQTT 5 listener admitted a 3.1.1 client")


def raw_connect(port, client_id):
    s = socket.create_connection((HOST, port))
    body = b"\x00\x04MQTT\x04\x02\x00\x3c" + len(client_id).to_bytes(2, "big") + client_id
    s.sendall(b"\x10" + bytes([len(body)]) + body)
    ack = s.recv(4)
    if ack[:2] != b"\x20\x02" or ack[3] != 0:
        fail(f"raw CONNECT refused: {ack!r}")
    return s


def closed_within(s, seconds):
    s.settimeout(seconds)
    try:
        while True:
            data = s.recv(1024)
            if not data:
                return True
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True


def scenario_limits():
    silent = socket.create_connection((HOST, V4))
    start = time.time()
    if not closed_within(silent, WAIT):
        fail("a silent TCP client was not closed")
    waited = time.time() - start
    if waited < 0.2:
        fail(f"a silent TCP client was closed too early ({waited:.2f}s)")
    sub = client(4)
    expect_connected(sub)
    subscribe(sub, "big/#", 0)
    big = raw_connect(V4, b"big")
    payload = b"x" * 70000
    body = len(b"big/t").to_bytes(2, "big") + b"big/t" + payload
    length = len(body)
    varint = bytearray()
    while True:
        byte = length % 128
        length //= 128
        varint.append(byte | (0x80 if length else 0))
        if not length:
            break
    big.sendall(b"\x30" + bytes(varint) + body)
    if not closed_within(big, WAIT):
        fail("an oversized packet did not close its connection")
    if receive(sub, 0.3) is not None:
        fail("the oversized packet was delivered")
    pub = client(4)
    expect_connected(pub)
    pub.publish("big/ok", b"fine", 0)
    msg = receive(sub)
    if msg is None or msg.payload != b"fine":
        fail("another connection suffered from the oversized packet")
    stop(sub, pub)


def scenario_confined():
    # The broker confines users to topics under their user name and admits u1/secret and u2/other.
    refused = client(4, username="u1", password="wrong")
    rc, _ = connack(refused)
    if rc != 5:
        fail(f"a wrong password was admitted ({rc})")
    refused.loop_stop()
    one = client(4, username="u1", password="secret")
    expect_connected(one)
    two = client(5, username="u2", password="other")
    expect_connected(two)
    if subscribe(one, "u2/#", 0) != [0x80]:
        fail("a subscription outside the user's namespace was granted")
    if subscribe(one, "u1/#", 0) != [0]:
        fail("a subscription inside the user's namespace was refused")
    if subscribe(two, "$share/g/u2/#", 0) != [0]:
        fail("a shared subscription inside the namespace was refused")
    two.publish("u1/x", b"intrusion", 1).wait_for_publish(5)
    if receive(one, 0.5) is not None:
        fail("a publish outside the user's namespace was delivered")
    one.publish("u1/y", b"own", 0)
    msg = receive(one)
    if msg is None or msg.payload != b"own":
        fail("a publish inside the namespace was not delivered")
    stop(one, two)


globals()["scenario_" + SCENARIO]()
print("OK")
