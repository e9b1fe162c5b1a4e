"""Shared body of the stand-ins in tests/fakes/.

A fake is a tiny executable that calls run(name). It appends one JSON line per
call to $NORVA_FAKE_LOG: {"program", "argv", "env", "cwd", "stdin"} (the full
environment it received, so tests can assert what was removed or added), then
answers from the scenario file named by $NORVA_FAKE_SCENARIO:

    {"rules": [
       {"program": "docker",                 # optional: which fake the rule is for
        "match": ["--host", "*", "info"],    # argv after the program name; "*" one item,
                                             # "**" any rest; or "regex": "<python regex on ' '.join(argv)>"
        "stdout": "text", "stdout_hex": "...",   # what to print
        "flood": 70000,                       # or print this many bytes of 'x'
        "exit": 0, "signal": 0,               # how to end
        "delay_ms": 0,                        # sleep first (the deadline tests)
        "hold_until": "/path",                # wait until this file exists (a gate the test
                                              # opens; given up after 120 s)
        "times": 1,                           # optional: use this rule only this often
        "write_file": {"path": "...", "content": "...", "mode": "755"},  # optional side effect
        "sleeper": {"pid_file": "...", "seconds": 60},  # optional: leave a process behind in our
                                                        # group, holding our stdout; its pid in pid_file
        "when": ["built", "!removed"],        # optional: flags that must be set ("!": unset)
        "set": ["running"], "unset": ["built"]  # optional: flags changed when this rule answers
       }],
     "default": {"exit": 1}}

The first matching rule (still having uses left, its `when` holding) wins.
Flags let one scenario follow a small state machine (an image appears after
the build, a container after the run). Without a scenario the fake exits 0
silently. Counters of `times` live in <scenario>.count.json and flags in
<scenario>.state.json; both are updated under a lock, so concurrent calls
(tests with threads) see each other's changes.

Programs started with a cleared environment cannot pass the two variables on:
when neither is set, the fake reads {"log": ..., "scenario": ...} from the file
norva-fake.json beside itself (the path it was started as).
"""
import fcntl
import json
import os
import re
import signal
import sys
import time


def _matches(pattern, argv):
    i = 0
    for k, p in enumerate(pattern):
        if p == "**":
            return True
        if i >= len(argv):
            return False
        if p != "*" and p != argv[i]:
            return False
        i += 1
    return i == len(argv)


def _holds(conditions, flags):
    for c in conditions:
        if c.startswith("!"):
            if c[1:] in flags:
                return False
        elif c not in flags:
            return False
    return True


def _load(path, empty):
    if not os.path.exists(path):
        return empty
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _save(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def _settings():
    log = os.environ.get("NORVA_FAKE_LOG")
    scenario = os.environ.get("NORVA_FAKE_SCENARIO")
    if log is None and scenario is None:
        beside = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "norva-fake.json")
        if os.path.exists(beside):
            cfg = _load(beside, {})
            log, scenario = cfg.get("log"), cfg.get("scenario")
    return log, scenario


def _log(name, argv, stdin_text):
    path = _settings()[0]
    if not path:
        return
    entry = {"program": name, "argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "stdin": stdin_text}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def run(name):
    argv = sys.argv[1:]
    scenario_path = _settings()[1]
    stdin_text = ""
    if not sys.stdin.isatty():
        try:
            if os.environ.get("NORVA_FAKE_READ_STDIN", "1") == "1":
                stdin_text = sys.stdin.buffer.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            stdin_text = ""
    _log(name, argv, stdin_text)
    if not scenario_path or not os.path.exists(scenario_path):
        sys.exit(0)
    with open(scenario_path, encoding="utf-8") as f:
        scenario = json.load(f)
    counts_path = scenario_path + ".count.json"
    state_path = scenario_path + ".state.json"
    with open(scenario_path + ".lock", "a", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        counts = _load(counts_path, {})
        flags = set(_load(state_path, []))
        chosen = None
        for idx, rule in enumerate(scenario.get("rules", [])):
            if rule.get("program", name) != name:
                continue
            if "regex" in rule:
                ok = re.search(rule["regex"], " ".join(argv)) is not None
            else:
                ok = _matches(rule.get("match", ["**"]), argv)
            if not ok or not _holds(rule.get("when", []), flags):
                continue
            used = counts.get(str(idx), 0)
            if "times" in rule and used >= rule["times"]:
                continue
            counts[str(idx)] = used + 1
            chosen = rule
            break
        if chosen is None:
            chosen = scenario.get("default", {"exit": 0})
        flags |= set(chosen.get("set", []))
        flags -= set(chosen.get("unset", []))
        _save(counts_path, counts)
        _save(state_path, sorted(flags))
    if "sleeper" in chosen:
        sl = chosen["sleeper"]
        pid = os.fork()
        if pid == 0:
            time.sleep(float(sl.get("seconds", 60)))
            os._exit(0)
        with open(sl["pid_file"], "w", encoding="utf-8") as f:
            f.write(str(pid))
    if chosen.get("hold_until"):
        give_up = time.monotonic() + 120.0
        while not os.path.exists(chosen["hold_until"]) and time.monotonic() < give_up:
            time.sleep(0.02)
    if chosen.get("delay_ms"):
        time.sleep(chosen["delay_ms"] / 1000.0)
    if "write_file" in chosen:
        wf = chosen["write_file"]
        os.makedirs(os.path.dirname(wf["path"]) or ".", exist_ok=True)
        with open(wf["path"], "w", encoding="utf-8") as f:
            f.write(wf.get("content", ""))
        if "mode" in wf:
            os.chmod(wf["path"], int(wf["mode"], 8))
    out = sys.stdout.buffer
    try:
        if "stdout" in chosen:
            out.write(chosen["stdout"].encode("utf-8"))
        if "stdout_hex" in chosen:
            out.write(bytes.fromhex(chosen["stdout_hex"]))
        if chosen.get("flood"):
            out.write(b"x" * int(chosen["flood"]))
        out.flush()
    except BrokenPipeError:
        os._exit(141)
    if chosen.get("signal"):
        os.kill(os.getpid(), int(chosen["signal"]))
    sys.exit(int(chosen.get("exit", 0)))
