"""One simulated card (a cardsim process) behind one of the guest's lines."""

import json
import os
import select
import signal
import subprocess
import threading
import time
import tty

from machine import RigError


class Card:
    def __init__(self, cardsim, workdir, tag, relay, options=()):
        self.report_path = os.path.join(workdir, f"{tag}.report.json")
        self.flash_path = os.path.join(workdir, f"{tag}.flash.bin")
        self.log_path = os.path.join(workdir, f"{tag}.cardsim.log")
        self.relay = relay
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [cardsim, "--verbose", f"--report={self.report_path}",
             f"--flash-out={self.flash_path}", *options],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        path = self.proc.stdout.readline().strip()
        if not path.startswith("/dev/"):
            self.proc.kill()
            raise RigError(f"cardsim did not start ({tag})")
        relay.attach(path)

    def await_request(self, kind, timeout):
        """Waits until the card has taken a request of this kind; False if none came."""
        end = time.monotonic() + timeout
        needle = f" {kind} seq "
        while time.monotonic() < end:
            with open(self.log_path) as f:
                if any(" request " in l and needle in l for l in f):
                    return True
            time.sleep(0.02)
        return False

    def stop(self, timeout=10):
        """Ends the card (at once if it has ended by itself) and detaches it."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise RigError("cardsim did not end")
        self.relay.detach()
        self.log.close()

    def kill(self):
        """Ends the card at once if it is still there (the rig is stopping)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def report(self):
        with open(self.report_path) as f:
            return json.load(f)

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()


class Echo:
    """An echo in place of a card behind one of the guest's lines: what the
    guest sends comes back, paced as the card paces its answers (a byte
    every 10 bit times at `baud`, by the clock, not by sleeps that oversleep
    by more than a byte's time), so that a line's own delay is measured for
    answers that come as a card's do, a few bytes at a time."""

    def __init__(self, relay, baud):
        self.relay = relay
        self.byte_s = 10.0 / baud
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        relay.attach(os.ttyname(self.slave))

    def _run(self):
        while not self.done.is_set():
            r, _, _ = select.select([self.master], [], [], 0.2)
            if not r:
                continue
            due = time.perf_counter()
            for b in os.read(self.master, 4096):
                while time.perf_counter() < due:
                    pass
                os.write(self.master, bytes([b]))
                due += self.byte_s

    def stop(self):
        self.relay.detach()
        self.done.set()
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)
