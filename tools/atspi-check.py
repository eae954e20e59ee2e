#!/usr/bin/python3
"""Works the station from outside over AT-SPI, as a screen reader or switch access would.

    tools/atspi-check.py [--build build/debug] [--keep-open]

Starts, inside its own X server (Xvfb), D-Bus session, keyring and accessibility bus, the
simulated instance and a station in demo mode (virtual printer, the simulator's pairing link),
then checks over the accessibility bus only:
  - Press on "Connecter ce poste" pairs, Press on the navigation entries opens their tabs;
  - disabled controls carry neither ENABLED nor SENSITIVE, and their change is announced;
  - Toggle on the paper check box and the automatic-printing switch reaches the station;
  - the masked field "Coller un lien de connexion" is named and exposes only mask characters
    (text, caret, selection, text-changed events).
Needs Xvfb, at-spi2-core, python3-pyatspi and gnome-keyring (tools/debian-packages.txt).
Exit code 0 when every check holds, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def outer(args):
    """Runs this script again inside Xvfb and a private D-Bus session."""
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__), "--inner", "--build", args.build]
    if args.keep_open:
        command.append("--keep-open")
    return subprocess.call(command)


def wait_for_file(path, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.1)
    return False


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, condition, what):
        print(("ok    " if condition else "FAIL  ") + what, flush=True)
        if not condition:
            self.failures.append(what)
        return condition


def inner(args):
    import gi  # noqa: F401  (pyatspi needs the GLib main context)
    from gi.repository import GLib
    import pyatspi

    build = os.path.abspath(args.build)
    station = os.path.join(build, "pellix_print", "host", "pellix_print")
    simulator = os.path.join(build, "tools", "pellix-sim", "pellix-sim")
    work = tempfile.mkdtemp(prefix="pellix-atspi-")
    os.environ["XDG_DATA_HOME"] = os.path.join(work, "data")
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(work, "run")
    os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=b"pellix-atspi", stdout=subprocess.DEVNULL, check=False)
    os.makedirs(os.path.join(work, "printer"))
    ca = os.path.join(work, "ca.pem")
    link_file = os.path.join(work, "link.txt")
    label = os.path.join(TOP, "tests", "data", "labels", "accept", "DanRVP_php-zpl-to-pdf_test.pdf")
    sim = subprocess.Popen([simulator, "--port", "18443", "--control-port", "18444",
                            "--ca-out", ca, "--link-out", link_file, "--job", label],
                           stdout=subprocess.DEVNULL)
    processes = [sim]
    checks = Checks()
    try:
        if not (wait_for_file(ca) and wait_for_file(link_file)):
            print("the simulated instance did not start", file=sys.stderr)
            return 1
        link = open(link_file).readline().strip()
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QUICK_BACKEND="software",
                   QT_QPA_PLATFORM="xcb")
        processes.append(subprocess.Popen(
            [station, "--virtual-printer", os.path.join(work, "printer"), "--trust-ca", ca,
             "--secure-store-service", "pellix-atspi-check", link], env=env))

        events = []

        def record(event):
            events.append((event.type, event.source, event.detail1, event.any_data))

        for kind in ("object:state-changed", "object:text-changed", "object:text-caret-moved"):
            pyatspi.Registry.registerEventListener(record, kind)

        def pump(seconds):
            end = time.time() + seconds
            context = GLib.MainContext.default()
            while time.time() < end:
                while context.pending():
                    context.iteration(False)
                time.sleep(0.02)

        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                if app is not None and "pellix" in (app.name or "").lower():
                    return app
            return None

        def find(name, role=None, seconds=10):
            """The first showing node with this name (and role), searched from the application."""
            end = time.time() + seconds
            while time.time() < end:
                app = application()
                if app is not None:
                    def wanted(node):
                        try:
                            return (node.name == name and
                                    (role is None or node.getRole() == role) and
                                    node.getState().contains(pyatspi.STATE_SHOWING))
                        except Exception:
                            return False
                    node = pyatspi.findDescendant(app, wanted)
                    if node is not None:
                        return node
                pump(0.2)
            return None

        def state(node):
            states = node.getState()
            return {"enabled": states.contains(pyatspi.STATE_ENABLED),
                    "sensitive": states.contains(pyatspi.STATE_SENSITIVE),
                    "checked": states.contains(pyatspi.STATE_CHECKED)}

        def act(node, action):
            actions = node.queryAction()
            names = [actions.getName(i) for i in range(actions.nActions)]
            if action not in names:
                checks.check(False, "%r offers %s (has %s)" % (node.name, action, names))
                return
            actions.doAction(names.index(action))
            pump(0.5)

        def heading_shown(text, seconds=10):
            return find(text, pyatspi.ROLE_HEADING, seconds) is not None

        # 1. Press: the confirmation dialog's button pairs.
        connect = find("Connecter ce poste", pyatspi.ROLE_PUSH_BUTTON, 60)
        if not checks.check(connect is not None, "the confirmation dialog shows over AT-SPI"):
            return 1
        pump(2)
        print("      'Connecter ce poste' states:", state(connect))
        act(connect, "Press")
        checks.check(heading_shown("Imprimante", 20),
                     "Press on 'Connecter ce poste' pairs and opens 'Imprimante'")

        # 2. Disabled before the paper is confirmed, and the change is announced.
        show_jobs = find("Voir les impressions", pyatspi.ROLE_PUSH_BUTTON)
        if show_jobs is not None:
            before = state(show_jobs)
            print("      'Voir les impressions' before the paper:", before)
            checks.check(not before["enabled"] and not before["sensitive"],
                         "'Voir les impressions' is neither ENABLED nor SENSITIVE before the paper")
        paper = find("Papier 100 × 150 chargé et imprimante prête", pyatspi.ROLE_CHECK_BOX, 20)
        if checks.check(paper is not None, "the paper check box shows"):
            # The printer is chosen once the station has listed them.
            for _ in range(50):
                if state(paper)["enabled"]:
                    break
                pump(0.2)
            events.clear()
            # 3. Toggle on a check box.
            act(paper, "Toggle")
            pump(1)
            checks.check(state(paper)["checked"], "Toggle checks the paper box")
        if show_jobs is not None:
            after = state(show_jobs)
            print("      'Voir les impressions' after the paper:", after)
            checks.check(after["enabled"] and after["sensitive"],
                         "'Voir les impressions' becomes ENABLED and SENSITIVE")
            announced = [e for e in events if e[1] == show_jobs and
                         e[0] in ("object:state-changed:enabled", "object:state-changed:sensitive")]
            checks.check(bool(announced), "its change is announced (%d events)" % len(announced))
            act(show_jobs, "Press")
            checks.check(heading_shown("Impressions"), "Press on 'Voir les impressions' opens the queue")

        # 3. Toggle on the automatic-printing switch.
        # Named by what it turns on, whatever the mode line beside it says.
        switch = find("Impression automatique", pyatspi.ROLE_CHECK_BOX)
        if checks.check(switch is not None, "the automatic-printing switch shows"):
            checks.check(state(switch)["enabled"], "the switch is enabled once the paper is confirmed")
            act(switch, "Toggle")
            pump(1)
            checks.check(state(switch)["checked"], "Toggle switches automatic printing on")
            act(switch, "Toggle")
            pump(1)
            checks.check(not state(switch)["checked"], "Toggle switches it off again")

        # 1. Press on a navigation entry, then 4. the masked link field.
        tab = find("Connexions", pyatspi.ROLE_PAGE_TAB, 3) or find("Connexions")
        if tab is not None:
            print("      'Connexions' entry role:", tab.getRoleName())
        if checks.check(tab is not None, "the navigation entry 'Connexions' shows"):
            act(tab, "Press")
            checks.check(heading_shown("Connexions"), "Press on 'Connexions' opens the tab")
        add = find("Ajouter", pyatspi.ROLE_PUSH_BUTTON)
        if checks.check(add is not None, "'Ajouter' shows"):
            act(add, "Press")
        others = find("Autres façons de se connecter", pyatspi.ROLE_PUSH_BUTTON)
        if checks.check(others is not None, "'Autres façons de se connecter' shows"):
            # 5. A real mouse click (XTest) at its centre opens the section.
            pump(1)
            x, y, width, height = others.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print("      'Autres façons de se connecter' at", (x, y, width, height))
            pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, pyatspi.MOUSE_B1C)
            pump(1)
            if not checks.check(find("Coller un lien de connexion", None, 3) is not None,
                                "a mouse click on 'Autres façons de se connecter' opens it"):
                act(others, "Press")
        field = find("Coller un lien de connexion", pyatspi.ROLE_PASSWORD_TEXT, 5)
        if field is None:
            field = find("Coller un lien de connexion", None, 2)
        if checks.check(field is not None, "the link field is named 'Coller un lien de connexion'"):
            print("      its role:", field.getRoleName())
            # Typed on the keyboard (XTest): the field offers no editable-text interface.
            secret = "pellixprint-secret-token-42"
            events.clear()
            field.queryComponent().grabFocus()
            pump(0.3)
            for character in secret:
                pyatspi.Registry.generateKeyboardEvent(ord(character), None, pyatspi.KEY_SYM)
                pump(0.02)
            pump(1)
            text = field.queryText()
            content = text.getText(0, -1)
            print("      its text over AT-SPI:", repr(content))
            checks.check(content != "" and set(content) == {"•"},
                         "its text is mask characters only (%d)" % text.characterCount)
            checks.check(text.characterCount == len(secret), "one mask character per character")
            print("      caret at", text.caretOffset)
            pieces = []
            for boundary in (pyatspi.TEXT_BOUNDARY_CHAR, pyatspi.TEXT_BOUNDARY_WORD_START,
                             pyatspi.TEXT_BOUNDARY_LINE_START):
                pieces.append(text.getTextAtOffset(10, boundary)[0])
            text.addSelection(0, text.characterCount)
            pump(0.3)
            if text.getNSelections() > 0:
                start, end = text.getSelection(0)
                pieces.append(text.getText(start, end))
            checks.check(all("secret" not in p and "pellixprint" not in p for p in pieces),
                         "text at offsets and the selection are masked")
            leaked = [e for e in events if isinstance(e[3], str) and
                      ("secret" in e[3] or "pellixprint" in e[3])]
            changed = [e for e in events if e[0].startswith("object:text-changed")]
            print("      text-changed events:", [(e[0], e[3]) for e in changed][:4])
            checks.check(not leaked, "no event carries the link (%d text events)" % len(changed))
            for node_name in ("Coller un lien de connexion",):
                node = find(node_name, None, 1)
                checks.check(node is not None and "secret" not in (node.description or ""),
                             "its description holds no link")
        # The same mouse on the dialog's "Annuler", which a person can click.
        cancel = find("Annuler", pyatspi.ROLE_PUSH_BUTTON, 3)
        if cancel is not None:
            x, y, width, height = cancel.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print("      'Annuler' at", (x, y, width, height))
            pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, pyatspi.MOUSE_B1C)
            pump(1)
            checks.check(find("Autres façons de se connecter", None, 2) is None,
                         "a mouse click on 'Annuler' closes the dialog")
        if args.keep_open:
            print("station left open; press Enter to end", flush=True)
            sys.stdin.readline()
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("%d check(s) failed" % len(checks.failures) if checks.failures else "every check holds")
    return 1 if checks.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "debug"))
    parser.add_argument("--keep-open", action="store_true")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
