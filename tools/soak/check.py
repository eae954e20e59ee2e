#!/usr/bin/env python3
"""The soak's checker: reads, from outside the station, what the virtual printer printed (the
job number in each label's dots), what the simulated instances hold for each job (its reported
state), what the station archived by hand (its saved state) and what the driver did (events),
prints the table and answers 1 on any double print, lost job, report that contradicts the
printer, unreadable label or exit of the station that nobody asked for.

    check.py WORK_FOLDER"""

import collections
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labels  # noqa: E402

REPORTED = {"submitted_to_device", "failed_before_send", "needs_review"}


def read_events(work):
    events = []
    with open(os.path.join(work, "events.jsonl")) as file:
        for line in file:
            events.append(json.loads(line))
    return events


def printed_numbers(printer):
    """Job number -> how many labels carry it; and the labels nobody can read."""
    counts = collections.Counter()
    unreadable = []
    cut_pictures = []
    for name in sorted(os.listdir(printer)):
        if re.fullmatch(r"job-\d+-label-\d+\.png", name):
            path = os.path.join(printer, name)
            if os.path.getsize(path) == 0 and name.endswith("-label-1.png"):
                # The station (the virtual printer runs in it) was killed while it wrote the
                # picture of a label it had printed: the number is read from the job's stream.
                cut_pictures.append(name)
                path = os.path.join(printer, name.split("-label-")[0] + ".tspl")
            try:
                number = labels.read_number(path)
            except (OSError, ValueError):
                number = None
            if number is None:
                unreadable.append(name)
            else:
                counts[number] += 1
    streams = [name for name in os.listdir(printer) if re.fullmatch(r"job-\d+\.tspl", name)]
    with_label = {name.split("-label-")[0] for name in os.listdir(printer) if "-label-" in name}
    cut = [name for name in streams if name[:-5] not in with_label]
    return counts, unreadable, cut, cut_pictures


def soak_job(job):
    """The soak's job number of an instance's job, or None for a job the soak did not queue."""
    match = re.fullmatch(r"SOAK-(\d+)", job.get("order_number") or "")
    return int(match.group(1)) if match else None


def read_instances(work):
    """Every instance's state as the driver saved it at the end (instance-NAME.json), each job
    tagged with its instance's address; a folder of an older run holds one instance.json."""
    instances = []
    for name in sorted(os.listdir(work)):
        if re.fullmatch(r"instance(-\w+)?\.json", name):
            instance = json.load(open(os.path.join(work, name)))
            for job in instance["jobs"]:
                job["url"] = instance.get("url")
            instances.append(instance)
    return instances


def unknown_claim(job, grants, kills):
    """Why the station cannot know that it holds this claimed job, or None when it could have:
    the answer carrying the claim token never reached it, or the station was killed after the
    instance handed the job out and before it used the token or claimed anything else (the one
    moment the token lives only in memory). A job claimed, answered and then dropped by a
    station that kept running is lost."""
    claim = job.get("claim")
    if not claim:
        return None
    if claim["answer"] in ("reset", "stalled"):
        return "claim answer cut by the instance"
    if claim["requests_since"] == 0:
        later = [at for at in grants if at > claim["at_ms"]]
        until = later[0] if later else float("inf")
        # A kill may also land between the claim leaving the station and the instance reading
        # it; a second covers that, while a restarted station needs longer to claim again.
        if any(claim["at_ms"] - 1000 <= kill < until for kill in kills):
            return "station killed before it recorded the claim"
    return None


def main(argv):
    work = argv[0]
    events = read_events(work)
    begin = next(event for event in events if event["kind"] == "begin")
    queued = max([event.get("queued", 0) for event in events if event["kind"] == "end"] or [0])
    instances = read_instances(work)
    saved = json.load(open(os.path.join(work, "saved-state.json")))
    counts, unreadable, cut, cut_pictures = printed_numbers(os.path.join(work, "printer"))

    jobs = [job for instance in instances for job in instance["jobs"]]
    by_number = {soak_job(job): job for job in jobs if soak_job(job)}
    # Job identifiers are the instance's own: an archived result belongs to the job of that
    # identifier at the instance of its connection (key: the instance's address, "/", device).
    archived = {}
    for record in saved.get("archived_reports", []):
        report = record.get("report", {})
        url = str(record.get("connection", "")).rsplit("/", 1)[0]
        archived[(url, report.get("job_id"))] = report.get("state")
        archived.setdefault((None, report.get("job_id")), report.get("state"))

    # The station claims one job at a time, whichever instance it comes from.
    grants = sorted(job["claim"]["at_ms"] for job in jobs if job.get("claim"))
    kills = [event["wall_ms"] for event in events
             if event["kind"] == "station_kill" and "wall_ms" in event]
    problems = []
    table = collections.Counter()
    states = collections.Counter()
    for number in range(1, queued + 1):
        job = by_number.get(number)
        printed = counts.get(number, 0)
        status = job["status"] if job else "missing"
        states[status] += 1
        held = archived.get((job["url"], job["id"])) if job else None
        if printed == 1:
            table["printed once"] += 1
        elif printed > 1:
            table["printed twice or more"] += 1
            problems.append(f"job {number} printed {printed} times ({status})")
        if status == "submitted_to_device" and printed == 0:
            table["never printed though reported printed"] += 1
            problems.append(f"job {number} reported printed, never printed")
        if status == "failed_before_send" and printed > 0:
            table["printed though reported not sent"] += 1
            problems.append(f"job {number} reported not sent, printed {printed} times")
        if held == "submitted_to_device" and printed == 0:
            problems.append(f"job {number} archived as printed, never printed")
        if held == "failed_before_send" and printed > 0:
            problems.append(f"job {number} archived as not sent, printed {printed} times")
        if status == "needs_review" or held is not None:
            table["held for review"] += 1
        if held is not None:
            table["archived by the person"] += 1
        if status == "failed_before_send":
            table["reported failed (nothing sent)"] += 1
        if status not in REPORTED and held is None:
            why = unknown_claim(job, grants, kills) if status == "claimed" and not printed else None
            if why:
                # The instance handed the job out, but the station never held the claim token:
                # only the instance can hand the job out again. Anything else is lost.
                table[f"left claimed: {why}"] += 1
            else:
                table["lost"] += 1
                problems.append(f"job {number} lost: {status}, printed {printed} times, "
                                "no report, not archived")
    extra = sorted(number for number in counts if number < 1 or number > queued)
    for number in extra:
        problems.append(f"label of job {number}, which was never queued")
    for name in unreadable:
        problems.append(f"label {name} carries no readable job number")

    kinds = collections.Counter(event["kind"] for event in events)
    exits = [event for event in events if event["kind"] == "station_exit"]
    for event in exits:
        problems.append(f"the station ended by itself (pid {event['pid']}, code {event['code']})")
    if kinds["drain_timeout"]:
        problems.append("the station did not finish the queue once the faults were off")
    if saved.get("pending"):
        problems.append("a result is still pending at the end")
    samples = [event for event in events if event["kind"] == "sample"]
    faults = collections.Counter(
        f"{event['endpoint']} {event['fault']}" for event in events
        if event["kind"] == "instance_fault")
    printer_faults = collections.Counter(
        event["fault"] for event in events if event["kind"] == "printer_fault")

    rows = [
        ("seed", begin["seed"]),
        ("jobs", queued),
        ("printed once", table["printed once"]),
        ("printed twice or more", table["printed twice or more"]),
        ("never printed though reported printed", table["never printed though reported printed"]),
        ("printed though reported not sent", table["printed though reported not sent"]),
        ("held for review (needs_review or archived)", table["held for review"]),
        ("  of which archived by the person", table["archived by the person"]),
        ("reported failed (nothing sent)", table["reported failed (nothing sent)"]),
        ("left claimed: claim answer cut by the instance",
         table["left claimed: claim answer cut by the instance"]),
        ("left claimed: station killed before it recorded the claim",
         table["left claimed: station killed before it recorded the claim"]),
        ("lost", table["lost"]),
        ("reported states", ", ".join(f"{k} {v}" for k, v in sorted(states.items()))),
        ("jobs queued on each instance", ", ".join(
            f"{instance.get('name', '?')} {sum(1 for job in instance['jobs'] if soak_job(job))}"
            for instance in instances)),
        ("person: switches of the active instance / print buttons pressed",
         f"{kinds['person_switch']} / {kinds['person_print']}"),
        ("restarts (SIGKILL, then started again)", kinds["station_kill"]),
        ("exits of the station's own", len(exits)),
        ("instance faults", sum(faults.values())),
        ("printer faults", ", ".join(f"{k} {v}" for k, v in sorted(printer_faults.items()))),
        ("token revoked / keyring restarted", f"{kinds['token_revoked']} / "
                                              f"{kinds['keyring_restart']}"),
        ("person: confirmations / archivings", f"{kinds['person_confirm']} / "
                                               f"{kinds['person_archive']}"),
        ("transfers cut before a label came out", len(cut)),
        ("unreadable labels", len(unreadable)),
        ("label pictures cut by a kill (read from the stream)", len(cut_pictures)),
    ]
    if samples:
        first, last = samples[0], samples[-1]
        rows.append(("station at start: RSS KiB / descriptors",
                     f"{first['rss_kib']} / {first['fds']} (pid {first['pid']})"))
        rows.append(("station at end: RSS KiB / descriptors",
                     f"{last['rss_kib']} / {last['fds']} (pid {last['pid']}, "
                     f"up {last['uptime']} s)"))
        rows.append(("highest RSS KiB / descriptors seen",
                     f"{max(s['rss_kib'] for s in samples)} / {max(s['fds'] for s in samples)}"))
        # Memory and descriptors within one process, across every fault it lived through.
        by_pid = collections.defaultdict(list)
        for sample in samples:
            by_pid[sample["pid"]].append(sample)
        longest = max(by_pid.values(), key=lambda seen: seen[-1]["uptime"])
        rows.append(("longest-lived station: RSS KiB / descriptors, first and last sample",
                     f"{longest[0]['rss_kib']} / {longest[0]['fds']} at {longest[0]['uptime']} s, "
                     f"{longest[-1]['rss_kib']} / {longest[-1]['fds']} at "
                     f"{longest[-1]['uptime']} s (pid {longest[-1]['pid']}, "
                     f"{longest[-1]['reported'] - longest[0]['reported']} jobs reported between)"))
    end = [event for event in events if event["kind"] == "end"]
    if end:
        rows.append(("duration (s)", end[-1]["t"]))
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name:<{width}}  {value}")
    for problem in problems:
        print("FAULT: " + problem)
    print("soak: " + ("FAILED" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
