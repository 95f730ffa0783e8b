#!/usr/bin/env python3
"""Headless Chromium driven over its DevTools socket on loopback.

chromium_page.py PORT PAGE PROBE_FILE [OPEN [USER_AGENT]]
    Opens http://127.0.0.1:PORT/PAGE (or /OPEN, which leads to PAGE), waits
    until the page has loaded, then evaluates the JavaScript of PROBE_FILE,
    whose promise gives a JSON text, and prints that JSON. With USER_AGENT
    the browser sends that user agent. With ZK_SCREENSHOT set the page is
    photographed whole into that PNG file once it has loaded, before the
    probe.
"""

import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


async def evaluate(ws, ident, expression):
    await ws.send_json({"id": ident, "method": "Runtime.evaluate",
                        "params": {"expression": expression, "awaitPromise": True,
                                   "returnByValue": True}})
    async for message in ws:
        data = json.loads(message.data)
        if data.get("id") == ident:
            return data
    raise EOFError("DevTools socket closed")


async def devtools(port, page, probe):
    import aiohttp
    async with aiohttp.ClientSession() as session:
        async with session.get("http://127.0.0.1:%d/json/list" % port) as answer:
            targets = await answer.json()
        target = next(t for t in targets if t.get("type") == "page")
        async with session.ws_connect(target["webSocketDebuggerUrl"], max_msg_size=0) as ws:
            # Until the page itself has loaded (a navigation drops the context).
            deadline = time.time() + 15
            ident = 1
            while True:
                data = await evaluate(ws, ident, "location.href + ' ' + document.readyState")
                ident += 1
                value = data.get("result", {}).get("result", {}).get("value", "")
                if value.endswith(page + " complete") or value.endswith(page + " interactive"):
                    break
                if time.time() > deadline:
                    raise RuntimeError("page not loaded: %s" % value)
                await asyncio.sleep(0.05)
            shot = os.environ.get("ZK_SCREENSHOT")
            if shot:
                await asyncio.sleep(1.0)
                ident += 1
                await ws.send_json({"id": ident, "method": "Page.captureScreenshot",
                                    "params": {"format": "png",
                                               "captureBeyondViewport": True}})
                async for message in ws:
                    answer = json.loads(message.data)
                    if answer.get("id") == ident:
                        with open(shot, "wb") as f:
                            f.write(base64.b64decode(answer["result"]["data"]))
                        break
                ident += 1
            data = await evaluate(ws, ident, probe)
            value = data.get("result", {}).get("result", {}).get("value")
            if not isinstance(value, str):
                raise RuntimeError("page probe failed: %s" % json.dumps(data)[:2000])
            return json.loads(value)


def run_page(port, page, probe, start=None, user_agent=None):
    """Opens http://127.0.0.1:PORT/PAGE in headless Chromium, waits for the page
    to load and returns the JSON value of the promise that `probe` (page
    JavaScript) yields. With `start` that path is opened instead, and PAGE is
    waited for where it leads."""
    profile = tempfile.mkdtemp(prefix="zk-chromium-")
    process = subprocess.Popen(
        ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0"]
        + (["--user-agent=" + user_agent] if user_agent else [])
        + ["http://127.0.0.1:%d/%s" % (port, page if start is None else start)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        active = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not os.path.exists(active) or os.path.getsize(active) == 0:
            if time.time() > deadline or process.poll() is not None:
                raise RuntimeError("Chromium gave no DevTools port")
            time.sleep(0.05)
        with open(active) as f:
            devtools_port = int(f.readline().strip())
        # The page may still be loading: give the target list a moment.
        deadline = time.time() + 15
        while True:
            try:
                return asyncio.run(devtools(devtools_port, page, probe))
            except StopIteration:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
    finally:
        os.killpg(process.pid, 9)
        process.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    with open(sys.argv[3]) as f:
        probe = f.read()
    start = sys.argv[4] if len(sys.argv) > 4 else None
    user_agent = sys.argv[5] if len(sys.argv) > 5 else None
    print(json.dumps(run_page(int(sys.argv[1]), sys.argv[2], probe, start, user_agent)))


if __name__ == "__main__":
    main()
