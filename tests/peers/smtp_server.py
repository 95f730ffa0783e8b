#!/usr/bin/env python3
"""An aiosmtpd SMTP server on loopback for the mail tests.

Each message received is kept in --dir as N.eml (the raw bytes after DATA)
and N.json ({"mail_from", "rcpt_tos", "tls", "auth"}). Modes:
  plain     no TLS offered
  starttls  STARTTLS offered and required before anything else
  implicit  TLS from the first byte
  authtls   STARTTLS offered; AUTH only after it, never required
  offertls  STARTTLS offered, never required; AUTH taken with or without it
  stall     plain, but DATA is never answered
  rcpt452   plain, every RCPT TO answered 452 4.5.3 Too many recipients
  rcpt550   plain, every RCPT TO answered 550 5.1.1 No such mailbox
  silent    accepts connections and never says a word
With --user/--password the server takes AUTH PLAIN and LOGIN for that one
account (535 otherwise); each AUTH is noted as a line of --dir/auth.jsonl
({"tls", "ok"}: whether it came over TLS, whether it was accepted). The test CA (ca.pem) and the server certificate for
127.0.0.1 are made in --dir with openssl when missing.

    smtp_server.py --port PORT --dir DIR --mode MODE [--user U --password P]
"""

import argparse
import asyncio
import itertools
import json
import os
import socket
import ssl
import subprocess
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

counter = itertools.count(1)


def make_certificates(folder):
    if os.path.exists(os.path.join(folder, "server.pem")):
        return
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(["openssl"] + args, cwd=folder, check=True,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run(["req", "-x509"] + key + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                                  "-subj", "/CN=ZorvKelm Mail Test CA"])
    run(["req"] + key + ["-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"])
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"])


RCPT_REFUSALS = {"rcpt452": "452 4.5.3 Too many recipients",
                 "rcpt550": "550 5.1.1 No such mailbox"}


class Keeper:
    def __init__(self, folder, stall, rcpt_refusal=None):
        self.folder = folder
        self.stall = stall
        self.rcpt_refusal = rcpt_refusal

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.rcpt_refusal:
            return self.rcpt_refusal
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.stall:
            await asyncio.sleep(3600)
        n = next(counter)
        base = os.path.join(self.folder, str(n))
        with open(base + ".eml", "wb") as eml:
            eml.write(envelope.original_content)
        record = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                  "tls": over_tls(server, session),
                  "auth": bool(session.authenticated)}
        with open(base + ".tmp", "w") as out:
            json.dump(record, out)
        os.rename(base + ".tmp", base + ".json")
        return "250 OK"


def over_tls(server, session):
    return session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None


def authenticator(user, password, folder):
    def check(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and \
            auth_data.login.decode() == user and auth_data.password.decode() == password
        with open(os.path.join(folder, "auth.jsonl"), "a") as out:
            out.write(json.dumps({"tls": over_tls(server, session), "ok": ok}) + "\n")
        return AuthResult(success=ok, handled=False)
    return check


def silent(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", default="plain")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()
    make_certificates(args.dir)
    if args.mode == "silent":
        silent(args.port)
        return
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"),
                            os.path.join(args.dir, "server.key"))
    handler = Keeper(args.dir, args.mode == "stall", RCPT_REFUSALS.get(args.mode))
    kwargs = {"hostname": "zk-mail-test", "ident": "ZK test SMTP"}
    if args.mode in ("starttls", "authtls", "offertls"):
        kwargs["tls_context"] = context
        kwargs["require_starttls"] = args.mode == "starttls"
    kwargs["auth_require_tls"] = args.mode in ("authtls", "starttls")
    if args.user:
        kwargs["authenticator"] = authenticator(args.user, args.password, args.dir)
    else:
        kwargs["auth_require_tls"] = False
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, **kwargs), host="127.0.0.1", port=args.port,
        ssl=context if args.mode == "implicit" else None))
    loop.run_forever()


if __name__ == "__main__":
    main()
