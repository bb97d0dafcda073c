#!/usr/bin/python3
"""The driver of scripts/cluster/faults.sh, run inside the driver's network namespace.

It starts the three nodes, keeps a workload on them (realtime subscribers and publishes,
compare-and-set state writes, suspended runs, the minute schedule), injects the five faults on a
timeline aligned to the minute (a `* * * * *` schedule needs the turn of a minute inside each
fault that concerns it), checks the invariants per fault and writes results.json and table.md
into the output directory. It exits 1 when an invariant does not hold.
"""

import argparse
import asyncio
import json
import math
import os
import resource
import signal
import subprocess
import sys
import time
import uuid

import websockets

NIL_ORG = "00000000-0000-0000-0000-000000000000"
PORT = 4111
PG_ADDRESS = "198.18.0.2"
ADDRESSES = {"n1": "198.18.0.11", "n2": "198.18.0.12", "n3": "198.18.0.13"}
# CORVANE__WS_MESH_GOSSIP_SECS of the nodes.
GOSSIP = 2.0
# A mesh delivery's three attempts take at most about 9.4 s; a subscriber must have been there
# from just before a publish until this long after its answer to be owed the message.
DELIVERY_WINDOW = 10.0
RESUME_LEASE = 300.0
PARKS_PER_KIND = 4
# A record's set holds at most 5000 ids: each stretch writes to a fresh key every so often.
KEY_SECONDS = 20
SUBSCRIBERS_PER_NODE = 2
PUBLISH_EVERY = 0.2
INCREMENT_PAUSE = 0.1
INCREMENTERS_PER_NODE = 2


def log(*parts):
    stamp = time.strftime("%H:%M:%S", time.gmtime())
    print(f"[{stamp}] " + " ".join(str(p) for p in parts), flush=True)


# ---------------------------------------------------------------------------------------------
# HTTP, one request per connection.

class Answer:
    """outcome: "ok" (an answer came), "refused" (no connection: nothing was sent) or "unknown"
    (sent, no answer: it may or may not have been carried out)."""

    def __init__(self, outcome, status=None, body=None, error=None):
        self.outcome, self.status, self.body, self.error = outcome, status, body, error

    def json(self):
        try:
            return json.loads(self.body)
        except (TypeError, ValueError):
            return None


async def http(address, method, path, body=None, timeout=10.0):
    payload = b"" if body is None else json.dumps(body).encode()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(address, PORT), 5.0)
    except (OSError, asyncio.TimeoutError) as e:
        return Answer("refused", error=repr(e))
    try:
        head = (f"{method} {path} HTTP/1.1\r\nhost: {address}:{PORT}\r\nconnection: close\r\n"
                f"content-type: application/json\r\ncontent-length: {len(payload)}\r\n\r\n")
        writer.write(head.encode() + payload)
        await writer.drain()
        raw = await asyncio.wait_for(reader.read(-1), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return Answer("unknown", error=repr(e))
    finally:
        writer.close()
    head, _, rest = raw.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return Answer("unknown", error="no status line")
    if b"transfer-encoding: chunked" in head.lower():
        rest = dechunk(rest)
    return Answer("ok", status, rest.decode(errors="replace"))


def dechunk(data):
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += data[:size]
        data = data[size + 2:]
    return out


# ---------------------------------------------------------------------------------------------
# The database, through psql.

class Database:
    def __init__(self, url):
        self.url = url

    def rows(self, sql):
        """The rows of a query as a list of dicts (json_agg of the query)."""
        wrapped = f"SELECT coalesce(json_agg(q), '[]'::json) FROM ({sql}) q"
        done = subprocess.run(["psql", self.url, "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", wrapped],
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"psql: {done.stderr.strip()}")
        return json.loads(done.stdout)

    def execute(self, sql):
        done = subprocess.run(["psql", self.url, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql],
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"psql: {done.stderr.strip()}")

    async def rows_async(self, sql):
        return await asyncio.get_running_loop().run_in_executor(None, self.rows, sql)


# ---------------------------------------------------------------------------------------------
# Nodes.

class Node:
    def __init__(self, name, tag, work, corvane):
        self.name, self.address = name, ADDRESSES[name]
        self.namespace = f"{tag}{name}"
        self.dir = os.path.join(work, name)
        self.corvane = corvane
        self.proc = None
        self.expected_exit = False
        self.unexpected_exits = []

    def start(self):
        with open(os.path.join(self.dir, "env")) as f:
            settings = [line.strip() for line in f if line.strip()]
        command = ["ip", "netns", "exec", self.namespace, "unshare", "--uts", "--",
                   "sh", "-c", 'hostname "$1" && shift && exec "$@"', "sh", self.name,
                   "env", "-i", *settings, self.corvane, "server",
                   "--config-dir", os.path.join(self.dir, "configs"),
                   "--address", "0.0.0.0", "--port", str(PORT), "--metrics-address", "off"]
        log_file = open(os.path.join(self.dir, "log"), "ab")
        self.proc = subprocess.Popen(command, stdout=log_file, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.dir, start_new_session=True)
        log_file.close()
        self.expected_exit = False
        with open(os.path.join(self.dir, "pid"), "w") as f:
            f.write(str(self.proc.pid))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def kill(self):
        self.expected_exit = True
        self.signal(signal.SIGKILL)
        self.proc.wait()

    def check_exit(self):
        if self.proc is not None and self.proc.poll() is not None and not self.expected_exit:
            self.unexpected_exits.append((time.time(), self.proc.returncode))
            self.expected_exit = True

    def stop(self):
        """Ctrl-C, then SIGKILL after 10 s."""
        if not self.alive():
            return
        self.expected_exit = True
        self.signal(signal.SIGCONT)
        self.signal(signal.SIGINT)

    def wait_stopped(self):
        if self.proc is None:
            return
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.proc.wait()

    async def ready(self, limit=30.0):
        deadline = time.time() + limit
        while time.time() < deadline:
            if not self.alive():
                raise RuntimeError(f"{self.name} exited at start; see {self.name}.log")
            answer = await http(self.address, "GET", "/readyz", timeout=2.0)
            if answer.outcome == "ok" and answer.status == 200:
                return time.time()
            await asyncio.sleep(0.2)
        raise RuntimeError(f"{self.name} not ready within {limit} s")

    def log_lines(self):
        lines = []
        try:
            with open(os.path.join(self.dir, "log"), errors="replace") as f:
                for line in f:
                    try:
                        lines.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return lines


def stop_nodes(nodes):
    for node in nodes:
        node.stop()
    for node in nodes:
        node.wait_stopped()


def nft(node, ruleset):
    subprocess.run(["ip", "netns", "exec", node.namespace, "nft", "-f", "-"], input=ruleset,
                   text=True, check=True)


def drop_rules(addresses):
    """A table that drops every packet to and from the addresses, in the node's own namespace."""
    members = ", ".join(addresses)
    return ("table inet cluster_fault {\n"
            f"  chain out {{ type filter hook output priority 0; policy accept; ip daddr {{ {members} }} drop; }}\n"
            f"  chain in {{ type filter hook input priority 0; policy accept; ip saddr {{ {members} }} drop; }}\n"
            "}\n")


def heal(node):
    nft(node, "delete table inet cluster_fault\n")


# ---------------------------------------------------------------------------------------------
# The workload.

class Subscriber:
    def __init__(self, name, node):
        self.name, self.node = name, node
        self.received = {}  # message id -> receive times
        self.windows = []  # [since, until] of each subscription; until None while open

    async def run(self, stopping):
        url = f"ws://{self.node.address}:{PORT}/ws/{NIL_ORG}/production/chat"
        while not stopping.is_set():
            window = None
            try:
                async with websockets.connect(url, ping_interval=None, open_timeout=3,
                                              close_timeout=1, max_queue=None) as ws:
                    await ws.send('{"cx_subscribe":"cluster"}')
                    ack = json.loads(await asyncio.wait_for(ws.recv(), 5))
                    if ack != {"cx_subscribed": ["cluster"]}:
                        raise RuntimeError(f"unexpected subscribe answer {ack}")
                    window = [time.time(), None]
                    self.windows.append(window)
                    async for frame in ws:
                        now = time.time()
                        message = json.loads(frame)
                        if message.get("cx_channel") == "cluster":
                            self.received.setdefault(message["data"]["id"], []).append(now)
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException, RuntimeError):
                pass
            finally:
                if window is not None:
                    window[1] = time.time()
            await asyncio.sleep(0.3)


class Workload:
    def __init__(self, nodes):
        self.nodes = nodes
        self.publishes = []  # {id, node, sent, answered, outcome}
        self.increments = []  # {key, id, node, sent, answered, outcome}
        self.state_key = "inc-none-start"
        self.subscribers = [Subscriber(f"{n.name}.s{i}", n)
                            for n in nodes.values() for i in range(SUBSCRIBERS_PER_NODE)]
        self.stopping = asyncio.Event()
        self.tasks = []
        self.in_flight = set()

    def start(self):
        for s in self.subscribers:
            self.tasks.append(asyncio.create_task(s.run(self.stopping)))

    def start_load(self):
        self.tasks.append(asyncio.create_task(self.publisher()))
        for node in self.nodes.values():
            for i in range(INCREMENTERS_PER_NODE):
                self.tasks.append(asyncio.create_task(self.incrementer(node, i)))

    def spawn(self, coroutine):
        task = asyncio.create_task(coroutine)
        self.in_flight.add(task)
        task.add_done_callback(self.in_flight.discard)

    async def publisher(self):
        order = list(self.nodes.values())
        seq = 0
        while not self.stopping.is_set():
            node = order[seq % len(order)]
            self.spawn(self.publish_one(node, f"m{seq}"))
            seq += 1
            await asyncio.sleep(PUBLISH_EVERY)

    async def publish_one(self, node, mid):
        record = {"id": mid, "node": node.name, "sent": time.time()}
        self.publishes.append(record)
        answer = await http(node.address, "POST", "/cluster/publish", {"id": mid, "from": node.name},
                            timeout=60.0)
        record["answered"] = time.time()
        if answer.outcome == "ok":
            record["outcome"] = "ok" if answer.status == 200 else "failed"
        else:
            record["outcome"] = answer.outcome

    async def incrementer(self, node, index):
        n = 0
        while not self.stopping.is_set():
            key = f"{self.state_key}~{int(time.time() // KEY_SECONDS)}"
            record = {"key": key, "id": f"{node.name}-{index}-{n}", "node": node.name,
                      "sent": time.time()}
            n += 1
            self.increments.append(record)
            answer = await http(node.address, "POST", "/cluster/increment",
                                {"key": record["key"], "id": record["id"]}, timeout=90.0)
            record["answered"] = time.time()
            if answer.outcome != "ok":
                record["outcome"] = answer.outcome
            else:
                data = answer.json() or {}
                new = (((data.get("data") or {}).get("Add") or {}).get("data") or {}).get("was_new")
                record["outcome"] = "done" if answer.status == 200 and new is True else "failed"
                record["status"] = answer.status
                if record["outcome"] == "failed":
                    record["error"] = answer.body[:300]
            await asyncio.sleep(INCREMENT_PAUSE)

    async def stop(self):
        self.stopping.set()
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        if self.in_flight:
            await asyncio.wait(list(self.in_flight), timeout=70)


# ---------------------------------------------------------------------------------------------
# Suspended runs.

class Parks:
    def __init__(self):
        self.runs = []  # {id, kind, phase, node, parked, outcome}

    async def park(self, phase, node, kinds=("delayed", "approval"), count=PARKS_PER_KIND):
        async def one(kind, i):
            rid = f"{phase}-{kind}-{i}-{uuid.uuid4().hex[:8]}"
            answer = await http(node.address, "POST", f"/cluster/{kind}", {"id": rid}, timeout=30)
            ok = answer.outcome == "ok" and answer.status == 202
            run = {"id": rid, "kind": kind, "phase": phase, "node": node.name, "parked": ok,
                   "answer": answer.status if answer.outcome == "ok" else answer.outcome}
            self.runs.append(run)
            return run
        return await asyncio.gather(*(one(k, i) for k in kinds for i in range(count)))

    async def call_back(self, runs, nodes, limit=45.0):
        """Posts each approval's callback to the given nodes in turn until one takes it."""
        async def one(run, i):
            deadline = time.time() + limit
            attempt = 0
            failed_before = False
            while time.time() < deadline:
                node = nodes[(i + attempt) % len(nodes)]
                attempt += 1
                answer = await http(node.address, "POST", f"/_cx/resume/{NIL_ORG}/{run['id']}",
                                    {"approved": True}, timeout=60)
                if answer.outcome == "ok" and answer.status == 202:
                    run["called_back"] = node.name
                    return
                if answer.outcome == "ok" and answer.status == 404 and failed_before:
                    run["called_back"] = f"{node.name} (an earlier attempt took it)"
                    return
                failed_before = failed_before or answer.outcome != "refused"
                await asyncio.sleep(0.5)
            run["called_back"] = None
        waiting = [r for r in runs if r["kind"] == "approval" and r["parked"]]
        await asyncio.gather(*(one(r, i) for i, r in enumerate(waiting)))


async def until(t):
    delay = t - time.time()
    if delay > 0:
        await asyncio.sleep(delay)


async def in_thread(function, *args):
    return await asyncio.get_running_loop().run_in_executor(None, function, *args)


async def wait_resumed(database, runs, deadline):
    ids = [r["id"] for r in runs if r["parked"]]
    if not ids:
        return True
    listed = ",".join("'" + i + "'" for i in ids)
    while time.time() < deadline:
        rows = await database.rows_async(
            f"SELECT count(DISTINCT id) AS n FROM cluster_resumes WHERE step = 'done' AND id IN ({listed})")
        if rows[0]["n"] >= len(ids):
            return True
        await asyncio.sleep(1.0)
    return False


# ---------------------------------------------------------------------------------------------
# The faults. Each returns its record: name, victim, span (from its first step to the end of its
# settling), window (the fault itself: start to heal) and what it parked.

class Run:
    def __init__(self, args):
        self.args = args
        self.database = Database(args.db_url)
        self.nodes = {name: Node(name, args.tag, args.work, args.corvane) for name in ADDRESSES}
        self.workload = Workload(self.nodes)
        self.parks = Parks()
        self.faults = []
        self.spans = []  # (start, end, name) of every stretch with its own state key

    def key_for(self, name):
        self.workload.state_key = f"inc-{name}"
        return self.workload.state_key

    def others(self, victim):
        return [n for n in self.nodes.values() if n is not victim]

    async def begin(self, name, parker, **park):
        """A fault's first steps: a state key of its own and the runs it parks on `parker`."""
        record = {"name": name, "span": [time.time(), None], "key": self.key_for(name)}
        record["runs"] = await self.parks.park(name, parker, **park)
        return record

    @staticmethod
    def end(record, victim, start, healed, mesh, label):
        """The fault's record as the checks read it: the node it is about, its start and heal, and
        whom the mesh loses meanwhile ("node": all the node's traffic, "partition": the traffic
        between the node and the others, None: nothing)."""
        record.update(victim=victim.name if victim else None, start=start, heal=healed, mesh=mesh,
                      label=label)
        record["span"][1] = time.time()
        return record

    async def fault_kill(self, boundary, victim):
        record = await self.begin("kill", victim)
        runs = record["runs"]
        await until(boundary - 8)
        start = time.time()
        log(f"kill -9 {victim.name}")
        victim.kill()
        await until(boundary - 6)
        await self.parks.call_back(runs, self.others(victim))
        # Down until the other nodes have resumed what it parked (a resumer pass every 30 s).
        await wait_resumed(self.database, runs, boundary + 30)
        log(f"restart {victim.name}")
        victim.start()
        healed = await victim.ready()
        await until(healed + GOSSIP + 3)
        return self.end(record, victim, start, healed, "node",
                        f"kill -9 of {victim.name}, restarted after {healed - start:.0f} s")

    async def around_minute(self, name, boundary, victim, inject, undo, lead, tail, settle, mesh,
                            describe):
        """A fault from `lead` seconds before the turn of the minute to `tail` after it; the
        callbacks of the runs it parked go to the other nodes meanwhile."""
        record = await self.begin(name, victim)
        await until(boundary - lead)
        start = time.time()
        await in_thread(inject)
        await until(boundary - lead + 2)
        callbacks = asyncio.create_task(self.parks.call_back(record["runs"], self.others(victim)))
        await until(boundary + tail)
        await in_thread(undo)
        healed = time.time()
        await callbacks
        await until(healed + settle)
        return self.end(record, victim, start, healed, mesh, describe(healed - start))

    async def fault_pause(self, boundary, victim):
        def stop():
            log(f"SIGSTOP {victim.name}")
            victim.signal(signal.SIGSTOP)

        def wake():
            log(f"SIGCONT {victim.name}")
            victim.signal(signal.SIGCONT)
        return await self.around_minute(
            "pause", boundary, victim, stop, wake, 6, 10, GOSSIP + 3, "node",
            lambda secs: f"SIGSTOP of {victim.name} for {secs:.0f} s, then SIGCONT")

    async def fault_pg_cut(self, boundary, victim):
        def cut():
            log(f"cut {victim.name} off from PostgreSQL")
            nft(victim, drop_rules([PG_ADDRESS]))

        def mend():
            log(f"heal {victim.name}'s link to PostgreSQL")
            heal(victim)
        return await self.around_minute(
            "pg-cut", boundary, victim, cut, mend, 6, 12, 3, None,
            lambda secs: f"{victim.name} cut off from PostgreSQL for {secs:.0f} s (its packets dropped)")

    async def fault_partition(self, victim):
        record = await self.begin("partition", victim)
        runs = record["runs"]
        await asyncio.sleep(1)
        start = time.time()
        log(f"cut {victim.name} off from its mesh peers")
        await in_thread(nft, victim, drop_rules([n.address for n in self.others(victim)]))
        await asyncio.sleep(2)
        # The callbacks go to the partitioned node itself: it still has the database.
        callbacks = asyncio.create_task(self.parks.call_back(runs, [victim]))
        await asyncio.sleep(13)
        log(f"heal {victim.name}'s mesh links")
        await in_thread(heal, victim)
        healed = time.time()
        await callbacks
        await until(healed + GOSSIP + 6)
        return self.end(record, victim, start, healed, "partition",
                        f"{victim.name} cut off from its mesh peers for {healed - start:.0f} s "
                        "(PostgreSQL still reachable)")

    async def fault_pg_restart(self, boundary):
        record = await self.begin("pg-restart", self.nodes["n2"])
        runs = record["runs"]
        await until(boundary - 2)
        start = time.time()
        log("PostgreSQL restart (down 4 s)")
        await in_thread(lambda: subprocess.run(
            ["ip", "netns", "exec", f"{self.args.tag}pg", "bash", self.args.postgres_script,
             "restart", os.path.join(self.args.work, "pg"), "4"], check=True))
        healed = time.time()
        log("PostgreSQL is back")
        await self.parks.call_back(runs, list(self.nodes.values()))
        await until(healed + 3)
        return self.end(record, None, start, healed, None,
                        f"PostgreSQL restart (fast shutdown, down {healed - start:.0f} s)")

    async def fault_long_pause(self):
        """A node paused while it resumes a run, for longer than the run's lease."""
        record = await self.begin("long-pause", self.nodes["n1"], kinds=("slow",), count=1)
        runs = record["runs"]
        rid = runs[0]["id"]
        holder = None
        deadline = time.time() + 60
        while holder is None and time.time() < deadline:
            rows = await self.database.rows_async(
                f"SELECT node FROM cluster_resumes WHERE id = '{rid}' AND step = 'started'")
            if rows:
                holder = self.nodes[rows[0]["node"]]
            else:
                await asyncio.sleep(0.2)
        if holder is None:
            raise RuntimeError("the slow run was not resumed within 60 s")
        start = time.time()
        log(f"SIGSTOP {holder.name} while it resumes {rid}, for {RESUME_LEASE + 40:.0f} s")
        holder.signal(signal.SIGSTOP)
        await asyncio.sleep(RESUME_LEASE + 40)
        holder.signal(signal.SIGCONT)
        healed = time.time()
        log(f"SIGCONT {holder.name}")
        await wait_resumed(self.database, runs, healed + 60)
        await asyncio.sleep(5)
        return self.end(record, holder, start, healed, "node",
                        f"SIGSTOP of {holder.name} for {healed - start:.0f} s while it resumes a "
                        "suspended run (past the 300 s lease)")

    async def between(self, name, t):
        """No fault until t, on a state key of its own."""
        span_start = time.time()
        key = self.key_for(name)
        await until(t)
        self.faults.append({"name": name, "victim": None, "key": key, "start": None, "heal": None,
                            "span": [span_start, time.time()], "runs": [], "mesh": None,
                            "label": "no fault", "baseline": True})

    async def main(self):
        began = time.time()
        self.database.execute(
            "CREATE TABLE cluster_beats (id bigserial PRIMARY KEY, started text NOT NULL, "
            "node text NOT NULL, at timestamptz NOT NULL DEFAULT now());"
            "CREATE TABLE cluster_resumes (id text NOT NULL, node text NOT NULL, "
            "step text NOT NULL DEFAULT 'done', at timestamptz NOT NULL DEFAULT now());")
        for node in self.nodes.values():
            node.start()
        for node in self.nodes.values():
            await node.ready()
        log("nodes ready")
        self.workload.start()
        # Every subscriber in place and announced by the gossip before anything is published.
        await asyncio.sleep(GOSSIP * 2 + 1)
        self.workload.start_load()
        ready = time.time()
        self.first_minute = math.ceil(ready / 60) * 60

        watcher = asyncio.create_task(self.watch_exits())
        n1, n2, n3 = self.nodes["n1"], self.nodes["n2"], self.nodes["n3"]
        lead = 12
        first = math.ceil((time.time() + lead + 1) / 60) * 60
        partition_first = first - lead - time.time() >= 26
        if partition_first:
            await self.between("none-0", time.time() + 2)
            self.faults.append(await self.fault_partition(n3))
        await self.between("none-1", first - lead)
        self.faults.append(await self.fault_kill(first, n1))
        await self.between("none-2", first + 60 - lead)
        self.faults.append(await self.fault_pause(first + 60, n2))
        if not partition_first:
            await self.between("none-3", time.time() + 2)
            self.faults.append(await self.fault_partition(n3))
        await self.between("none-4", first + 120 - lead)
        self.faults.append(await self.fault_pg_cut(first + 120, n3))
        await self.between("none-5", first + 180 - lead)
        self.faults.append(await self.fault_pg_restart(first + 180))
        if self.args.long_pause:
            await self.between("none-6", time.time() + 5)
            self.faults.append(await self.fault_long_pause())
        self.key_for("none-tail")
        # What is still suspended comes due and is resumed by a pass (every 30 s per node).
        await wait_resumed(self.database, self.parks.runs, time.time() + 40)
        await self.between("none-tail", time.time() + 1)
        self.last_minute = math.floor((time.time() - 3) / 60) * 60
        log("stopping the workload")
        await self.workload.stop()
        watcher.cancel()
        for node in self.nodes.values():
            node.check_exit()
        self.ended = time.time()
        stop_nodes(self.nodes.values())
        self.elapsed = time.time() - began

    async def watch_exits(self):
        while True:
            for node in self.nodes.values():
                node.check_exit()
            await asyncio.sleep(0.5)


# ---------------------------------------------------------------------------------------------
# What the run leaves for the checks: everything they read, saved as raw.json so that the report
# can be made again from a finished run (driver.py --report DIR).

def snapshot(run):
    database = run.database
    claim_failures = []
    for node in run.nodes.values():
        for line in node.log_lines():
            if line.get("fields", {}).get("message", "").startswith("tick claim query failed"):
                claim_failures.append({"node": node.name, "t": parse_time(line["timestamp"])})
    return {
        "first_minute": run.first_minute, "last_minute": run.last_minute, "ended": run.ended,
        "elapsed": run.elapsed, "faults": run.faults, "parks": run.parks.runs,
        "publishes": run.workload.publishes, "increments": run.workload.increments,
        "subscribers": [{"name": s.name, "node": s.node.name, "received": s.received,
                         "windows": s.windows} for s in run.workload.subscribers],
        "claims": database.rows(
            "SELECT extract(epoch FROM scheduled_minute)::bigint AS minute, claimed_by "
            "FROM cx_scheduler_ticks WHERE config_name = 'cluster' AND interface_name = 'beat'"),
        "beats": database.rows("SELECT started, node FROM cluster_beats"),
        "resumes": database.rows("SELECT id, node, step FROM cluster_resumes"),
        "state": database.rows("SELECT key, value, version FROM cx_state WHERE namespace = 'cluster'"),
        "pending": [r["id"] for r in database.rows(
            "SELECT payload::jsonb #>> '{input,body,id}' AS id FROM cx_deferred_runs")],
        "claim_failures": claim_failures,
        "exits": {n.name: n.unexpected_exits for n in run.nodes.values() if n.unexpected_exits},
    }


def parse_time(text):
    # 2026-12-28T00:47:40.709313Z
    base, _, frac = text.rstrip("Z").partition(".")
    t = time.mktime(time.strptime(base, "%Y-%m-%dT%H:%M:%S")) - time.timezone
    return t + (float("0." + frac) if frac else 0.0)


# ---------------------------------------------------------------------------------------------
# The invariants.

def fault_at(faults, t, margin=1.0):
    for f in faults:
        if f.get("start") is not None and f["start"] - margin <= t <= f["heal"] + margin:
            return f
    return None


def span_of(faults, t):
    for f in faults:
        if f["span"][0] <= t <= f["span"][1]:
            return f
    return None


def count(items):
    out = {}
    for item in items:
        out[item] = out.get(item, 0) + 1
    return out


def check_schedule(raw):
    """Invariant 1: each minute once across the cluster; a minute nobody claimed is missed and
    reported, never run twice."""
    claims, beats, failures = {}, {}, {}
    for r in raw["claims"]:
        claims.setdefault(int(r["minute"]), []).append(r["claimed_by"])
    for r in raw["beats"]:
        beats.setdefault(int(r["started"]) // 60000 * 60, []).append(r["node"])
    for f in raw["claim_failures"]:
        failures.setdefault(int(f["t"] // 60 * 60), set()).add(f["node"])
    minutes = []
    for m in range(int(raw["first_minute"]), int(raw["last_minute"]) + 1, 60):
        c, b = claims.get(m, []), beats.get(m, [])
        if len(b) > 1:
            verdict = "twice"
        elif b and not c:
            verdict = "unclaimed run"
        elif c and b:
            verdict = "once" if b[0] == c[0] else "run by another node than its claimer"
        elif c:
            verdict = "claimed, not run"
        else:
            verdict = "missed, reported" if failures.get(m) else "missed, unreported"
        fault = fault_at(raw["faults"], m)
        minutes.append({"minute": time.strftime("%H:%M", time.gmtime(m)), "claimed_by": c,
                        "ran_on": b, "claim_failed_on": sorted(failures.get(m, [])),
                        "verdict": verdict, "fault": fault["name"] if fault else "none"})
    return minutes


def check_runs(raw):
    """Invariant 2: each suspended run resumed exactly once; for a killed node, by another."""
    done, started = {}, {}
    for r in raw["resumes"]:
        (done if r["step"] == "done" else started).setdefault(r["id"], []).append(r["node"])
    pending = set(raw["pending"])
    victims = {f["name"]: f["victim"] for f in raw["faults"]}
    out = []
    for p in raw["parks"]:
        ran = done.get(p["id"], [])
        if not p["parked"]:
            verdict = "not parked (refused)"
        elif len(ran) == 1:
            verdict = "once"
            if p["phase"] == "kill" and ran[0] == victims.get("kill"):
                verdict = "once, by the killed node after its restart"
        elif len(ran) > 1:
            verdict = "twice" if len(ran) == 2 else f"{len(ran)} times"
        elif p["id"] in pending:
            verdict = "still suspended"
        else:
            verdict = "lost"
        out.append({**p, "verdict": verdict, "resumed_on": ran,
                    "started_on": started.get(p["id"], [])})
    return out


def check_state(raw):
    """Invariant 3: per key, every write answered as done is in the record, none answered as
    failed is, and the version (one per write) equals the number of ids (none twice)."""
    records = {r["key"]: r for r in raw["state"]}
    sent_by_key = {}
    for i in raw["increments"]:
        sent_by_key.setdefault(i["key"], []).append(i)
    result = {}
    for key, sent in sorted(sent_by_key.items()):
        record = records.get(key)
        ids = set(json.loads(record["value"])) if record else set()
        version = int(record["version"]) if record else 0
        by = {}
        for i in sent:
            by.setdefault(i.get("outcome", "unknown"), set()).add(i["id"])
        done, failed = by.get("done", set()), by.get("failed", set())
        unknown, refused = by.get("unknown", set()), by.get("refused", set())
        result[key] = {
            "sent": len(sent), "done": len(done), "failed": len(failed), "unknown": len(unknown),
            "refused": len(refused), "version": version, "ids": len(ids),
            "lost": len(done - ids), "failed_but_written": len(failed & ids),
            "refused_but_written": len(refused & ids), "unknown_written": len(unknown & ids),
            "twice": version - len(ids), "foreign": len(ids - {i["id"] for i in sent}),
        }
    return result


def covered(windows, since, until):
    return any(w[0] <= since and (w[1] is None or w[1] >= until) for w in windows)


def check_messages(raw):
    """Invariant 4: every subscriber on a reachable node receives each message once; none ever
    receives one twice."""
    faults = [f for f in raw["faults"] if f.get("mesh")]
    subs = raw["subscribers"]
    stats = {}

    def bucket(name):
        return stats.setdefault(name, {"published": 0, "owed": 0, "received_once": 0, "missing": 0,
                                       "excused": 0, "excused_received": 0, "duplicates": 0,
                                       "failed_but_received": 0, "unsubscribed": 0,
                                       "within_gossip_sent": 0,
                                       "within_gossip_received": 0, "examples": []})

    for m in raw["publishes"]:
        span = span_of(raw["faults"], m["sent"])
        s = bucket(span["name"] if span else "none")
        s["published"] += 1
        answered = m.get("answered", m["sent"] + 60)
        for sub in subs:
            times = sub["received"].get(m["id"], [])
            if len(times) > 1:
                s["duplicates"] += len(times) - 1
                if len(s["examples"]) < 5:
                    s["examples"].append(f"{m['id']} {m['node']}->{sub['name']} x{len(times)}")
            if m.get("outcome") != "ok":
                if m.get("outcome") == "failed" and times:
                    s["failed_but_received"] += 1
                continue
            excuse = None
            for f in faults:
                lo, hi = m["sent"] - 0.5, answered + 2.0
                if hi < f["start"] or lo > f["heal"] + GOSSIP + 0.5:
                    continue
                ends = {m["node"], sub["node"]}
                if f["victim"] in ends and (f["mesh"] == "node" or len(ends) == 2):
                    excuse = f["name"]
                    if f["mesh"] == "partition" and m["sent"] >= f["heal"]:
                        s["within_gossip_sent"] += 1
                        s["within_gossip_received"] += 1 if times else 0
            # Another node learns of a subscription from the next announcement of its node.
            lead = 0.2 if sub["node"] == m["node"] else GOSSIP + 0.5
            owed_until = min([answered + DELIVERY_WINDOW] + times[:1])
            if excuse is None and not covered(sub["windows"], m["sent"] - lead, owed_until):
                excuse = "not subscribed throughout"
            if excuse is not None:
                s["excused"] += 1
                s["excused_received"] += 1 if times else 0
                if excuse == "not subscribed throughout":
                    s["unsubscribed"] += 1
                continue
            s["owed"] += 1
            if times:
                s["received_once"] += 1
            else:
                s["missing"] += 1
                if len(s["examples"]) < 5:
                    s["examples"].append(f"{m['id']} {m['node']}->{sub['name']} missing")
    return stats


def tally(head, items, nodes_field, nodes_word):
    """'head: 3 once, 1 lost (by n1,n2)': the items' verdicts and the nodes that acted."""
    verdicts = count(i["verdict"] for i in items)
    nodes = ",".join(sorted({n for i in items for n in i[nodes_field]}))
    return (f"{head}: " + ", ".join(f"{n} {v}" for v, n in sorted(verdicts.items())) +
            (f" ({nodes_word} {nodes})" if nodes else ""))


def add_up(dicts):
    total = {}
    for d in dicts:
        for field, value in d.items():
            if isinstance(value, int):
                total[field] = total.get(field, 0) + value
    return total


def report(raw, out):
    schedule = check_schedule(raw)
    runs = check_runs(raw)
    state = check_state(raw)
    messages = check_messages(raw)

    broken = []
    rows = []
    baseline = {"name": "none", "label": "no fault (the stretches between faults)",
                "victim": None, "key": None}
    for f in [baseline] + [f for f in raw["faults"] if not f.get("baseline")]:
        name, cells = f["name"], {}
        is_baseline = f is baseline
        # 1. The minute schedule.
        minutes = [m for m in schedule if m["fault"] == name]
        if minutes:
            cells[1] = tally(f"{len(minutes)} min", minutes, "ran_on", "on")
            bad = [m for m in minutes if m["verdict"] not in ("once", "missed, reported")]
            if bad:
                broken.append(f"{name}: schedule {bad}")
        else:
            cells[1] = "no turn of a minute"
        # 2. Suspended runs.
        parked = [r for r in runs if r["phase"] == name]
        if parked:
            cells[2] = tally(f"{len(parked)} parked on {parked[0]['node']}", parked, "resumed_on",
                             "by")
            allowed = ("once", "twice") if name == "long-pause" else ("once",)
            bad = [(r["id"], r["verdict"]) for r in parked if r["verdict"] not in allowed]
            if bad:
                broken.append(f"{name}: suspended runs {bad}")
        else:
            cells[2] = "—"
        # 3. State writes.
        keys = [k for k in state if (is_baseline and k.startswith("inc-none")) or
                k.split("~")[0] == f.get("key")]
        if keys:
            t = add_up(state[k] for k in keys)
            cells[3] = (f"{t['done']} done, {t['failed']} failed, {t['unknown']} unknown, "
                        f"{t['refused']} refused: version {t['version']} = {t['ids']} ids; "
                        f"lost {t['lost']}, twice {t['twice']}, failed yet written "
                        f"{t['failed_but_written'] + t['refused_but_written']}, unknown written "
                        f"{t['unknown_written']}")
            if t["lost"] or t["twice"] or t["failed_but_written"] or t["refused_but_written"] or \
                    t["foreign"]:
                broken.append(f"{name}: state {t}")
        # 4. Realtime messages.
        spans = [x["name"] for x in raw["faults"] if (is_baseline and x.get("baseline")) or
                 x["name"] == name] + (["none"] if is_baseline else [])
        t = add_up(messages.get(x, {}) for x in spans)
        if t:
            not_there = (f", {t['unsubscribed']} to a subscriber not there throughout"
                         if t["unsubscribed"] else "")
            text = (f"{t['published']} published, {t['owed']} deliveries owed: "
                    f"{t['received_once']} once, {t['missing']} missing; {t['duplicates']} "
                    f"duplicates; not owed: {t['excused'] - t['unsubscribed']} to or from an "
                    f"unreachable node{not_there} ({t['excused_received']} of them arrived)")
            if t["within_gossip_sent"]:
                text += (f"; sent within {GOSSIP:.0f} s after the heal: "
                         f"{t['within_gossip_received']}/{t['within_gossip_sent']} arrived")
            cells[4] = text
            if t["missing"] or t["duplicates"] or t["failed_but_received"]:
                examples = [e for x in spans for e in messages.get(x, {}).get("examples", [])]
                broken.append(f"{name}: realtime {t} {examples[:8]}")
        # 5. The paused node.
        if name in ("pause", "long-pause"):
            taken = [m for m in minutes if f["victim"] in m["ran_on"]]
            again = [r for r in parked if r["verdict"] != "once"]
            k = add_up(state[x] for x in keys)
            cells[5] = (f"minutes {f['victim']} ran that others held: {len(taken)}; runs it resumed "
                        f"after another node took them: {len(again)}"
                        f"{' (past the lease: the design allows it)' if again and name == 'long-pause' else ''}"
                        f"; state writes over a newer version: {k.get('twice', 0) + k.get('lost', 0)}")
            if taken or k.get("twice") or k.get("lost") or (again and name == "pause"):
                broken.append(f"{name}: paused node {taken} {again}")
        else:
            cells[5] = "—"
        rows.append((f["label"], cells))

    if raw["exits"]:
        broken.append(f"nodes that ended on their own: {raw['exits']}")

    table = ["| fault | 1. each minute once | 2. suspended runs once | 3. state writes | "
             "4. realtime once | 5. paused node |", "|---|---|---|---|---|---|"]
    for label, cells in rows:
        table.append("| " + label + " | " + " | ".join(cells.get(i, "") for i in range(1, 6)) + " |")
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(raw["ended"]))
    summary = (f"Run of {stamp}, {raw['elapsed']:.0f} s: {len(schedule)} minutes, "
               f"{len(raw['parks'])} suspended runs, {len(raw['increments'])} state writes, "
               f"{len(raw['publishes'])} publishes to {len(raw['subscribers'])} subscribers.")
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write(summary + "\n\n" + "\n".join(table) + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"summary": summary, "schedule": schedule, "runs": runs, "state": state,
                   "messages": messages, "broken": broken}, f, indent=1)
    print(summary)
    print("\n".join(table))
    for b in broken:
        print("BROKEN:", b)
    return not broken


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", help="make the report again from DIR/raw.json")
    parser.add_argument("--tag")
    parser.add_argument("--work")
    parser.add_argument("--out")
    parser.add_argument("--corvane")
    parser.add_argument("--db-url")
    parser.add_argument("--postgres-script")
    parser.add_argument("--long-pause", action="store_true")
    args = parser.parse_args()
    # A bound on this process's memory, on a machine shared with others.
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    if args.report:
        with open(os.path.join(args.report, "raw.json")) as f:
            raw = json.load(f)
        sys.exit(0 if report(raw, args.report) else 1)
    run = Run(args)
    # A stop from outside (the CI bound) still stops the nodes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        asyncio.run(run.main())
    finally:
        stop_nodes(run.nodes.values())
    raw = snapshot(run)
    with open(os.path.join(args.out, "raw.json"), "w") as f:
        json.dump(raw, f, default=str)
    sys.exit(0 if report(raw, args.out) else 1)


if __name__ == "__main__":
    main()
