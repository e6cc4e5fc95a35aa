"""One simulated card (a cardsim process) behind one of the guest's lines."""

import json
import os
import signal
import subprocess
import time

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
