#!/usr/bin/env python3
"""Writes the CTest file of one GoogleTest program.

Every sanitized test process pays its start and its exit (the loader, the
sanitizer's set-up, Qt, the leak check at the end) before and after the test
it runs: about half a second of CPU, far more than most unit and widget tests
take. So the unit cases of a program run together, one process for up to
--chunk of them, and so do its GUI cases; such a test is named after the
program and a number ("zk_platform_tests:3"), and GoogleTest's own output
still names every case. Cases of "Integration" suites (real processes, peers
and clocks, each long by itself) and those matching --separate keep a CTest
test each, named "Suite.Case", so they spread over the run's parallel slots; on
a run with few cores, where the slots are busy anyway, up to
--integration-chunk cases of one suite share a process instead, as a test
named "Suite:1", "Suite:2" and so on.
Suites ending in "Child" are the halves tests run in a child process; cases
matching --exclude are left out; those matching --run-serial run alone;
those matching --realtime (held to the real clock) keep a test each, labelled
"realtime" too, which the test script may give a second run. A test holding a
case that matches a --lock NAME=REGEX holds the CTest resource lock NAME, so
tests that need one fixed resource (a well-known port) never run at once.
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile


def cmake_quote(text):
    return "[==[" + text + "]==]"


# Listings are kept by the program's build ID (the linker's hash of its bytes):
# a build of the same sources in another folder links the same bytes (the
# object files do not depend on the folder), so a fresh clone whose
# compilations all hit the compiler cache need not start its test programs to
# list them. ZK_TEST_LISTING_CACHE names the folder, or "off".
LISTING_CACHE_FORMAT = b"zk-listing-1"
LISTINGS_KEPT = 2000  # some ten kilobytes each


def listing_cache_folder():
    chosen = os.environ.get("ZK_TEST_LISTING_CACHE", "")
    if chosen == "off":
        return None
    if chosen:
        return chosen
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(home, "zorvkelm", "test-listings")


def build_id(program):
    """The GNU build ID the linker wrote from the program's bytes, or None."""
    with open(program, "rb") as binary:
        header = binary.read(64)
        if header[:6] != b"\x7fELF\x02\x01":  # 64-bit, little-endian
            return None
        phoff, = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        binary.seek(phoff)
        table = binary.read(phentsize * phnum)
        for index in range(phnum):
            kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", table, index * phentsize)
            if kind != 4:  # PT_NOTE
                continue
            binary.seek(offset)
            notes = binary.read(size)
            at = 0
            while at + 12 <= len(notes):
                namesz, descsz, note = struct.unpack_from("<III", notes, at)
                name_at = at + 12
                desc_at = name_at + ((namesz + 3) & ~3)
                if note == 3 and notes[name_at:name_at + namesz] == b"GNU\0":  # NT_GNU_BUILD_ID
                    return notes[desc_at:desc_at + descsz]
                at = desc_at + ((descsz + 3) & ~3)
    return None


def listing_key(program, env):
    """A hash of the program's bytes and of what else its listing reads."""
    digest = hashlib.sha256(LISTING_CACHE_FORMAT)
    identity = build_id(program)
    if identity:
        digest.update(identity)
    else:
        with open(program, "rb") as binary:
            for block in iter(lambda: binary.read(1 << 20), b""):
                digest.update(block)
    # GoogleTest's own variables (a filter, say) change what it lists.
    for name, value in sorted(env.items()):
        if name.startswith("GTEST_"):
            digest.update(f"\0{name}={value}".encode())
    return digest.hexdigest()


def cached_listing(folder, key):
    if not folder:
        return None
    path = os.path.join(folder, key)
    try:
        with open(path, encoding="utf-8") as kept:
            text = kept.read()
        os.utime(path)  # the oldest are dropped first
        return text
    except OSError:
        return None


def keep_listing(folder, key, text):
    """Stores a listing; a cache that cannot be written is only a slower build."""
    if not folder:
        return
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=folder, delete=False) as out:
            out.write(text)
        os.replace(out.name, os.path.join(folder, key))
        kept = [entry for entry in os.scandir(folder) if entry.is_file()]
        if len(kept) > LISTINGS_KEPT:
            kept.sort(key=lambda entry: entry.stat().st_mtime)
            for entry in kept[:len(kept) - LISTINGS_KEPT]:
                os.unlink(entry.path)
    except OSError:
        pass


def parse_listing(listing):
    suites = []  # [(suite, [case, ...])] in the program's order
    for line in listing.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text:
            continue
        if not line.startswith(" "):
            suites.append((text.rstrip("."), []))
        elif suites:
            suites[-1][1].append(text.strip())
    return suites


def list_cases(program, workdir, env, timeout):
    run_env = dict(os.environ)
    run_env.update(env)
    # A ThreadSanitizer program sleeps a second before it exits (for races
    # with threads still running then); a listing starts none.
    run_env.setdefault("TSAN_OPTIONS", "atexit_sleep_ms=0")
    # Nor has it anything for the leak check, whose scan at exit was a
    # quarter of an AddressSanitizer listing's time.
    asan = run_env.get("ASAN_OPTIONS", "")
    run_env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    folder = listing_cache_folder()
    key = listing_key(program, run_env)
    kept = cached_listing(folder, key)
    if kept is not None:
        return parse_listing(kept)
    listing = subprocess.run(
        [program, "--gtest_list_tests"], cwd=workdir, env=run_env, capture_output=True,
        text=True, timeout=timeout)
    if listing.returncode != 0:
        sys.exit(f"{program} --gtest_list_tests failed ({listing.returncode}):\n"
                 f"{listing.stdout}{listing.stderr}")
    keep_listing(folder, key, listing.stdout)
    return parse_listing(listing.stdout)


def label_of(suite):
    if suite.endswith("Integration"):
        return "integration"
    if suite.endswith("Gui"):
        return "gui"
    return "unit"


def suite_and_case(name):
    """"Suite.Case" of a test name: a parameterised case's instantiation
    prefix ("Rows/") and parameter suffix ("/h264") dropped."""
    return re.sub(r"^[^./]+/", "", re.sub(r"/[^.]*$", "", name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--timeout", type=int, required=True)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--exclude", default="")
    parser.add_argument("--separate", default="")
    parser.add_argument("--realtime", default="")
    parser.add_argument("--run-serial", default="")
    parser.add_argument("--lock", action="append", default=[])
    parser.add_argument("--chunk", type=int, default=32)
    parser.add_argument("--integration-chunk", type=int, default=1)
    args = parser.parse_args()

    env = dict(entry.split("=", 1) for entry in args.env)
    exclude = re.compile(args.exclude) if args.exclude else None
    separate = re.compile(args.separate) if args.separate else None
    realtime = re.compile(args.realtime) if args.realtime else None
    serial = re.compile(args.run_serial) if args.run_serial else None
    locks = [(name, re.compile(pattern)) for name, pattern in
             (entry.split("=", 1) for entry in args.lock)]
    # A listing takes about half a second of processor time, but the
    # ThreadSanitizer tree builds at the lowest priority while the other
    # tree's tests keep every core busy, and on two cores one such listing
    # waited past a minute for it.
    suites = list_cases(args.program, args.workdir, env, 900)

    common = ["WORKING_DIRECTORY", cmake_quote(args.workdir)]
    common += ["ENVIRONMENT"] + [cmake_quote(entry) for entry in args.env]

    lines = []

    def add(name, cases, label, timeout, per_case, more=()):
        pattern = ":".join(suite_case for suite_case in cases)
        lines.append(f"add_test({cmake_quote(name)} {cmake_quote(args.program)} "
                     f"{cmake_quote('--gtest_filter=' + pattern)})")
        properties = common + ["LABELS", cmake_quote(label), "TIMEOUT", str(timeout)] + list(more)
        held = [lock for lock, pattern in locks if any(pattern.search(case) for case in cases)]
        if held:
            properties += ["RESOURCE_LOCK", cmake_quote(";".join(held))]
        if per_case:
            # A case that skips itself shows as skipped; in a group the
            # others' results count.
            properties += ["SKIP_REGULAR_EXPRESSION", cmake_quote(r"\[  SKIPPED \]")]
        lines.append(f"set_tests_properties({cmake_quote(name)} PROPERTIES {' '.join(properties)})")

    def add_integration(suite, names):
        size = max(1, args.integration_chunk)
        chunks = [names[first:first + size] for first in range(0, len(names), size)]
        for number, chunk in enumerate(chunks, 1):
            if len(chunk) == 1:
                add(chunk[0], chunk, "integration", args.timeout, True)
            else:
                # Each case keeps the whole time-out it has alone.
                add(f"{suite}:{number}", chunk, "integration", args.timeout * len(chunk), False)

    program = os.path.basename(args.program)
    grouped = {"unit": [], "gui": []}
    for suite, cases in suites:
        if suite.endswith("Child"):
            continue
        names = [f"{suite}.{case}" for case in cases if not case.startswith("DISABLED_")]
        names = [name for name in names if not (exclude and exclude.search(name))]
        label = label_of(suite)
        together = []
        for name in names:
            held = realtime and realtime.search(suite_and_case(name))
            if serial and serial.search(name):
                add(name, [name], label + (";realtime" if held else ""), args.timeout, True,
                    ["RUN_SERIAL", "TRUE"])
            elif held:
                add(name, [name], label + ";realtime", args.timeout, True)
            elif separate and separate.search(name):
                add(name, [name], label, args.timeout, True)
            elif label == "integration":
                together.append(name)
            else:
                grouped[label].append(name)
        add_integration(suite, together)
    number = 0
    for label, names in grouped.items():
        for first in range(0, len(names), args.chunk):
            chunk = names[first:first + args.chunk]
            number += 1
            # Each case keeps the program's time-out, half of it at least.
            add(f"{program}:{number}", chunk, label,
                args.timeout * max(1, (len(chunk) + 1) // 2), False)

    with open(args.out + ".new", "w") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(args.out + ".new", args.out)


if __name__ == "__main__":
    main()
