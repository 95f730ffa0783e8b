#!/usr/bin/python3
"""Fakes of systemd-logind (org.freedesktop.login1, with one session), of the
desktop session manager (org.gnome.SessionManager) and of the desktop's
screen saver (org.freedesktop.ScreenSaver) on one bus, for the session-end,
power and remote-session tests.

Every call and event is written to the record file as one JSON line. Lines on
standard input emit signals: "shutdown" (PrepareForShutdown(true)), "query"
(QueryEndSession), "end" (EndSession), "stop" (Stop), "remote-on" and
"remote-off" (the session's Remote property changes, PropertiesChanged).
Inhibit returns the write end of a pipe; the fake records "lock-released"
with the lock's "what" when it sees EOF. The screen saver's Inhibit returns
cookies counting from 7.

usage: fake_session_bus.py BUS_ADDRESS RECORD_FILE [--no-logind] [--no-manager]
       [--no-screensaver]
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
SESSION_PATH = "/org/freedesktop/login1/session/_31"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
SCREENSAVER = "org.freedesktop.ScreenSaver"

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
            record(event="lock-released", what=str(what))
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_IN, released)
        handle = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handle

    @dbus.service.method(LOGIN_MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        record(call="GetSessionByPID")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.signal(LOGIN_MANAGER, signature="b")
    def PrepareForShutdown(self, starting):
        record(signal="PrepareForShutdown", args=[bool(starting)])


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.remote = False

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "Remote":
            return dbus.Boolean(self.remote)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Remote": dbus.Boolean(self.remote)}

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        record(signal="PropertiesChanged", args=[bool(changed.get("Remote"))])

    def set_remote(self, remote):
        self.remote = remote
        self.PropertiesChanged(SESSION, {"Remote": dbus.Boolean(remote)},
                               dbus.Array([], signature="s"))


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.next_cookie = 7

    @dbus.service.method(SCREENSAVER, in_signature="ss", out_signature="u")
    def Inhibit(self, app, reason):
        cookie = self.next_cookie
        self.next_cookie += 1
        record(call="ScreenSaver.Inhibit", args=[str(app), str(reason)], cookie=cookie)
        return dbus.UInt32(cookie)

    @dbus.service.method(SCREENSAVER, in_signature="u")
    def UnInhibit(self, cookie):
        record(call="ScreenSaver.UnInhibit", cookie=int(cookie))

    @dbus.service.method(SCREENSAVER)
    def SimulateUserActivity(self):
        record(call="ScreenSaver.SimulateUserActivity")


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
    logind = client = session = None
    if "--no-logind" not in sys.argv:
        keep.append(dbus.service.BusName(LOGIN, bus))
        logind = Logind(bus)
        session = Session(bus)
    if "--no-screensaver" not in sys.argv:
        keep.append(dbus.service.BusName(SCREENSAVER, bus))
        keep.append(ScreenSaver(bus))
    if "--no-manager" not in sys.argv:
        keep.append(dbus.service.BusName(SM, bus))
        Manager(bus)
        client = Client(bus)
    loop = GLib.MainLoop()

    def run(word):
        if word == "shutdown" and logind:
            logind.PrepareForShutdown(True)
        elif word == "query" and client:
            client.QueryEndSession(0)
        elif word == "end" and client:
            client.EndSession(0)
        elif word == "stop" and client:
            client.Stop()
        elif word == "remote-on" and session:
            session.set_remote(True)
        elif word == "remote-off" and session:
            session.set_remote(False)

    pending = b""

    def command(fd, condition):
        # Several lines may arrive in one read: each is run, and a partial
        # line waits for its end.
        nonlocal pending
        data = os.read(fd, 4096)
        if not data:
            loop.quit()
            return False
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            run(line.decode().strip())
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    record(event="ready")
    loop.run()


if __name__ == "__main__":
    main()
