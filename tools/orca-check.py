#!/usr/bin/python3
"""Listens to the station with Orca, the screen reader, keyboard only, and writes what it says.

    tools/orca-check.py [--build build/debug] [--out DIR]

Starts, inside its own X server (Xvfb), D-Bus session, keyring and accessibility bus, the
simulated instance, a station in demo mode (virtual printer, the simulator's pairing link) and
Orca in French. Orca speaks through speech-dispatcher, whose one output module writes each
utterance it is given to a file instead of a sound card; what an interruption cuts is still in
the file. Orca's debug log is kept beside it. Then it works four everyday tasks with the
keyboard alone (XTest key presses, as a person's):
  1. confirm the pairing that the start link asks for;
  2. choose the printer, confirm the paper, show the jobs, turn automatic printing on;
  3. hear a label printed by the automatic cycle, then an error of the instance (503);
  4. open "Ajouter" in "Connexions", reach the code field, type, leave with Escape.
It writes one transcript per task into DIR (default: a new temporary folder), prints them, and
checks that the outcomes and the names that matter were spoken.
Needs Xvfb, at-spi2-core, python3-pyatspi, gnome-keyring, orca, speech-dispatcher and locales
(the French locale is compiled into the temporary folder). Exit code 0 when every check holds, 1 otherwise.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

# X keysyms of the keys a person presses.
TAB, RETURN, ESCAPE, SPACE, DOWN = 0xFF09, 0xFF0D, 0xFF1B, 0x20, 0xFF54


def outer(args):
    """Runs this script again inside Xvfb and a private D-Bus session."""
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__), "--inner", "--build", args.build,
               "--out", args.out]
    return subprocess.call(command)


def wait_for_file(path, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.1)
    return False


def french_locale(work):
    """A French UTF-8 locale compiled into `work`, so that Orca speaks French without the
    machine's locales being generated; None when it cannot be made."""
    path = os.path.join(work, "locale")
    os.makedirs(path)
    made = subprocess.run(["localedef", "-i", "fr_FR", "-f", "UTF-8",
                           os.path.join(path, "fr_FR.UTF-8")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path if made.returncode in (0, 1) and os.path.isdir(
        os.path.join(path, "fr_FR.UTF-8")) else None


def speech_to_file(work, spoken):
    """A speech-dispatcher configuration under `work` whose only voice writes each utterance as
    one line of `spoken`; libao's null driver stands for the sound card."""
    config = os.path.join(work, "config", "speech-dispatcher")
    os.makedirs(os.path.join(config, "modules"))
    with open(os.path.join(config, "speechd.conf"), "w") as handle:
        handle.write('AddModule "transcript" "sd_generic" "transcript.conf"\n'
                     'DefaultModule transcript\n'
                     'LanguageDefaultModule "fr" "transcript"\n'
                     'DefaultLanguage "fr"\n'
                     'AudioOutputMethod "libao"\n')
    with open(os.path.join(config, "modules", "transcript.conf"), "w") as handle:
        handle.write('GenericExecuteSynth "printf \'%%s\\\\n\' \\\'$DATA\\\' >> %s"\n'
                     'GenericLanguage "fr" "fr" "UTF-8"\n'
                     'GenericDefaultCharset "UTF-8"\n'
                     'AddVoice "fr" "MALE1" "fr"\n'
                     'DefaultVoice "fr"\n' % spoken)
    home = os.path.join(work, "home")
    os.makedirs(home)
    with open(os.path.join(home, ".libao"), "w") as handle:
        handle.write("default_driver=null\n")
    return home


class Transcript:
    """The lines of a growing file, cut into tasks."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def read(self):
        """The utterances written since the last call."""
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as handle:
            handle.seek(self.offset)
            data = handle.read()
        # Only whole lines.
        end = data.rfind(b"\n") + 1
        self.offset += end
        return [line for line in data[:end].decode("utf-8", "replace").splitlines()
                if line.strip()]


def inner(args):
    import gi  # noqa: F401  (pyatspi needs the GLib main context)
    from gi.repository import GLib
    import pyatspi

    build = os.path.abspath(args.build)
    station = os.path.join(build, "pellix_print", "host", "pellix_print")
    simulator = os.path.join(build, "tools", "pellix-sim", "pellix-sim")
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pellix-orca-")
    os.environ["XDG_DATA_HOME"] = os.path.join(work, "data")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(work, "run")
    os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700)
    locales = french_locale(work)
    if locales:
        os.environ["LOCPATH"] = locales
        os.environ["LANG"] = "fr_FR.UTF-8"
        os.environ["LANGUAGE"] = "fr"
    else:
        print("      no French locale could be compiled: Orca speaks its own words in English")
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=b"pellix-orca", stdout=subprocess.DEVNULL, check=False)
    os.makedirs(os.path.join(work, "printer"))
    ca = os.path.join(work, "ca.pem")
    link_file = os.path.join(work, "link.txt")
    label = os.path.join(TOP, "tests", "data", "labels", "accept", "DanRVP_php-zpl-to-pdf_test.pdf")
    control = 18454
    sim = subprocess.Popen([simulator, "--port", "18453", "--control-port", str(control),
                            "--ca-out", ca, "--link-out", link_file, "--job", label],
                           stdout=subprocess.DEVNULL)
    processes = [sim]
    failures = []
    transcripts = {}

    def check(condition, what):
        print(("ok    " if condition else "FAIL  ") + what, flush=True)
        if not condition:
            failures.append(what)
        return condition

    def post(path, body):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (control, path),
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=5).read()

    try:
        if not (wait_for_file(ca) and wait_for_file(link_file)):
            print("the simulated instance did not start", file=sys.stderr)
            return 1
        link = open(link_file).readline().strip()

        # Orca first, as on a desktop where it runs before any application starts; it starts
        # speech-dispatcher itself.
        log = os.path.join(work, "orca-debug.out")
        spoken = os.path.join(work, "spoken.txt")
        prefs = os.path.join(work, "orca")
        os.makedirs(prefs)
        orca_env = dict(os.environ, HOME=speech_to_file(work, spoken))
        processes.append(subprocess.Popen(["orca", "--replace", "-u", prefs, "--debug-file", log],
                                          env=orca_env, stdout=subprocess.DEVNULL,
                                          stderr=open(os.path.join(work, "orca.err"), "w")))
        if not check(wait_for_file(spoken, 40), "Orca starts and speaks"):
            return 1
        time.sleep(2)

        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QUICK_BACKEND="software",
                   QT_QPA_PLATFORM="xcb")
        processes.append(subprocess.Popen(
            [station, "--virtual-printer", os.path.join(work, "printer"), "--trust-ca", ca,
             "--secure-store-service", "pellix-orca-check", link], env=env))

        transcript = Transcript(spoken)

        def pump(seconds):
            end = time.time() + seconds
            context = GLib.MainContext.default()
            while time.time() < end:
                while context.pending():
                    context.iteration(False)
                time.sleep(0.02)

        def press(keysym, times=1, shift=False):
            for _ in range(times):
                if shift:
                    pyatspi.Registry.generateKeyboardEvent(50, None, pyatspi.KEY_PRESS)
                pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
                if shift:
                    pyatspi.Registry.generateKeyboardEvent(50, None, pyatspi.KEY_RELEASE)
                pump(0.6)

        def type_text(text):
            for character in text:
                pyatspi.Registry.generateKeyboardEvent(ord(character), None, pyatspi.KEY_SYM)
                pump(0.15)

        def focused():
            """The name and role of the station's control that has the keyboard."""
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                if app is None or "pellix" not in (app.name or "").lower():
                    continue
                # The innermost: the pages around a control say they hold the focus too.
                nodes = pyatspi.findAllDescendants(
                    app, lambda n: n.getState().contains(pyatspi.STATE_FOCUSED))
                if nodes:
                    return nodes[-1].name, nodes[-1].getRoleName()
            return None

        def tab_to(name, limit=25, shift=False):
            """Presses Tab until the control with this name has the keyboard."""
            for _ in range(limit):
                now = focused()
                if now and now[0] == name:
                    return True
                press(TAB, shift=shift)
            now = focused()
            return bool(now and now[0] == name)

        def wait_spoken(lines, pattern, seconds):
            end = time.time() + seconds
            while time.time() < end:
                lines.extend(transcript.read())
                if any(re.search(pattern, line) for line in lines):
                    return True
                pump(0.3)
            return False

        def task(key, title, run):
            transcript.read()
            lines = []
            run(lines)
            pump(1.5)
            lines.extend(transcript.read())
            transcripts[key] = (title, lines)
            with open(os.path.join(out, key + ".txt"), "w") as handle:
                handle.write(title + "\n\n" + "\n".join(lines) + "\n")
            print("\n--- %s\n%s\n" % (title, "\n".join("  « %s »" % line for line in lines)),
                  flush=True)
            return lines

        def speech_of(lines):
            return "\n".join(lines)

        # 1. The start link opens the confirmation; the person confirms it.
        def confirm(lines):
            check(wait_spoken(lines, r"Confirmer la connexion", 60),
                  "the confirmation dialog is spoken when it opens")
            check(wait_spoken(lines, r"Instance", 10), "what is confirmed is spoken with it")
            if not tab_to("Connecter ce poste"):
                check(False, "Tab reaches 'Connecter ce poste'")
                return
            press(RETURN)
            check(wait_spoken(lines, r"Imprimante sélectionnée|Rechercher les imprimantes", 30),
                  "after the pairing the keyboard is on the printer tab's first control")
        one = task("1-pairing", "Confirmer une association", confirm)

        # 2. Printer, paper, jobs, automatic printing.
        def printer(lines):
            now = focused()
            print("      focus after the pairing:", now)
            if not tab_to("Papier 100 × 150 chargé et imprimante prête"):
                check(False, "Tab reaches the paper check box")
                return
            press(SPACE)
            pump(1)
            if tab_to("Voir les impressions"):
                press(RETURN)
                pump(1.5)
                print("      focus after 'Voir les impressions':", focused())
            check(focused() is not None, "'Voir les impressions' leaves the keyboard on a control")
            if tab_to("Impression automatique"):
                press(SPACE)
                check(wait_spoken(lines, r"Impression automatique", 10),
                      "the switch is spoken by what it turns on")
            else:
                check(False, "Tab reaches the automatic-printing switch")
        two = task("2-printer", "Choisir l’imprimante, confirmer le papier, impression automatique",
                   printer)

        # 3. The automatic cycle prints the queued label; then the instance fails.
        def outcomes(lines):
            check(wait_spoken(lines, r"(?i)transmis|imprim", 40), "the printed label is spoken")
            post("/control/faults", {"endpoint": "jobs", "status": 503, "times": 1000})
            check(wait_spoken(lines, r"Pellix indisponible \(503\)", 40),
                  "the error of the instance is spoken")
            check(wait_spoken(lines, r"Réessayer", 5), "with what the person can do")
            urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/control/faults" % control, method="DELETE"), timeout=5)
        three = task("3-outcomes", "Entendre une étiquette imprimée et une erreur", outcomes)

        # 4. "Ajouter", the code field, Escape.
        def add(lines):
            if not tab_to("Connexions"):
                check(False, "Tab reaches the entry 'Connexions'")
                return
            press(RETURN)
            pump(1)
            if not tab_to("Ajouter"):
                check(False, "Tab reaches 'Ajouter'")
                return
            press(RETURN)
            pump(1)
            check(tab_to("Code de connexion", 6), "Tab reaches the code field in the dialog")
            type_text("AB12")
            press(TAB, shift=True)
            press(TAB)
            check(wait_spoken(lines, r"AB12", 5), "the filled field says what it holds")
            press(TAB, times=12)
            now = focused()
            check(now is not None and now[0] not in ("Mettre à jour", "Plus tard"),
                  "Tab stays inside the dialog (%s)" % (now,))
            press(ESCAPE)
            pump(1)
            check(focused() is not None and focused()[0] == "Ajouter",
                  "Escape closes the dialog and the keyboard is back on 'Ajouter'")
        four = task("4-add", "Ouvrir « Ajouter », les champs du code, Escape", add)

        everything = speech_of(one + two + three + four)
        check("panneau superposé" not in everything and "layered pane" not in everything,
              "no 'layered pane' is spoken")
        check("·" not in everything and "point médian" not in everything,
              "no middle dot is spoken")
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        # speech-dispatcher left the session on its own when Orca started it.
        pid_file = os.path.join(os.environ["XDG_RUNTIME_DIR"], "speech-dispatcher", "pid",
                                "speech-dispatcher.pid")
        if os.path.exists(pid_file):
            try:
                os.kill(int(open(pid_file).read().strip()), 15)
            except (ValueError, OSError):
                pass
        for name in ("orca-debug.out", "spoken.txt"):
            if os.path.exists(os.path.join(work, name)):
                shutil.copy(os.path.join(work, name), os.path.join(out, name))
        shutil.rmtree(work, ignore_errors=True)
    print("transcripts in", out)
    print("%d check(s) failed" % len(failures) if failures else "every check holds")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "debug"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix="pellix-orca-transcripts-")
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
