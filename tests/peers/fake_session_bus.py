#!/usr/bin/python3
"""Fakes of systemd-logind (org.freedesktop.login1) and of the desktop session
manager (org.gnome.SessionManager) on one bus, for the session-end tests.

Every call and event is written to the record file as one JSON line. Lines on
standard input emit signals: "shutdown" (PrepareForShutdown(true)), "query"
(QueryEndSession), "end" (EndSession), "stop" (Stop). Inhibit returns the
write end of a pipe; the fake records "lock-released" when it sees EOF.

usage: fake_session_bus.py BUS_ADDRESS RECORD_FILE [--no-logind] [--no-manager]
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOGIN = "org.freedesktop.login1"
LOGIN_MANAGER = "org.freedesktop.login1.Manager"
SM = "org.gnome.SessionManager"
SM_CLIENT = "org.gnome.SessionManager.ClientPrivate"
CLIENT_PATH = "/org/gnome/SessionManager/Client1"

record_path = sys.argv[2]


def record(**fields):
    with open(record_path, "a") as out:
        out.write(json.dumps(fields) + "\n")


class Logind(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method(LOGIN_MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        record(call="Inhibit", args=[what, who, why, mode])
        read_end, write_end = os.pipe()

        def released(fd, condition):
            record(event="lock-released")
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_IN, released)
        handle = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handle

    @dbus.service.signal(LOGIN_MANAGER, signature="b")
    def PrepareForShutdown(self, starting):
        record(signal="PrepareForShutdown", args=[bool(starting)])


class Client(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, CLIENT_PATH)

    @dbus.service.method(SM_CLIENT, in_signature="bs")
    def EndSessionResponse(self, ok, reason):
        record(call="EndSessionResponse", args=[bool(ok), str(reason)])

    @dbus.service.signal(SM_CLIENT, signature="u")
    def QueryEndSession(self, flags):
        record(signal="QueryEndSession")

    @dbus.service.signal(SM_CLIENT, signature="u")
    def EndSession(self, flags):
        record(signal="EndSession")

    @dbus.service.signal(SM_CLIENT, signature="")
    def Stop(self):
        record(signal="Stop")


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/gnome/SessionManager")

    @dbus.service.method(SM, in_signature="ss", out_signature="o")
    def RegisterClient(self, app_id, startup_id):
        record(call="RegisterClient", args=[str(app_id), str(startup_id)])
        return dbus.ObjectPath(CLIENT_PATH)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    keep = []
    logind = client = None
    if "--no-logind" not in sys.argv:
        keep.append(dbus.service.BusName(LOGIN, bus))
        logind = Logind(bus)
    if "--no-manager" not in sys.argv:
        keep.append(dbus.service.BusName(SM, bus))
        Manager(bus)
        client = Client(bus)
    loop = GLib.MainLoop()

    def command(fd, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        word = line.strip()
        if word == "shutdown" and logind:
            logind.PrepareForShutdown(True)
        elif word == "query" and client:
            client.QueryEndSession(0)
        elif word == "end" and client:
            client.EndSession(0)
        elif word == "stop" and client:
            client.Stop()
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    record(event="ready")
    loop.run()


if __name__ == "__main__":
    main()
