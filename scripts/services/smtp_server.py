"""SMTP peer of the e-mail tests, on Debian's aiosmtpd (run it with /usr/bin/python3).

Usage: smtp_server.py <state-dir>

Listeners, all on loopback:
  starttls  STARTTLS offered; AUTH PLAIN and LOGIN after it; SMTPUTF8 on
  implicit  TLS from the first byte on port 465 of a loopback address of its own (root only)
  plain     no STARTTLS; AUTH PLAIN and LOGIN over plain text; SMTPUTF8 on
  cram      no STARTTLS; only CRAM-MD5 offered (it always fails)
  legacy    STARTTLS offered; neither SMTPUTF8 nor 8BITMIME
  weak      STARTTLS offered, its TLS only 1.2 with AES128-SHA (RSA key exchange, CBC)
Every delivered message becomes <state-dir>/mail/<n>.json (listener, peer port, NOOPs seen on its
connection before it, envelope, MAIL options and the data); every connection adds a line
"<listener> <peer port>" to <state-dir>/connections.log. Recipients whose address starts with
"reject" are refused with 550. When all listeners are bound, <state-dir>/ready holds their ports.
"""

import asyncio
import json
import os
import random
import socket
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

state = sys.argv[1]
maildir = os.path.join(state, "mail")
os.makedirs(maildir, exist_ok=True)
USER = "mailer"
PASSWORD = os.urandom(9).hex()
counter = 0


def make_certificates(addresses):
    """A CA and a server certificate for localhost and the given addresses, signed by it."""
    san = ",".join(["DNS:localhost"] + ["IP:" + a for a in addresses])
    script = f"""set -e; cd '{state}'
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvane-smtp-test-ca \
  -keyout ca.key -out ca.crt >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr \
  >/dev/null 2>&1
printf 'subjectAltName={san}\\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out server.crt >/dev/null 2>&1
"""
    subprocess.run(["sh", "-c", script], check=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(state, "server.crt"), os.path.join(state, "server.key"))
    return context


def weak_context():
    """The server certificate offered only over TLS 1.2 with AES128-SHA."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("AES128-SHA")
    context.load_cert_chain(os.path.join(state, "server.crt"), os.path.join(state, "server.key"))
    return context


def bind(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    return sock


def bind_implicit():
    """Port 465 on a free loopback address other than 127.0.0.1, or nothing without root."""
    if os.geteuid() != 0:
        return None
    candidates = [f"127.0.{b}.{c}" for b in range(0, 4) for c in range(2, 255)]
    random.shuffle(candidates)
    for address in candidates[:200]:
        try:
            return bind(address, 465)
        except OSError:
            continue
    return None


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        if auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode():
            return AuthResult(success=True)
    return AuthResult(success=False, handled=False)


class Recorder:
    def __init__(self, name, hide=()):
        self.name = name
        self.hide = hide
        self.noops = {}

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if not any(h in r for h in self.hide)]

    async def handle_NOOP(self, server, session, envelope, arg):
        self.noops[session.peer] = self.noops.get(session.peer, 0) + 1
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global counter
        counter += 1
        record = {
            "listener": self.name,
            "peer_port": session.peer[1],
            "noops_before": self.noops.get(session.peer, 0),
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "data": envelope.content.decode("utf-8", "replace"),
        }
        path = os.path.join(maildir, f"{counter:06d}.json")
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


class CramOnly(Recorder):
    async def auth_CRAM__MD5(self, server, args):
        return AuthResult(success=False)


class CountingSMTP(SMTP):
    def connection_made(self, transport):
        first = self.transport is None
        super().connection_made(transport)
        if first:
            with open(os.path.join(state, "connections.log"), "a") as f:
                f.write(f"{self.event_handler.name} {self.session.peer[1]}\n")


async def main():
    implicit_socket = bind_implicit()
    implicit_address = implicit_socket.getsockname()[0] if implicit_socket else None
    tls = make_certificates(["127.0.0.1"] + ([implicit_address] if implicit_address else []))
    loop = asyncio.get_running_loop()
    ready = {"user": USER, "password": PASSWORD}
    listeners = [
        ("starttls", Recorder("starttls"), dict(tls_context=tls, enable_SMTPUTF8=True)),
        ("plain", Recorder("plain"), dict(auth_require_tls=False, enable_SMTPUTF8=True)),
        ("cram", CramOnly("cram"),
         dict(auth_require_tls=False, auth_exclude_mechanism=["PLAIN", "LOGIN"])),
        ("legacy", Recorder("legacy", hide=("8BITMIME",)), dict(tls_context=tls)),
        ("weak", Recorder("weak"), dict(tls_context=weak_context(), enable_SMTPUTF8=True)),
    ]
    servers = []
    for name, handler, options in listeners:
        def factory(handler=handler, options=options):
            return CountingSMTP(handler, authenticator=authenticator, **options)
        server = await loop.create_server(factory, sock=bind("127.0.0.1", 0))
        servers.append(server)
        ready[name] = server.sockets[0].getsockname()[1]
    if implicit_socket:
        handler = Recorder("implicit")

        def implicit_factory():
            return CountingSMTP(handler, authenticator=authenticator, auth_require_tls=False,
                                enable_SMTPUTF8=True)
        servers.append(await loop.create_server(implicit_factory, sock=implicit_socket, ssl=tls))
        ready["implicit"] = implicit_address
    with open(os.path.join(state, "ready.tmp"), "w") as f:
        json.dump(ready, f)
    os.rename(os.path.join(state, "ready.tmp"), os.path.join(state, "ready"))
    await asyncio.Event().wait()


asyncio.run(main())
