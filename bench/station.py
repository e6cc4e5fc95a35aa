#!/usr/bin/env python3
"""The station's own CPU while N ports download at once (bench/station.sh).

Starts N paced cardsim cards (57600 bit/s) under fixed names, one
cardstation over them, presses Start all through the API, and reads the
station's user+system CPU time from /proc before and after: the figure is
the station's share of one core while the runs go on, beside the cardup
processes (theirs are not counted). Also checks that every run passed and
that no progress event was lost (the records' "lost" counts come from the
end events)."""
import json, os, signal, subprocess, sys, tempfile, time, urllib.request

build, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 32
tick = os.sysconf("SC_CLK_TCK")
work = tempfile.mkdtemp(prefix="station-bench-")
bins = {b: os.path.join(build, b) for b in ("cardup", "cardsim", "cardfw")}
fw = os.path.join(work, "fw")
os.mkdir(fw)
# Group 1 streams its operation code as records: a 60000-byte image in 32-byte records.
names = subprocess.run([bins["cardfw"], "set", "--group=1", "--loader-size=3000", "--opcode-size=60000",
                        "--loader-prefix=ld", "--opcode-prefix=op", "--dir=" + fw],
                       check=True, stdout=subprocess.PIPE, text=True).stdout.split()
ports = os.path.join(work, "ports")
os.mkdir(ports)
sims = [subprocess.Popen([bins["cardsim"], "--persist", "--baud=57600", "--link=%s/card%02d" % (ports, i)],
                         stdout=subprocess.PIPE) for i in range(n)]
for s in sims:
    s.stdout.readline()
st = subprocess.Popen([os.path.join(build, "station", "cardstation"), "--cardup=" + bins["cardup"],
                       "--port-glob=%s/card*" % ports, "--http-port=0", "--view=lines", "--dir=" + work + "/st",
                       "--", "-r57600", "-d" + fw, *names],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
url = st.stdout.readline().split()[-1]


def state():
    return json.load(urllib.request.urlopen(url + "api/state"))


def cpu():
    f = open("/proc/%d/stat" % st.pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick


while len(state()["ports"]) < n:
    time.sleep(0.1)
req = urllib.request.Request(url + "api/start-all", b"{}", {"Content-Type": "application/json"})
c0, t0 = cpu(), time.monotonic()
urllib.request.urlopen(req)
while any(p["state"] not in ("passed", "failed") for p in state()["ports"]):
    time.sleep(1)
c1, t1 = cpu(), time.monotonic()
ports_state = state()["ports"]
passed = sum(p["state"] == "passed" for p in ports_state)
st.send_signal(signal.SIGTERM)
st.wait()
for s in sims:
    s.terminate()
lost = sum(p["lost"] for p in ports_state)
print("%d ports: %d passed in %.1f s, %d progress events lost; the station used %.2f s of CPU: %.2f %% of one core"
      % (n, passed, t1 - t0, lost, c1 - c0, 100 * (c1 - c0) / (t1 - t0)))
