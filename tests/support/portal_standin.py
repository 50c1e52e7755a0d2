#!/usr/bin/python3
"""A stand-in for the desktop portals the Wayland paths use, on the session bus it is started on:
org.freedesktop.portal.RemoteDesktop (a keyboard-only session, NotifyKeyboardKeysym) and
org.freedesktop.portal.GlobalShortcuts (sessions, BindShortcuts, Activated/Deactivated).

Every call it takes is printed as one JSON line on stdout (and appended to --record). A test
drives it through org.dividavido.PortalStandIn at /org/dividavido/standin: Activate(id) and
Deactivate(id) emit the signals for the session that bound the id last; Calls() answers the
record so far as JSON.

  --interfaces remote-desktop,global-shortcuts   which portals to offer (others are missing)
  --refuse select|start|bind|create              answer that request with code 1 (the user said no)
  --devices N                                    the device bits Start grants (1 is the keyboard)
  --quiet                                        print only the ready line (for a reader that asks Calls())
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
CONTROL = "org.dividavido.PortalStandIn"

args = None
calls = []
record_file = None


def record(entry):
    calls.append(entry)
    line = json.dumps(entry)
    if not args.quiet:
        print(line, flush=True)
    if record_file:
        record_file.write(line + "\n")
        record_file.flush()


def plain(value):
    """dbus-python values as JSON."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, int)):
        return int(value)
    return str(value)


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.closed = False

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        record({"call": "Request.Close", "path": self.path})
        self.closed = True

    def answer_later(self, code, results):
        def emit():
            if not self.closed:
                self.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            self.remove_from_connection()
            return False
        GLib.idle_add(emit)


class Session(dbus.service.Object):
    def __init__(self, bus, path, kind):
        super().__init__(bus, path)
        self.path = path
        self.kind = kind
        self.started = False
        self.closed = False
        self.shortcuts = []

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        record({"call": "Session.Close", "kind": self.kind, "session": self.path})
        self.closed = True
        self.remove_from_connection()


class RemoteDesktopPortal(dbus.service.Object):
    """The helpers and RemoteDesktop; GlobalShortcuts below has a CreateSession of its own, and
    dbus-python finds each interface's method along the class hierarchy."""

    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.tokens = 0

    def offered(self, name):
        return name in args.interfaces

    def request(self, sender, options):
        token = str(options.get("handle_token", "t"))
        return Request(self.bus, f"{PATH}/request/{sender_part(sender)}/{token}")

    def new_session(self, sender, options, kind):
        token = str(options.get("session_handle_token", "s"))
        path = f"{PATH}/session/{sender_part(sender)}/{token}"
        self.sessions[path] = Session(self.bus, path, kind)
        return path

    def session(self, path, kind):
        s = self.sessions.get(str(path))
        if s is None or s.closed or s.kind != kind:
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.DBus.Error.AccessDenied")
        return s

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        versions = {RD: ("remote-desktop", 2), GS: ("global-shortcuts", 1)}
        if interface in versions and self.offered(versions[interface][0]) and prop == "version":
            return dbus.UInt32(versions[interface][1])
        raise dbus.exceptions.DBusException(f"no interface {interface}", name="org.freedesktop.DBus.Error.UnknownInterface")

    def check(self, name):
        if not self.offered(name):
            raise dbus.exceptions.DBusException("not offered", name="org.freedesktop.DBus.Error.UnknownMethod")

    def answer(self, req, step, results):
        if step in args.refuse:
            req.answer_later(1, {})
        else:
            req.answer_later(0, results)
        return dbus.ObjectPath(req.path)

    # ---- RemoteDesktop ----

    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.check("remote-desktop")
        req = self.request(sender, options)
        path = self.new_session(sender, options, "remote-desktop")
        record({"call": "RemoteDesktop.CreateSession", "session": path})
        return self.answer(req, "create", {"session_handle": dbus.String(path)})

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.check("remote-desktop")
        self.session(session, "remote-desktop")
        req = self.request(sender, options)
        record({"call": "RemoteDesktop.SelectDevices", "options": plain({k: v for k, v in options.items() if k != "handle_token"})})
        return self.answer(req, "select", {})

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.check("remote-desktop")
        s = self.session(session, "remote-desktop")
        req = self.request(sender, options)
        self.tokens += 1
        results = {"devices": dbus.UInt32(args.devices), "restore_token": dbus.String(f"restore-{self.tokens}")}
        if "start" not in args.refuse:
            s.started = True
        record({"call": "RemoteDesktop.Start"})
        return self.answer(req, "start", results)

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        s = self.session(session, "remote-desktop")
        if not s.started or not (args.devices & 1):
            raise dbus.exceptions.DBusException("the keyboard is not granted", name="org.freedesktop.DBus.Error.AccessDenied")
        record({"call": "NotifyKeyboardKeysym", "keysym": int(keysym), "state": int(state)})



class Portal(RemoteDesktopPortal):
    @dbus.service.method(GS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.check("global-shortcuts")
        req = self.request(sender, options)
        path = self.new_session(sender, options, "global-shortcuts")
        record({"call": "GlobalShortcuts.CreateSession", "session": path})
        return self.answer(req, "create", {"session_handle": dbus.String(path)})

    @dbus.service.method(GS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        self.check("global-shortcuts")
        s = self.session(session, "global-shortcuts")
        req = self.request(sender, options)
        bound = [(str(i), plain(p)) for i, p in shortcuts]
        record({"call": "GlobalShortcuts.BindShortcuts", "session": str(session), "shortcuts": bound})
        if "bind" not in args.refuse:
            s.shortcuts = [i for i, _ in bound]
        reply = dbus.Array([dbus.Struct((dbus.String(i), dbus.Dictionary({"description": dbus.String(p.get("description", "")),
                                                                          "trigger_description": dbus.String(p.get("preferred_trigger", ""))},
                                                                         signature="sv")))
                            for i, p in bound], signature="(sa{sv})")
        return self.answer(req, "bind", {"shortcuts": reply})

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    # ---- The test's controls ----

    def bound_session(self, shortcut_id):
        for s in reversed(list(self.sessions.values())):
            if s.kind == "global-shortcuts" and not s.closed and shortcut_id in s.shortcuts:
                return s.path
        raise dbus.exceptions.DBusException(f"nothing bound {shortcut_id}", name="org.freedesktop.DBus.Error.Failed")

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        self.Activated(dbus.ObjectPath(self.bound_session(shortcut_id)), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Deactivate(self, shortcut_id):
        self.Deactivated(dbus.ObjectPath(self.bound_session(shortcut_id)), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(calls)


def main():
    global args, record_file
    p = argparse.ArgumentParser()
    p.add_argument("--interfaces", default="remote-desktop,global-shortcuts")
    p.add_argument("--refuse", default="")
    p.add_argument("--devices", type=int, default=1)
    p.add_argument("--record")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    args.interfaces = [i for i in args.interfaces.split(",") if i]
    args.refuse = [r for r in args.refuse.split(",") if r]
    if args.record:
        record_file = open(args.record, "a")
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print(json.dumps({"ready": bus.get_unique_name()}), flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name
        del portal


if __name__ == "__main__":
    sys.exit(main())
