#!/usr/bin/env python3
"""Reads one mail from standard input with Python's email parser and prints
what the mail tests look at as JSON:
  {"subject", "subject_lines", "from_name", "from_address", "to": [...],
   "date", "message_id", "content_type",
   "parts": [{"content_type", "content_id", "disposition", "filename",
              "data_b64"}],      # leaf parts, in order
   "text": the first text part, decoded}"""

import base64
import email
import email.header
import email.policy
import email.utils
import json
import sys

raw = sys.stdin.buffer.read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
head = raw.split(b"\r\n\r\n", 1)[0].decode("ascii", "replace")
subject_lines = 0
lines = head.split("\r\n")
for i, line in enumerate(lines):
    if line.lower().startswith("subject:"):
        subject_lines = 1
        while i + subject_lines < len(lines) and lines[i + subject_lines][:1] in (" ", "\t"):
            subject_lines += 1
# The From header as written (the default policy would tidy its blanks away).
raw_from = email.message_from_bytes(raw, policy=email.policy.compat32)["From"] or ""
name, address = email.utils.parseaddr(raw_from)
name = str(email.header.make_header(email.header.decode_header(name))) if name else ""
parts = []
text = None
for part in msg.walk():
    if part.is_multipart():
        continue
    payload = part.get_payload(decode=True) or b""
    if part.get_content_maintype() == "text" and text is None:
        text = payload.decode(part.get_content_charset() or "utf-8")
    parts.append({"content_type": part.get_content_type(),
                  "content_id": (part["Content-ID"] or "").strip("<>"),
                  "disposition": part.get_content_disposition() or "",
                  "filename": part.get_filename() or "",
                  "data_b64": base64.b64encode(payload).decode()})
json.dump({"subject": str(msg["Subject"] or ""), "subject_lines": subject_lines,
           "from_name": name, "from_address": address,
           "to": [a for _, a in email.utils.getaddresses([str(v) for v in msg.get_all("To", [])])],
           "date": str(msg["Date"] or ""), "message_id": str(msg["Message-ID"] or ""),
           "content_type": msg.get_content_type(), "parts": parts, "text": text or ""},
          sys.stdout)
