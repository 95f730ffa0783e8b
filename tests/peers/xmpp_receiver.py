#!/usr/bin/python3
"""An XMPP account that signs in to a loopback server and records every
message it receives as one JSON line (from, type, body) in a file. Prints
READY once it is online, so that messages to its bare address reach it."""

import argparse
import json
import logging
import sys

import slixmpp


class Receiver(slixmpp.ClientXMPP):
    def __init__(self, jid, password, out):
        super().__init__(jid, password)
        self.out = out
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("failed_auth", lambda _: self.fail("authentication failed"))

    def fail(self, why):
        print("FAILED " + why, flush=True)
        sys.exit(1)

    async def on_start(self, _):
        self.send_presence()
        print("READY", flush=True)

    def on_message(self, msg):
        record = {"from": str(msg["from"].bare), "type": msg["type"], "body": msg["body"]}
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--jid", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)
    receiver = Receiver(args.jid, args.password, args.out)
    receiver.ca_certs = args.ca
    receiver.connect(address=("127.0.0.1", args.port), force_starttls=True)
    receiver.process(forever=True)


if __name__ == "__main__":
    main()
