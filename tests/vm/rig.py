#!/usr/bin/env python3
"""Runs the rig's scenarios in one boot of the Linux guest and judges them.

    rig.py --list                 the scenario names, one a line
    rig.py --check [NAME...]      exit 2 with a message if a name is unknown
    rig.py --kernel=K --initrd=I --cardsim=C --images=DIR --work=DIR [NAME...]

Prints one line per scenario, then "vm: passed=P failed=F"; exit status 0
only when none failed. Scenario names on the command line pick those (in
the rig's order); none picks all but those run only on request. The scenarios with cards run in one boot
of a guest on real time; those that wait out a long time-out on a line
without a card, in a second boot whose clock skips idle time (one boot
each, and only for the scenarios picked).
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from card import Card                       # noqa: E402
from machine import Guest, GuestComplaint, RigError  # noqa: E402
from scenarios import SCENARIOS, IDLE_SKIPPED, ON_REQUEST  # noqa: E402


class Rig:
    """What a scenario works with: the guest, its lines, cards, images."""

    def __init__(self, guest, cardsim, images, work):
        self.guest = guest
        self.cardsim = cardsim
        self.images = images
        self.work = work
        self.cards = []

    def relay(self, line):
        return {"uart": self.guest.uart, "usb": self.guest.usb, "gadget": self.guest.gadget}[line]

    def dev(self, line):
        return {"uart": "/dev/ttyS1", "usb": "/dev/ttyUSB0"}[line]

    def card(self, tag, line, options=()):
        # Paced as a line at 57600 bit/s, the rate of the runs: answers come
        # as late as on a real line, and the guest waits for them.
        card = Card(self.cardsim, self.work, tag, self.relay(line), ["--baud=57600", *options])
        self.cards.append(card)
        return card

    def end_cards(self):
        for card in self.cards:
            card.kill()

    def image(self, group):
        """What the card's flash must hold after a download of this group."""
        with open(os.path.join(self.images, f"group{group}.flash"), "rb") as f:
            return f.read()

    def gadget_on(self, kind, relay=True):
        """The guest's gadget taken by cdc-acm ("acm") or the usb-serial
        generic driver ("generic"); with relay, its line joined to the card
        behind the "gadget" relay. Returns the guest's device path."""
        facts = self.guest.run(f"gadget {kind}{' relay' if relay else ''}", 30)
        if facts["status"] != "0" or "gadget.dev" not in facts:
            raise RigError(f"the {kind} gadget did not come up: {facts}")
        return facts["gadget.dev"]

    def gadget_off(self):
        facts = self.guest.run("gadget_off", 30)
        if facts["status"] != "0":
            raise RigError(f"the gadget could not be taken away: {facts}")

    def threewire_plug(self):
        """A second FTDI adapter, on the pty whose modem lines are all off."""
        answer = self.guest.monitor.command("device_add usb-serial,chardev=threewire,id=threewire,bus=xhci.0")
        if "rror" in answer:
            raise RigError(f"the three-wire adapter could not be put in: {answer.strip()}")

    def threewire_unplug(self):
        self.guest.monitor.command("device_del threewire")

    def unplug(self):
        self.guest.monitor.command("device_del adapter")

    def plug(self):
        answer = self.guest.monitor.command("device_add usb-serial,chardev=usb,id=adapter,bus=xhci.0")
        if "rror" in answer:
            raise RigError(f"the adapter could not be put back: {answer.strip()}")


def parse(argv):
    opts = {}
    names = []
    for a in argv:
        if a.startswith("--"):
            key, _, value = a[2:].partition("=")
            opts[key] = value
        else:
            names.append(a)
    return opts, names


def pick(names):
    known = [n for n, _ in SCENARIOS]
    unknown = [n for n in names if n not in known]
    if unknown:
        sys.stderr.write(f"vm: unknown scenario {', '.join(unknown)}; the scenarios are:\n")
        sys.stderr.write("".join(f"  {n}\n" for n in known))
        sys.exit(2)
    return [(n, f) for n, f in SCENARIOS if n in names or not names and n not in ON_REQUEST]


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def one(self, name, fn, rig):
        t = time.monotonic()
        try:
            problems = fn(rig)
        except (OSError, ValueError, KeyError, GuestComplaint) as e:
            # A card's report or flash image missing or unreadable, or the
            # guest's side of the scenario gone wrong.
            problems = [f"{type(e).__name__}: {e}"]
        took = time.monotonic() - t
        if problems:
            self.failed += 1
            print(f"vm: {name}: FAILED ({took:.1f} s)", flush=True)
            for p in problems:
                print(f"vm:     {p}", flush=True)
        else:
            self.passed += 1
            print(f"vm: {name}: passed ({took:.1f} s)", flush=True)


def boot_and_run(opts, label, idle_skipped, chosen, tally):
    """One boot of the guest for these scenarios; what the rig's failure left
    unrun counts as failed."""
    work = os.path.join(opts["work"], label.replace(" ", "-"))
    os.makedirs(work)
    guest = Guest(opts["kernel"], opts["initrd"], work, os.path.join(work, "console.log"),
                  idle_skipped=idle_skipped)
    rig = Rig(guest, opts["cardsim"], opts["images"], work)
    done = tally.passed + tally.failed
    t0 = time.monotonic()
    try:
        guest.boot()
        print(f"vm: guest ({label}) up in {time.monotonic() - t0:.1f} s", flush=True)
        for name, fn in chosen:
            tally.one(name, fn, rig)
    except RigError as e:
        print(f"vm: the rig failed: {e} (console log: {guest.log.name})", flush=True)
        tally.failed += len(chosen) - (tally.passed + tally.failed - done)
    finally:
        rig.end_cards()
        guest.shutdown()


def main(argv):
    opts, names = parse(argv)
    if "list" in opts:
        print("\n".join(n for n, _ in SCENARIOS))
        return 0
    chosen = pick(names)
    if "check" in opts:
        return 0
    tally = Tally()
    boots = [("real time", False, [(n, f) for n, f in chosen if n not in IDLE_SKIPPED]),
             ("idle time skipped", True, [(n, f) for n, f in chosen if n in IDLE_SKIPPED])]
    for label, idle_skipped, these in boots:
        if these:
            boot_and_run(opts, label, idle_skipped, these, tally)
    print(f"vm: passed={tally.passed} failed={tally.failed}")
    return 0 if tally.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
