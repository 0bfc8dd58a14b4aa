#!/usr/bin/python3
"""Every update run of tervane-flash holds a sleep inhibitor for exactly its
length: logind's (mode "block") on the system bus, else the desktop portal's
on the session bus, else nothing but one debug line, and the run goes on.

Both buses are private ones (python3-dbusmock); logind is its template, the
portal a mock object with the one method we call.

    sleep_inhibitor.py TERVANE_FLASH
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbusmock

FLASH = None
WHAT = "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key"
# Two small chips at full-speed USB timing: a run of a few seconds.
SCENARIO = "ps_dongle_black;latency=usb-fs"


def flash_env(**extra):
    env = dict(os.environ, NO_COLOR="1", TERVANE_LOG="ui::power=debug")
    env.pop("TERVANE_LOCK_DIR", None)
    env.update(extra)
    return env


def run_flash(env, scenario, while_running=None, extra=("--wait", "20")):
    """Runs a simulated flash; calls while_running(process, output so far)
    every 20 ms until it ends. Returns (exit code, stdout, stderr)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(
            [FLASH, "--simulate", scenario, "flash", *extra],
            stdout=out, stderr=err, text=True, env=env)
        deadline = time.monotonic() + 120
        while process.poll() is None:
            if time.monotonic() > deadline:
                process.kill()
                raise AssertionError("tervane-flash did not end within 120 s")
            if while_running:
                out.seek(0)
                while_running(process, out.read())
            time.sleep(0.02)
        out.seek(0)
        err.seek(0)
        return process.returncode, out.read(), err.read()


def power_lines(err):
    return [line for line in err.splitlines() if " ui::power: " in line]


class Logind(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.start_session_bus()

    def setUp(self):
        self.mock, _ = self.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
        bus = self.get_dbus(system_bus=True)
        self.manager = dbus.Interface(
            bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
            "org.freedesktop.login1.Manager")
        self.seen = []

    def tearDown(self):
        self.mock.terminate()
        self.mock.wait()

    def ours(self):
        return [tuple(str(field) for field in inhibitor[:4])
                for inhibitor in self.manager.ListInhibitors()
                if str(inhibitor[1]) == "Tervane Updater"]

    def watch(self, process, out):
        held = self.ours()
        if held:
            self.seen = held

    def assert_released(self):
        # logind (and its mock) notices the closed descriptor on its own
        # time.
        deadline = time.monotonic() + 5
        while self.ours() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.ours(), [], "the inhibitor outlived the run")

    def assert_held_during_run(self):
        self.assertEqual(
            self.seen, [(WHAT, "Tervane Updater", "Updating controller firmware", "block")])

    def test_held_for_a_run_that_completes(self):
        code, out, err = run_flash(flash_env(), SCENARIO, self.watch)
        self.assertEqual(code, 0, out + err)
        self.assertIn("COMPLETE", out)
        self.assert_held_during_run()
        self.assert_released()
        self.assertEqual(len(power_lines(err)), 1, err)
        self.assertIn("by=logind", power_lines(err)[0])

    def test_released_after_a_failed_run(self):
        # With --retries the program lives on after the failed run, waiting
        # for the device to come back (it does not here): no inhibitor then.
        held_while_waiting = []

        def watch(process, out):
            self.watch(process, out)
            if "plug it in again in update mode: waiting" in out:
                held_while_waiting.append(bool(self.ours()))

        code, out, err = run_flash(flash_env(), SCENARIO + ";fault=01ef:checksum", watch,
                                   ("--retries", "1", "--wait", "3"))
        self.assertEqual(code, 1, out + err)
        self.assert_held_during_run()
        self.assertTrue(held_while_waiting, "no wait for the device after the failure: " + out)
        self.assertFalse(held_while_waiting[-1], "the inhibitor outlived the failed run")
        self.assert_released()

    def test_released_after_ctrl_c(self):
        # While writing the first Ctrl-C only warns; a second one stops.
        interrupts = []

        def interrupt(process, out):
            self.watch(process, out)
            if self.seen and len(interrupts) < 2 and (
                    not interrupts or time.monotonic() - interrupts[-1] > 0.3):
                process.send_signal(signal.SIGINT)
                interrupts.append(time.monotonic())

        code, out, err = run_flash(flash_env(), SCENARIO, interrupt)
        self.assertEqual(code, 130, out + err)
        self.assertNotIn("COMPLETE", out)
        self.assert_held_during_run()
        self.assert_released()


class Portal(dbusmock.DBusTestCase):
    """No logind on the system bus (a sandbox): the portal's Inhibit, with
    suspend and idle, and its request closed when the run ends."""

    REQUEST = "/org/freedesktop/portal/desktop/request/1_1/tervane"

    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.start_session_bus()

    def setUp(self):
        self.mock = self.spawn_server(
            "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Inhibit", stdout=subprocess.DEVNULL)
        bus = self.get_dbus()
        desktop = bus.get_object("org.freedesktop.portal.Desktop",
                                 "/org/freedesktop/portal/desktop")
        self.inhibit = dbus.Interface(desktop, dbusmock.MOCK_IFACE)
        self.inhibit.AddMethod("", "Inhibit", "sua{sv}", "o",
                               f"ret = dbus.ObjectPath('{self.REQUEST}')")
        self.inhibit.AddObject(self.REQUEST, "org.freedesktop.portal.Request", {},
                               [("Close", "", "", "")])
        self.request = dbus.Interface(
            bus.get_object("org.freedesktop.portal.Desktop", self.REQUEST), dbusmock.MOCK_IFACE)

    def tearDown(self):
        self.mock.terminate()
        self.mock.wait()

    def test_portal_inhibits_when_logind_is_missing(self):
        closed_during_run = []

        def watch(process, out):
            if self.inhibit.GetMethodCalls("Inhibit"):
                closed_during_run.append(bool(self.request.GetMethodCalls("Close")))

        code, out, err = run_flash(flash_env(), SCENARIO, watch)
        self.assertEqual(code, 0, out + err)
        calls = self.inhibit.GetMethodCalls("Inhibit")
        self.assertEqual(len(calls), 1)
        _, (window, flags, options) = calls[0]
        self.assertEqual((str(window), int(flags)), ("", 4 | 8))
        self.assertEqual(str(options["reason"]), "Updating controller firmware")
        self.assertTrue(closed_during_run and not closed_during_run[0],
                        "the request must stay open while the run writes")
        self.assertEqual(len(self.request.GetMethodCalls("Close")), 1)
        self.assertIn("by=portal", power_lines(err)[0])


class NoBus(unittest.TestCase):
    def test_the_run_completes_and_one_debug_line_says_why(self):
        env = flash_env(DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/system_bus_socket",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/session_bus_socket")
        code, out, err = run_flash(env, SCENARIO)
        self.assertEqual(code, 0, out + err)
        self.assertIn("COMPLETE", out)
        lines = power_lines(err)
        self.assertEqual(len(lines), 1, err)
        self.assertIn(" DEBUG ", lines[0].upper())
        self.assertIn("Nothing holds off sleep during this update: logind: ", lines[0])
        self.assertIn("; portal: ", lines[0])


if __name__ == "__main__":
    FLASH = sys.argv.pop(1)
    unittest.main(verbosity=2)
