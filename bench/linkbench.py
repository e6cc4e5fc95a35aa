#!/usr/bin/env python3
"""Link, CPU and memory figures of complete cardup downloads against cardsim.

Each run writes a loader and an operation code with cardfw set, starts cardsim
(paced with --baud where the run says so), runs cardup against it and takes:
- the wire time: every byte of every frame, trigger and stray byte on the
  line, both directions, at 10 bits a byte over the rate (cardsim's report);
- the utilisation: wire time over the time from the first trigger to the
  reboot answer (both stamped by cardsim);
- cardup's own user+system CPU time and peak resident memory (rusage_run);
- cardup's system calls per byte it received (rusage_run counts them with
  the kernel's syscall tracepoint, from exec to exit, start-up included):
  all of them, and those that wait for input or take it (poll and read;
  the firmware files' reads among them).
- that the card's flash holds what the set says, byte for byte.

With --wine=WINBUILD, only the Windows figure: the paced 64 KiB group 2 run
made by the Linux cardup and by WINBUILD's cardup.exe under Wine, one after
the other on the same kind of line (Wine's COM1 mapped to cardsim's pty);
for the Wine run also the CPU time that wineserver and Wine's service
processes spent during it (they are no children of the run).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
QUICK = "--quick" in sys.argv[1:]   # unpaced runs only, for a fast look
WINE_BUILD = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--wine=")), None)
BUILD = ARGS[0] if ARGS else "build-release"
CARDUP = os.path.join(BUILD, "cardup")
CARDSIM = os.path.join(BUILD, "cardsim")
CARDFW = os.path.join(BUILD, "cardfw")
RUSAGE_RUN = os.path.join(BUILD, "rusage_run")

LOADER_SIZE = 4000
REPLY_BYTES = 18          # a status answer: head 9, ctl 2, item 5, check word 2
TRIGGER_BYTES = 13        # the trigger sequence on the wire
CEILING = 512 / (525 + REPLY_BYTES)


def make_files(d, group, form, size):
    """The firmware of one run, as the tests build it (cardfw set): the
    options that name its files, and what the card's flash must hold."""
    expected = os.path.join(d, "flash.expected")
    names = subprocess.run([CARDFW, "set", f"--group={group}", f"--form={form}", f"--loader-size={LOADER_SIZE}",
                            f"--opcode-size={size}", "--loader-prefix=sd", "--opcode-prefix=na", f"--dir={d}",
                            f"--flash-out={expected}"], check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    with open(expected, "rb") as f:
        return names, f.read()


def prefix_processes(prefix):
    """The processes of the Wine prefix `prefix` by pid: their name and CPU
    seconds so far (the scheduler's own count, in nanoseconds). wineserver
    and the service processes it keeps are no children of a run, so the
    run's own CPU time leaves them out."""
    found = {}
    key = f"WINEPREFIX={prefix}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if key not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/schedstat") as f:
                found[int(pid)] = (name, int(f.read().split()[0]) / 1e9)
        except OSError:
            continue
    return found


def prefix_cpu_during(before, after):
    """CPU seconds the processes alive before a run spent during it: the
    server's, and the rest's together."""
    server = others = 0.0
    for pid, (name, cpu) in after.items():
        if pid not in before or before[pid][0] != name:
            continue
        spent = cpu - before[pid][1]
        if name.startswith("wineserver"):  # wineserver64 on Debian
            server += spent
        else:
            others += spent
    return server, others


def run(group, size, baud, wine=None):
    """One download; with `wine` (the Wine set-up of wine_setup) cardup.exe
    under Wine on COM1."""
    form = "records" if group == 1 else "image"
    with tempfile.TemporaryDirectory(prefix="cardup-bench-") as d:
        names, expected = make_files(d, group, form, size)
        report, flash = os.path.join(d, "report.json"), os.path.join(d, "flash.bin")
        sim_args = [CARDSIM, f"--report={report}", f"--flash-out={flash}"]
        if baud:
            sim_args.append(f"--baud={baud}")
        if wine:
            sim_args.append(f"--link={wine['link']}")
        sim = subprocess.Popen(sim_args, stdout=subprocess.PIPE, text=True)
        port = sim.stdout.readline().strip()
        rate = baud if baud else 57600
        opts = [f"-r{rate}", *names]
        if wine:
            argv = [wine["wine"], wine["exe"], "-p1", *opts, "-dZ:" + d.replace("/", "\\")]
        else:
            argv = [CARDUP, f"-p{port}", *opts, f"-d{d}"]
        prefix_before = prefix_processes(os.environ["WINEPREFIX"]) if wine else {}
        t0 = time.monotonic()
        res = subprocess.run([RUSAGE_RUN] + argv, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        server_cpu, services_cpu = (prefix_cpu_during(prefix_before, prefix_processes(os.environ["WINEPREFIX"]))
                                    if wine else (0.0, 0.0))
        ru = dict(kv.split("=") for kv in res.stderr.strip().splitlines()[-1].split())
        returncode = int(ru["status"])
        cpu = float(ru["user"]) + float(ru["sys"])
        rss = int(ru["maxrss_kib"])
        calls = int(ru["syscalls"])
        wait_reads = int(ru["wait_read_calls"])
        wall = time.monotonic() - t0
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.terminate()
            sim.wait()
        with open(report) as f:
            rep = json.load(f)
        with open(flash, "rb") as f:
            programmed = f.read()
        sess = rep["sessions"][-1]
        w = sess["wire"]
        wire_bytes = sum(w[k] for k in ("host_frame_bytes", "host_trigger_bytes", "host_other_bytes",
                                        "card_frame_bytes", "card_noise_bytes"))
        # cardsim stamps a trigger when its last byte has crossed the wire;
        # the span begins with its first, as the wire time counts its bytes.
        span = (w["reboot_t"] or 0) - (w["first_trigger_t"] or 0) + (TRIGGER_BYTES * 10 / rate if baud else 0)
        wire_time = wire_bytes * 10 / rate
        rx_bytes = w["card_frame_bytes"] + w["card_noise_bytes"]
        good = returncode == 0 and programmed == expected
        return {
            "group": group, "form": form, "size": size, "baud": baud,
            "ok": good, "status": returncode,
            "wall": wall, "span": span,
            "wire_time": wire_time if baud else None,
            "util": wire_time / span if baud and span > 0 else None,
            "payload": (size / (wire_bytes)) if wire_bytes else None,
            "cpu": cpu,
            "cpu_share": cpu / wall,
            "server_cpu": server_cpu,
            "services_cpu": services_cpu,
            "rss_kib": rss,
            "calls_per_rx": calls / rx_bytes if calls >= 0 and rx_bytes else None,
            "wait_reads_per_rx": wait_reads / rx_bytes if wait_reads >= 0 and rx_bytes else None,
        }


# The peak resident memory of one run varies by some 200 KiB with the
# address-space layout alone, whatever the image; the unpaced runs are
# short, so each is made REPS times and the median taken.
REPS = 7
# The line use of one paced run varies with where the machine puts the two
# processes and how soon their CPUs wake (0.9956 to 0.9976 for the same
# build, one run after the other): the 64 KiB runs at 57600 bit/s are made
# PACED_REPS times, the median taken and the lowest and highest shown.
PACED_REPS = 3
PACED_KEYS = ("util", "calls_per_rx", "wait_reads_per_rx")


def median(rs, k):
    vals = sorted(x[k] for x in rs if x[k] is not None)
    return vals[len(vals) // 2] if vals else None


def run_repeated(g, n, baud=0):
    reps = PACED_REPS if baud else REPS
    rs = [run(g, n, baud) for _ in range(reps)]
    r = dict(rs[0])
    r["ok"] = all(x["ok"] for x in rs)
    r["runs"] = rs
    for k in ("rss_kib", "cpu", "wall") + (PACED_KEYS if baud else ()):
        r[k] = median(rs, k)
        vals = [x[k] for x in rs if x[k] is not None]
        r[k + "_range"] = (min(vals), max(vals)) if vals else None
    r["cpu_share"] = r["cpu"] / r["wall"]
    return r


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def wine_setup(winbuild, d):
    """A Wine prefix whose COM1 is the path cardsim links its pty to."""
    env = os.environ
    env.setdefault("WINEPREFIX", os.path.abspath(os.path.join(winbuild, "wineprefix")))
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree=d;mshtml=d"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "stdin": subprocess.DEVNULL}
    wine = shutil.which("wine")
    link = os.path.join(d, "com1")
    if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
        subprocess.run(["wineboot", "--init"], check=True, **quiet)
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    subprocess.run([wine, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/d", link, "/f"],
                   check=True, **quiet)
    # The server reads the ports when it starts.
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    subprocess.run(["wineserver", "-p"], **quiet)
    # Wine's service processes start with the first command and live as long
    # as the server: with their output away from any that is read here.
    subprocess.run([wine, "reg", "query", r"HKLM\Software\Wine\Ports"], **quiet)
    return {"wine": wine, "exe": os.path.abspath(os.path.join(winbuild, "cardup.exe")), "link": link}


def total_share(r):
    """The run's CPU share with that of the Wine server and its services."""
    return (r["cpu"] + r["server_cpu"] + r["services_cpu"]) / r["wall"]


def wine_main(winbuild):
    print(f"{'host':>7} {'group':>5} {'image':>9} {'baud':>6} {'ok':>3} {'wall s':>8} "
          f"{'util':>6} {'cpu s':>7} {'cpu %':>6} {'server s':>8} {'others s':>8} {'total %':>7}")
    with tempfile.TemporaryDirectory(prefix="cardup-wine-") as d:
        wine = wine_setup(winbuild, d)
        try:
            runs = [("linux", run(2, 64 << 10, 57600)), ("wine", run(2, 64 << 10, 57600, wine))]
        finally:
            subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for host, r in runs:
        print(f"{host:>7} {r['group']:>5} {r['size']:>9} {r['baud']:>6} {'yes' if r['ok'] else 'NO':>3} "
              f"{r['wall']:8.2f} {r['util']:6.4f} {r['cpu']:7.3f} {100 * r['cpu_share']:6.3f} "
              f"{r['server_cpu']:8.3f} {r['services_cpu']:8.3f} {100 * total_share(r):7.3f}", flush=True)
    (_, lin), (_, win) = runs
    if not all(r["ok"] for _, r in runs):
        print("**some runs failed or the flash did not hold the image**")
    print(f"wine_link_utilisation={win['util']:.4f} linux_link_utilisation={lin['util']:.4f} "
          f"wine_vs_linux={win['util'] / lin['util']:.4f} wine_cpu_share={win['cpu_share']:.4f} "
          f"wineserver_cpu_share={win['server_cpu'] / win['wall']:.4f} wine_total_cpu_share={total_share(win):.4f}")
    return 0 if all(r["ok"] for _, r in runs) else 1


def main():
    if WINE_BUILD:
        return wine_main(WINE_BUILD)
    runs = []
    plan = [(1, 64 << 10, 57600), (2, 64 << 10, 57600), (1, 512 << 10, 57600),
            (2, 512 << 10, 57600), (1, 8 << 10, 9600),
            (1, 4 << 20, 0), (2, 4 << 20, 0), (1, 64 << 10, 0), (2, 64 << 10, 0)]
    print(f"{'group':>5} {'form':>7} {'image':>9} {'baud':>6} {'ok':>3} {'wall s':>8} {'wire s':>8} "
          f"{'util':>6} {'payload':>7} {'cpu s':>7} {'cpu %':>6} {'rss KiB':>8} {'sc/B':>6} {'wr/B':>6}")
    if QUICK:
        plan = [p for p in plan if not p[2]] + [(1, 64 << 10, 57600)]
    for g, n, b in plan:
        r = run_repeated(g, n, b) if not b or (b == 57600 and n == 64 << 10) else run(g, n, b)
        runs.append(r)
        print(f"{r['group']:>5} {r['form']:>7} {r['size']:>9} {r['baud'] or 'none':>6} "
              f"{'yes' if r['ok'] else 'NO':>3} {r['wall']:8.2f} {fmt(r['wire_time'], '8.2f')} "
              f"{fmt(r['util'], '6.4f')} {fmt(r['payload'], '7.4f')} {r['cpu']:7.3f} "
              f"{100 * r['cpu_share']:6.3f} {r['rss_kib']:8d} {fmt(r['calls_per_rx'], '6.3f')} "
              f"{fmt(r['wait_reads_per_rx'], '6.3f')}", flush=True)
        if "wall_range" in r:
            shown = (("wall", 3), ("cpu", 3), ("rss_kib", 0)) + ((("util", 4),) if b else ())
            print(f"{'':>5} {'':>7} {'':>9} {'':>6} {'':>3} " + "  ".join(
                f"{k} {r[k + '_range'][0]:.{d}f}-{r[k + '_range'][1]:.{d}f}"
                for k, d in shown if r[k + '_range']),
                flush=True)
    paced = [r for r in runs if r["baud"]]
    at57600 = [r for r in paced if r["baud"] == 57600]
    unpaced = [r for r in runs if not r["baud"]]
    util = min(r["util"] for r in at57600)
    lowest_run = min(x["util"] for r in at57600 for x in r.get("runs", [r]))
    cpu_share = max(r["cpu_share"] for r in paced)
    calls = [r["calls_per_rx"] for r in paced if r["calls_per_rx"] is not None]
    wait_reads = [r["wait_reads_per_rx"] for r in paced if r["wait_reads_per_rx"] is not None]
    cpu_per_mib = max(r["cpu"] / (r["size"] / (1 << 20)) for r in unpaced)
    def rss_of(g, n):
        return next(r["rss_kib"] for r in unpaced if r["group"] == g and r["size"] == n)
    rss_big = max(rss_of(g, 4 << 20) for g in (1, 2))
    growth = max(rss_of(g, 4 << 20) / rss_of(g, 64 << 10) for g in (1, 2))
    print(f"payload ceiling of the protocol: {CEILING:.4f} (512 data bytes per 525-byte request and its {REPLY_BYTES}-byte answer)")
    print(f"cardup CPU per MiB of operation code, unpaced: {cpu_per_mib:.3f} s")
    if not all(r["ok"] for r in runs):
        print("**some runs failed or the flash did not hold the image**")
    crc = crc_mb_s()
    print(f"link_utilisation={util:.4f} link_utilisation_lowest_run={lowest_run:.4f} cpu_share={cpu_share:.4f} rss_kib={rss_big} "
          f"rss_growth={growth:.3f} crc_mb_s={crc:.0f} "
          f"syscalls_per_rx_byte={fmt(max(calls) if calls else None, '.3f')} "
          f"wait_read_calls_per_rx_byte={fmt(max(wait_reads) if wait_reads else None, '.3f')}")
    return 0 if all(r["ok"] for r in runs) else 1


def crc_mb_s():
    out = subprocess.run([os.path.join(BUILD, "crc_bench"), "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    return b["bytes_per_second"] / 1e6


if __name__ == "__main__":
    sys.exit(main())
