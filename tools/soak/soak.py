#!/usr/bin/env python3
"""The soak's driver, run by tools/soak.sh inside a private D-Bus session: it starts the
Secret Service daemon, one pellix-sim per instance and the station (a build with the test hooks,
virtual printer) paired with all of them, queues one distinct label per job on an instance drawn
at random, draws a fault schedule from the seed and plays it, acts as the person at the desk
(who also switches the active instance), then turns every fault off, lets the station finish and
hands the folder to the checker (check.py). Everything it does goes to events.jsonl in the
folder.

With --emulated-printer, the station prints through the real libusb to the emulated printer
(pellix-emulated-printer, umockdev) instead of the virtual one: the printer faults are then played
at the USB level (unplugged with uevents, the interface claimed elsewhere, the port status,
short and never-ending transfers), and the labels are read back from what the device received."""

import argparse
import json
import os
import random
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402
import labels  # noqa: E402

SERVICE = "pellix-soak"
ENDPOINTS = ["jobs", "claim", "document", "printing", "report"]
KEYRING_PASSWORD = b"pellix-soak"


class Instance:
    """One simulated Pellix instance: its pellix-sim, its control address and its jobs."""

    def __init__(self, work, name):
        self.work = work
        self.name = name
        self.process = None
        self.url = None
        self.control = None
        self.tls = None
        self.key = None  # the station's connection key for this instance, once paired
        self.jobs = []

    def start(self, sim):
        out_path = os.path.join(self.work, f"sim-{self.name}.out")
        self.ca = os.path.join(self.work, f"ca-{self.name}.pem")
        self.process = subprocess.Popen(
            [sim, "--port", "0", "--control-port", "0", "--ca-out", self.ca, "--list-limit", "40"],
            stdout=open(out_path, "w"),
            stderr=open(os.path.join(self.work, f"sim-{self.name}.err"), "w"))
        for _ in range(100):
            text = open(out_path).read()
            if "Lien de connexion" in text:
                break
            time.sleep(0.1)
        for line in text.splitlines():
            if line.startswith("Pellix simulé : "):
                self.url = line.split(" : ", 1)[1].strip()
            if line.startswith("Contrôle : "):
                self.control = line.split(" : ", 1)[1].strip().rsplit("/control/", 1)[0]
        self.tls = ssl.create_default_context(cafile=self.ca)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.control + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def pair(self):
        token = self.call("POST", "/control/pairings",
                          {"kind": "token", "device_name": "Poste soak"})["pairing_token"]
        request = urllib.request.Request(
            self.url + "/api/v2/print/pairings", method="POST",
            data=json.dumps({"pairing_token": token, "platform": "windows"}).encode(),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=10) as answer:
            connection = json.loads(answer.read())["data"]
        connection["url"] = self.url
        self.key = self.url + "/" + connection["device_id"]
        return connection

    def refresh(self):
        self.jobs = self.call("GET", "/control/state")["jobs"]

    def queued(self):
        return sum(1 for job in self.jobs if job["status"] == "queued")


class Soak:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.rng = random.Random(args.seed)
        self.printer = os.path.join(self.work, "printer")
        self.operator = os.path.join(self.work, "operator")
        self.pdfs = os.path.join(self.work, "labels")
        for folder in (self.printer, self.operator, self.pdfs):
            os.makedirs(folder, exist_ok=True)
        self.events = open(os.path.join(self.work, "events.jsonl"), "a")
        self.log = open(os.path.join(self.work, "station.log"), "ab")
        self.started = time.monotonic()
        self.keyring = None
        self.instances = [Instance(self.work, chr(ord("a") + i)) for i in range(args.instances)]
        self.last_switch = 0.0
        self.station = None
        self.station_started = 0.0
        self.killed_by_us = False
        self.queued = 0
        self.timers = []  # (when, description, action)
        self.printer_knobs = {}
        self.pending_since = None
        self.last_confirm = 0.0
        self.last_sample = 0.0
        self.revoked = False
        self.keyring_restarted = False
        self.usb = None  # the emulated printer's process
        self.usb_environment = {}
        self.printer_path = "/virtual/usb/1-1:1.0"

    # --- bookkeeping
    def note(self, kind, **fields):
        fields.update(kind=kind, t=round(time.monotonic() - self.started, 2),
                      wall_ms=int(time.time() * 1000))
        self.events.write(json.dumps(fields) + "\n")
        self.events.flush()
        if self.args.verbose:
            print(json.dumps(fields), flush=True)

    def later(self, delay, description, action):
        self.timers.append((time.monotonic() + delay, description, action))

    # --- the Secret Service
    def start_keyring(self, replace=False):
        command = ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"]
        if replace:
            command.append("--replace")
        self.keyring = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(KEYRING_PASSWORD)
        self.keyring.stdin.close()
        for _ in range(100):
            answer = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.secrets"], capture_output=True, text=True)
            if "true" in answer.stdout:
                return
            time.sleep(0.05)
        raise RuntimeError("the Secret Service daemon did not start")

    def restart_keyring(self):
        self.note("keyring_restart", pid=self.keyring.pid)
        self.keyring.kill()
        self.keyring.wait()
        self.start_keyring(replace=True)

    # --- the simulated instances
    def start_sims(self):
        for instance in self.instances:
            instance.start(self.args.sim)
        # The station trusts every instance's CA, from one file.
        with open(os.path.join(self.work, "ca.pem"), "w") as file:
            for instance in self.instances:
                file.write(open(instance.ca).read())

    def pair(self):
        connections = [instance.pair() for instance in self.instances]
        document = {"connections": connections, "active": self.instances[0].key,
                    "printer": self.printer_path, "pending": None, "archived_reports": []}
        subprocess.run(["secret-tool", "store", "--label=Pellix Print soak", "xdg:schema",
                        "org.qt.keychain", "user", "pellix_print_connections_v1", "server",
                        SERVICE, "type", "plaintext"],
                       input=json.dumps(document, separators=(",", ":")).encode(), check=True)

    def instance_jobs(self):
        return [job for instance in self.instances for job in instance.jobs]

    def saved_state(self):
        answer = subprocess.run(["secret-tool", "lookup", "user", "pellix_print_connections_v1",
                                 "server", SERVICE], capture_output=True)
        return json.loads(answer.stdout) if answer.returncode == 0 and answer.stdout else None

    # --- the station
    def start_station(self, why):
        for name in ("state.json", "confirm", "archive", "select", "print"):
            try:
                os.remove(os.path.join(self.operator, name))
            except FileNotFoundError:
                pass
        environment = dict(os.environ, PELLIX_TEST_AUTOMATIC="1",
                           PELLIX_TEST_POLL_SPEEDUP=str(self.args.speedup),
                           PELLIX_TEST_OPERATOR=self.operator)
        printer = [] if self.usb else ["--virtual-printer", self.printer]
        environment.update(self.usb_environment)
        self.station = subprocess.Popen(
            [self.args.station, *printer, "--trust-ca",
             os.path.join(self.work, "ca.pem"), "--secure-store-service", SERVICE],
            env=environment, stdout=self.log, stderr=self.log)
        self.station_started = time.monotonic()
        self.killed_by_us = False
        self.pending_since = None
        self.note("station_start", pid=self.station.pid, why=why)

    def start_emulated_printer(self):
        # One bus for the whole soak: the station joins it at each start (the preload library
        # and the bus's folder in its environment), so the printer outlives the station's kills.
        env_file = os.path.join(self.work, "usb.env")
        self.usb = subprocess.Popen(
            [self.args.emulated_printer, "--folder", self.printer, "--env-out", env_file],
            stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while not os.path.exists(env_file):
            if self.usb.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the emulated printer did not start")
            time.sleep(0.1)
        with open(env_file) as file:
            self.usb_environment = dict(line.rstrip("\n").split("=", 1)
                                        for line in file if "=" in line)
        with open(os.path.join(self.printer, "device-path.txt")) as file:
            self.printer_path = file.read().strip()
        self.note("emulated_printer", path=self.printer_path)

    def station_state(self):
        try:
            with open(os.path.join(self.operator, "state.json")) as file:
                return json.load(file)
        except (FileNotFoundError, ValueError):
            return None

    def kill_station(self, why):
        if self.station is None or self.station.poll() is not None:
            return
        state = self.station_state() or {}
        self.killed_by_us = True
        self.station.send_signal(signal.SIGKILL)
        self.station.wait()
        self.note("station_kill", pid=self.station.pid, why=why, printing=state.get("printing"),
                  uptime=round(time.monotonic() - self.station_started, 1))
        # The person notices and starts it again after a moment.
        self.later(self.rng.uniform(0.2, 2.0), "restart", lambda: self.start_station("restart"))

    def sample(self, tag):
        if self.station is None or self.station.poll() is not None:
            return
        pid = self.station.pid
        try:
            status = open(f"/proc/{pid}/status").read()
            rss = int(next(line.split()[1] for line in status.splitlines()
                           if line.startswith("VmRSS:")))
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except (OSError, StopIteration):
            return
        self.note("sample", tag=tag, pid=pid, rss_kib=rss, fds=fds,
                  uptime=round(time.monotonic() - self.station_started, 1),
                  reported=sum(1 for job in self.instance_jobs()
                               if job["status"] in check.REPORTED))

    # --- the fault schedule, drawn per queued job from the seed
    def instance_fault(self):
        instance = self.rng.choice(self.instances)
        endpoint = self.rng.choice(ENDPOINTS)
        kind = self.rng.choices(
            ["503", "500", "429", "reset_after", "reset_before", "slow_head", "stall"],
            weights=[4, 2, 3, 4, 2, 3, 1])[0]
        fault = {"503": {"status": 503, "error": "Service momentanément indisponible."},
                 "500": {"status": 500, "error": "Erreur interne."},
                 "429": {"status": 429, "error": "Trop de requêtes."},
                 "reset_after": {"reset": True},
                 "reset_before": {"status": 503, "reset": True},
                 "slow_head": {"head_delay_ms": self.rng.randint(500, 4000)},
                 "stall": {"stall_after_bytes": 0}}[kind]
        fault["times"] = self.rng.randint(1, 3)
        self.later(self.rng.uniform(0, 2), "instance fault",
                   lambda: self.set_fault(instance, endpoint, kind, fault))

    def set_fault(self, instance, endpoint, kind, fault):
        instance.call("POST", "/control/faults", dict(fault, endpoint=endpoint))
        self.note("instance_fault", instance=instance.name, endpoint=endpoint, fault=kind,
                  times=fault["times"])

    def printer_fault(self):
        kind = self.rng.choice(["unplugged", "held", "out_of_paper", "short_transfer", "stall"])
        knobs = {"unplugged": {"attached": False}, "held": {"heldOpen": True},
                 "out_of_paper": {"status": 0x38},
                 "short_transfer": {"shortTransferBytes": self.rng.choice([512, 4096, 16384])},
                 "stall": {"stallAfterBytes": self.rng.randint(1000, 60000)}}[kind]
        duration = self.rng.uniform(1, 5)

        def begin():
            self.printer_knobs.update(knobs)
            self.write_printer_control()
            self.note("printer_fault", fault=kind, seconds=round(duration, 1))
            self.later(duration, "printer back", end)

        def end():
            for key in knobs:
                self.printer_knobs.pop(key, None)
            self.write_printer_control()
            self.note("printer_fault_end", fault=kind)

        self.later(self.rng.uniform(0, 2), "printer fault", begin)

    def write_printer_control(self):
        path = os.path.join(self.printer, "control.json")
        with open(path + ".soak", "w") as file:
            json.dump(self.printer_knobs, file)
        os.replace(path + ".soak", path)

    def revoke_token(self):
        # The active instance refuses the station's token for a while (revoked, then given back).
        instance = self.active_instance() or self.instances[0]
        for endpoint in ENDPOINTS:
            instance.call("POST", "/control/faults",
                          {"endpoint": endpoint, "status": 401,
                           "error": "Jeton de poste révoqué.", "times": 6})
        self.note("token_revoked", instance=instance.name)

    def kill_at_random(self):
        if self.rng.random() < 0.5:
            # During a print: as soon as the station says it prints, after a random moment.
            deadline = time.monotonic() + 10
            delay = self.rng.uniform(0, 0.6)

            def wait_for_print():
                state = self.station_state() or {}
                if state.get("printing"):
                    self.later(delay, "kill", lambda: self.kill_station("during a print"))
                elif time.monotonic() < deadline:
                    self.later(0.05, "kill", wait_for_print)
                else:
                    self.kill_station("no print came")

            self.later(0, "kill", wait_for_print)
        else:
            self.later(self.rng.uniform(0, 3), "kill", lambda: self.kill_station("any moment"))

    def draw_faults(self, progress):
        # The faults that happen once: at two fifths and three fifths of the run (in jobs, or in
        # time for a run of given minutes).
        if progress >= 0.4 and not self.revoked:
            self.revoked = True
            self.later(self.rng.uniform(0, 2), "revoke", self.revoke_token)
        if progress >= 0.6 and not self.keyring_restarted:
            self.keyring_restarted = True
            self.later(self.rng.uniform(0, 2), "keyring", self.restart_keyring)
        if self.rng.random() < self.args.kill_rate:
            self.kill_at_random()
        if self.rng.random() < self.args.instance_fault_rate:
            self.instance_fault()
        if self.rng.random() < self.args.printer_fault_rate:
            self.printer_fault()
        if self.rng.random() < self.args.print_rate:
            self.later(self.rng.uniform(0, 3), "print", self.press_print)
        if len(self.instances) > 1 and self.rng.random() < self.args.switch_rate:
            self.later(self.rng.uniform(0, 3), "switch", lambda: self.switch("at random"))

    # --- the person at the desk
    def active_instance(self, state=None):
        """The instance the station has active, from its state as last written (or as given)."""
        active = (state if state is not None else self.station_state() or {}).get("active")
        return next((instance for instance in self.instances if instance.key == active), None)

    def switch(self, why, to=None):
        # The person chooses another instance in the connection list (taken once the station is
        # not busy, as the screen allows it).
        if self.station is None or self.station.poll() is not None:
            return
        active = self.active_instance()
        if to is None:
            others = [instance for instance in self.instances if instance is not active]
            to = self.rng.choice(others)
        self.write_operator("select", to.key)
        self.last_switch = time.monotonic()
        self.note("person_switch", to=to.name, why=why,
                  active=active.name if active else None)

    def press_print(self):
        # The person presses the print button of a job waiting in the active instance's queue,
        # whatever automatic printing is doing meanwhile.
        active = self.active_instance()
        waiting = [job for job in (active.jobs if active else []) if job["status"] == "queued"]
        if self.station is None or self.station.poll() is not None or not waiting:
            return
        job = self.rng.choice(waiting)
        self.write_operator("print", job["id"])
        self.note("person_print", instance=active.name, job_id=job["id"],
                  number=check.soak_job(job))

    def write_operator(self, name, text):
        # Under another name first: the station takes only a whole file.
        path = os.path.join(self.operator, name)
        with open(path + ".soak", "w") as file:
            file.write(text)
        os.replace(path + ".soak", path)

    def person(self, state):
        now = time.monotonic()
        if state is None or not state.get("initialized") or state.get("busy"):
            return
        if state.get("pending") and not state.get("printing"):
            # The "Vérifier" notice: a result held for verification. Once it has stayed a while
            # (the station retries the report meanwhile), the person looks at the printer's
            # output and archives it.
            if self.pending_since is None:
                self.pending_since = now
            elif now - self.pending_since > self.args.archive_after:
                pending = json.loads(state["pending"])
                self.note("person_archive", job_id=pending.get("report", {}).get("job_id"),
                          state=pending.get("report", {}).get("state"),
                          labels_out=len([n for n in os.listdir(self.printer)
                                          if n.endswith(".png")]))
                open(os.path.join(self.operator, "archive"), "w").close()
                self.pending_since = None
            return
        self.pending_since = None
        active = self.active_instance(state)
        if (len(self.instances) > 1 and active is not None and active.queued() == 0
                and now - self.last_switch > 3.0):
            # Nothing left to print here while another instance has labels waiting.
            waiting = [instance for instance in self.instances if instance.queued() > 0]
            if waiting:
                self.switch("its queue is empty", to=self.rng.choice(waiting))
                return
        if not state.get("automatic") and now - self.last_confirm > 1.0:
            open(os.path.join(self.operator, "confirm"), "w").close()
            self.last_confirm = now
            self.note("person_confirm", printer_issue=state.get("printer_issue"),
                      sync_error=state.get("sync_error"), error=state.get("error"))

    # --- the run
    def queue_job(self, number):
        path = os.path.join(self.pdfs, f"soak-{number:05d}.pdf")
        with open(path, "wb") as file:
            file.write(labels.make_pdf(number))
        instance = self.rng.choice(self.instances)
        instance.call("POST", "/control/jobs",
                      {"pdf_path": path, "order_number": f"SOAK-{number}",
                       "carrier": "Colissimo"})

    def refresh_instances(self):
        for instance in self.instances:
            instance.refresh()

    def tick(self):
        now = time.monotonic()
        due = [timer for timer in self.timers if timer[0] <= now]
        self.timers = [timer for timer in self.timers if timer[0] > now]
        for _, _, action in due:
            action()
        if self.station is not None and self.station.poll() is not None and not self.killed_by_us:
            self.note("station_exit", pid=self.station.pid, code=self.station.returncode)
            self.start_station("after an exit of its own")
        if self.station is not None and self.station.poll() is None:
            self.person(self.station_state())
        if now - self.last_sample > 30:
            self.last_sample = now
            self.sample("periodic")

    def run(self):
        self.start_keyring()
        self.start_sims()
        if self.args.emulated_printer:
            self.start_emulated_printer()
        self.pair()
        self.note("begin", seed=self.args.seed, jobs=self.args.jobs, minutes=self.args.minutes,
                  speedup=self.args.speedup, instances=len(self.instances))
        self.start_station("first start")
        # Idle and paired: the station listed the queue a few times.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = self.station_state()
            if state and state.get("automatic"):
                break
            time.sleep(0.2)
        self.sample("start")
        end_at = self.started + self.args.minutes * 60 if self.args.minutes else None
        last_refresh = 0.0
        while True:
            now = time.monotonic()
            if now - last_refresh > 1.0:
                self.refresh_instances()
                last_refresh = now
                waiting = sum(instance.queued() for instance in self.instances)
                more = (self.queued < self.args.jobs) if self.args.jobs else (now < end_at)
                if not more:
                    break
                while waiting < 3 and ((self.queued < self.args.jobs) if self.args.jobs
                                       else now < end_at):
                    self.queued += 1
                    waiting += 1
                    self.queue_job(self.queued)
                    progress = (self.queued / self.args.jobs if self.args.jobs
                                else (now - self.started) / (end_at - self.started))
                    self.draw_faults(progress)
            self.tick()
            time.sleep(0.1)
        self.drain()

    def drain(self):
        # Faults off; the station finishes what is queued, and the person still confirms and
        # archives as asked.
        self.timers = [timer for timer in self.timers if timer[1] == "restart"]
        for instance in self.instances:
            instance.call("DELETE", "/control/faults")
        self.printer_knobs = {}
        self.write_printer_control()
        self.note("faults_off", queued=self.queued)
        quiet_since = None
        deadline = time.monotonic() + self.args.drain_seconds
        while time.monotonic() < deadline:
            self.tick()
            self.refresh_instances()
            state = self.station_state() or {}
            settled = (not any(instance.queued() for instance in self.instances)
                       and state.get("initialized") and not state.get("busy")
                       and not state.get("pending"))
            if settled:
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 3:
                    break
            else:
                quiet_since = None
            time.sleep(0.2)
        else:
            self.note("drain_timeout")
        self.sample("end")

    def finish(self):
        for instance in self.instances:
            try:
                state = instance.call("GET", "/control/state")
                with open(os.path.join(self.work, f"instance-{instance.name}.json"), "w") as file:
                    json.dump(dict(state, url=instance.url, name=instance.name), file)
            except Exception as error:  # the checker says what is missing
                self.note("instance_unreadable", instance=instance.name, error=str(error))
        if self.station is not None and self.station.poll() is None:
            self.killed_by_us = True
            self.station.terminate()
            try:
                self.station.wait(10)
            except subprocess.TimeoutExpired:
                self.station.kill()
                self.station.wait()
        saved = self.saved_state()
        with open(os.path.join(self.work, "saved-state.json"), "w") as file:
            json.dump({"archived_reports": (saved or {}).get("archived_reports", []),
                       "pending": (saved or {}).get("pending")}, file)
        for process in [instance.process for instance in self.instances] + [self.keyring,
                                                                             self.usb]:
            if process is not None and process.poll() is None:
                process.terminate()
                process.wait()
        self.note("end", queued=self.queued)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--station", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--jobs", type=int, default=0)
    parser.add_argument("--minutes", type=float, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--speedup", type=int, default=10)
    parser.add_argument("--kill-rate", type=float, default=0.04)
    parser.add_argument("--instance-fault-rate", type=float, default=0.15)
    parser.add_argument("--printer-fault-rate", type=float, default=0.05)
    parser.add_argument("--archive-after", type=float, default=8.0)
    parser.add_argument("--instances", type=int, default=2)
    parser.add_argument("--switch-rate", type=float, default=0.03)
    parser.add_argument("--print-rate", type=float, default=0.05)
    parser.add_argument("--drain-seconds", type=float, default=240)
    parser.add_argument("--emulated-printer", metavar="PROGRAM",
                        help="print through libusb to this pellix-emulated-printer")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if args.instances < 1:
        parser.error("--instances needs at least one instance")
    if not args.jobs and not args.minutes:
        args.jobs = 50
    soak = Soak(args)
    try:
        soak.run()
    finally:
        soak.finish()
    sys.exit(check.main([args.work]))


if __name__ == "__main__":
    main()
