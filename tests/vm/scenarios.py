"""The rig's scenarios: what the guest does, and how the host judges it.

Each scenario is a function of the rig that returns the list of what went
wrong (empty: passed). They run in the order of SCENARIOS, all in one boot.
"""

import base64
import errno
import os
from functools import partial

from card import Echo


SUCCESS = "Software Download Successful!"
FAILURE = "Software Download Unsuccessful!"
ABORTED = "*** Program Aborted ***"
TRYING = "Establishing Communication... "
WARNING = "**Warning**"
NO_RESPONSE = "No Response from NAC within the Time-out Period"  # -52
BAD_PORT = "Invalid COM Port Handler"                             # -56
CTS_OFF = f"{WARNING} CTS (clear to send) of"  # said once, about a second into a run with CTS off

# The two downloads: the fixture sets that the host wrote into the guest's
# /fw (cardfw set); the flash each must leave is images/groupN.flash.
GROUPS = {
    1: {"args": "-r57600 -vSD1.1.0 -nSDqm -vNA1.2.0 -nNAqm"},
    2: {"args": "-r57600 -vSD1.1.0 -nSDnm -vNA1.2.0 -nNAnm"},
}

# The guest's lines: device, the -p form used for it, the host's end.
UART = "/dev/ttyS1"      # 16550, CTS on (socket back end, relay)
HELD = "/dev/ttyS2"      # 16550, CTS off (tty back end on a bare pty); COM3
USB = "/dev/ttyUSB0"     # QEMU's FTDI adapter (socket back end, relay)
ABSENT = "/dev/ttyS3"    # an 8250 port with no UART behind it; COM4
THREEWIRE = "/dev/ttyUSB1"  # a second FTDI adapter, CTS off (tty back end, bare pty)
# The gadget's line (dummy_hcd, g_serial) is ttyACM0 through cdc-acm and
# the next ttyUSB through the generic driver: the rig says which.

# The users of the runs without root (the guest's /etc/passwd): tech is in
# the group of serial devices, visitor is not.
IN_GROUP = "tech"
OUTSIDER = "visitor"


class Checks:
    """The failed checks of one scenario, in words."""

    def __init__(self):
        self.failed = []

    def that(self, ok, what):
        if not ok:
            self.failed.append(what)
        return ok


def output(facts, tag):
    """The standard output of the guest's run TAG, as text."""
    return base64.b64decode(facts.get(f"{tag}.out", "")).decode("latin-1")


def rc(facts, tag):
    return int(facts.get(f"{tag}.rc", "-1"))


def ms(facts, tag):
    return int(facts.get(f"{tag}.ms", "-1"))


def check_settings(c, facts, tag):
    before = facts.get(f"{tag}.stty_before")
    after = facts.get(f"{tag}.stty_after")
    c.that(before is not None and before == after,
           f"{tag}: line settings changed by the run ({before} -> {after})")


def check_success(c, facts, tag, expected=()):
    out = output(facts, tag)
    c.that(rc(facts, tag) == 0, f"{tag}: exit status {rc(facts, tag)}, not 0")
    c.that(SUCCESS in out, f"{tag}: no '{SUCCESS}' verdict")
    # Not one warning but those expected: the rate read back is the rate set.
    c.that(warnings(out) == list(expected), f"{tag}: warnings {warnings(out)}, not {list(expected)}")


def lines_of(out):
    """The output's lines that hold something, progress and blanks aside."""
    return [l.strip() for l in out.split("\n") if l.strip()]


def warnings(out):
    return [l for l in lines_of(out) if l.startswith(WARNING)]


def check_ending(c, out, tag, warning, error, just_before=True):
    """One warning (that begins so), the error line and the verdict last;
    the warning just before the error line, or anywhere. Returns the rest
    of the warning's line."""
    found = warnings(out)
    c.that(len(found) == 1 and found[0].startswith(warning),
           f"{tag}: warnings {found}, not one that begins '{warning}'")
    last = lines_of(out)[-3:]
    tail = [f"**Error** {error}", FAILURE]
    c.that(last[-2:] == tail, f"{tag}: the run ended {last[-2:]}, not {tail}")
    if just_before:
        c.that(len(last) == 3 and last[0].startswith(warning),
               f"{tag}: the line before the error is not the warning: {last}")
    return found[0][len(warning):] if found and found[0].startswith(warning) else ""


def check_flash(c, rig, card, group, tag):
    """The card took one complete download, and its flash holds the image."""
    report = card.report()
    sessions = [s for s in report["sessions"] if s["triggers"] or s["requests"]]
    c.that(len(sessions) == 1, f"{tag}: {len(sessions)} sessions at the card, not 1")
    if sessions:
        s = sessions[0]
        c.that(s["end"] == "reboot", f"{tag}: the card's session ended by '{s['end']}'")
        c.that(not s["repeats"], f"{tag}: requests sent again: {s['repeats']}")
        c.that(len(s["erases"]) == 1, f"{tag}: {len(s['erases'])} erases, not 1")
        c.that(len(s["programs"]) >= 2, f"{tag}: {len(s['programs'])} programmings, not several")
    c.that(card.flash() == rig.image(group), f"{tag}: the card's flash differs from the image")


def download(rig, tag, line, port_arg, group, card_options=()):
    """A complete download in the foreground, judged whole."""
    c = Checks()
    card = rig.card(tag, line, card_options)
    facts = rig.guest.run(f"run {tag} 180 {rig.dev(line)} {port_arg} {GROUPS[group]['args']}", 200)
    card.stop()
    check_success(c, facts, tag)
    check_settings(c, facts, tag)
    check_flash(c, rig, card, group, tag)
    return c.failed


def uart_group1(rig):
    # -p2 is COM2, the second UART: the number form reaches the real driver.
    return download(rig, "uart-group1", "uart", "-p2", 1)


def uart_group2(rig):
    return download(rig, "uart-group2", "uart", f"-p{UART}", 2)


def usb_group1(rig):
    return download(rig, "usb-group1", "usb", f"-p{USB}", 1)


def usb_group2(rig):
    return download(rig, "usb-group2", "usb", f"-p{USB}", 2)


def usb_card_late(rig):
    """The usual field sequence: cardup first, the card in loader mode later
    (deaf to the first triggers); the download through the adapter is whole."""
    c = Checks()
    tag = "usb-card-late"
    failed = download(rig, tag, "usb", f"-p{USB}", 2, ["--ignore-triggers=4"])
    report = rig.cards[-1].report()
    ignored = sum(1 for s in report["sessions"] for t in s["triggers"] if not t["answered"])
    c.that(ignored == 4, f"{tag}: {ignored} triggers went unanswered, not 4")
    return failed + c.failed


def second_refused(rig, line):
    """A second cardup on the line of a running one is turned away; the first goes on."""
    c = Checks()
    dev = rig.dev(line)
    # Every answer a little late, so that the first run is still going.
    card = rig.card(f"second-{line}", line, ["--delay=40"])
    facts = rig.guest.run(f"start first {dev} -p{dev} {GROUPS[1]['args']};"
                          f" await_text first 'Downloading' 60000;"
                          f" run second 20 {dev} -p{dev} {GROUPS[1]['args']};"
                          f" alive first; finish first 180", 240)
    card.stop()
    out2 = output(facts, "second")
    c.that(facts.get("first.alive") == "1", "first: it had ended before the second was turned away")
    c.that(rc(facts, "second") not in (0, 137), f"second: exit status {rc(facts, 'second')}")
    c.that(f"Cannot open {dev}" in out2, f"second: no 'Cannot open {dev}' warning")
    c.that(FAILURE in out2, f"second: no '{FAILURE}' verdict")
    check_settings(c, facts, "second")
    check_success(c, facts, "first")
    check_settings(c, facts, "first")
    check_flash(c, rig, card, 1, "first")
    return c.failed


def uart_second_refused(rig):
    return second_refused(rig, "uart")


def usb_second_refused(rig):
    return second_refused(rig, "usb")


def check_lost(c, facts, tag, dev):
    """The run ended by its device going: the warning that names it, the
    error line and the verdict last, exit status 200, within a second."""
    out = output(facts, tag)
    c.that(rc(facts, tag) == 200, f"{tag}: exit status {rc(facts, tag)}, not 200 (-56)")
    reason = check_ending(c, out, tag, f"{WARNING} Lost {dev}: ", BAD_PORT)
    # The system's word for a device that has gone.
    gone = [os.strerror(e) for e in (errno.EIO, errno.ENXIO, errno.ENODEV)]
    c.that(reason in gone, f"{tag}: the reason '{reason}' is none of {gone}")
    # Counted from when the guest's kernel removed the device node, which
    # comes after the hang-up that cardup sees: an end before it is negative.
    c.that(ms(facts, tag) < 1000, f"{tag}: it ended {ms(facts, tag)} ms after {dev} went away")


def usb_pull(rig):
    """The adapter pulled out while the operation code goes down."""
    c = Checks()
    tag = "pull"
    # Late answers: the pull comes while cardup waits on the line.
    card = rig.card("usb-pull", "usb", ["--delay=300"])
    facts = rig.guest.run(f"start {tag} {USB} -p{USB} {GROUPS[1]['args']}; mark_gone {tag}", 20)
    c.that(card.await_request("data", 90), "the operation code never reached the card")
    rig.unplug()
    facts.update(rig.guest.run(f"await_path {USB} 10000 gone; finish {tag} 30", 60))
    card.stop()
    check_lost(c, facts, tag, USB)
    # Plugged in again, the adapter must come back under the same name: a
    # tty still held open would keep ttyUSB0 and make it ttyUSB1.
    rig.plug()
    back = rig.guest.run(f"await_path {USB} 15000 && settings again {USB};"
                         f" ls /dev | grep ttyUSB | tr '\\n' ' ' | sed 's/^/@@ ttys=/'; echo", 30)
    c.that(back["status"] == "0" and "again" in back, f"{USB} did not come back after the pull")
    c.that(back.get("ttys", "").split() == ["ttyUSB0"],
           f"after the pull the adapter came back as {back.get('ttys')}")
    return c.failed


def held_run(rig, tag, wait_ms, signal, options=""):
    """cardup on the UART whose CTS is held off, ended by the break key."""
    sent_before = rig.guest.held.received
    facts = rig.guest.run(f"uart_tx 2 tx_before; start {tag} {HELD} -p3 {options} {GROUPS[1]['args']};"
                          f" await_text {tag} '{TRYING}' 20000; usleep {wait_ms * 1000};"
                          f" alive {tag}; finish {tag} 10 {signal}; uart_tx 2 tx_after;"
                          f" probe after {HELD}", 60)
    facts["wire"] = rig.guest.held.received - sent_before
    return facts


def tx_sent(facts):
    """What the 16550 sent by its own count, between tx_before and tx_after."""
    return int(facts.get("tx_after", "-1")) - int(facts.get("tx_before", "0"))


def check_nothing_sent(c, facts, tag):
    c.that(facts["wire"] == 0, f"{tag}: {facts['wire']} bytes passed a line with CTS off")
    c.that(tx_sent(facts) == 0, f"{tag}: the UART sent bytes with CTS off (tx {facts.get('tx_before')}"
                                f" -> {facts.get('tx_after')})")


def check_broken_off(c, facts, tag):
    """The run was going at the break key, ended 255, left nothing queued."""
    out = output(facts, tag)
    c.that(facts.get(f"{tag}.alive") == "1", f"{tag}: the run had ended before the break key")
    c.that(rc(facts, tag) == 255, f"{tag}: exit status {rc(facts, tag)}, not 255")
    c.that(ABORTED in out and FAILURE in out, f"{tag}: no '{ABORTED}' and '{FAILURE}'")
    c.that(facts.get("after.outq") == "0", f"{tag}: {facts.get('after.outq')} bytes left queued after")
    check_settings(c, facts, tag)


def uart_cts_held(rig):
    """CTS off on a UART: what the program does until the break key."""
    c = Checks()
    tag = "held"
    facts = held_run(rig, tag, 3000, "INT")
    check_broken_off(c, facts, tag)
    check_nothing_sent(c, facts, tag)
    c.that(output(facts, tag).count(TRYING) >= 1, f"{tag}: no '{TRYING}' line")
    return c.failed


def break_key(rig, signal):
    """The break key on a line whose output CTS holds: over within a second."""
    c = Checks()
    tag = f"break-{signal.lower()}"
    facts = held_run(rig, tag, 500, signal)
    check_broken_off(c, facts, tag)
    check_nothing_sent(c, facts, tag)
    c.that(0 <= ms(facts, tag) < 1000, f"{tag}: {ms(facts, tag)} ms from SIG{signal} to the end")
    return c.failed


def uart_break_int(rig):
    return break_key(rig, "INT")


def uart_break_term(rig):
    return break_key(rig, "TERM")


def uart_no_flow(rig):
    """--no-flow on the UART whose CTS is off: the triggers go out all the same."""
    c = Checks()
    tag = "no-flow"
    facts = held_run(rig, tag, 1000, "INT", "--no-flow")
    check_broken_off(c, facts, tag)
    c.that(facts["wire"] > 0, f"{tag}: nothing reached the wire without flow control")
    c.that(tx_sent(facts) > 0, f"{tag}: the UART counted nothing sent (tx {facts.get('tx_before')}"
                               f" -> {facts.get('tx_after')})")
    c.that(WARNING not in output(facts, tag), f"{tag}: warnings {warnings(output(facts, tag))}")
    return c.failed


def uart_cts_off_timeout(rig):
    """CTS off for the whole trigger window (about 300 s, in the guest whose
    clock skips idle time): -52, the CTS warning said once (early, naming
    the device; not again at the end), every send time-out traced as held
    by CTS, nothing queued, nothing sent."""
    c = Checks()
    tag = "cts-off"
    sent_before = rig.guest.held.received
    facts = rig.guest.run(f"uart_tx 2 tx_before;"
                          f" start {tag} {HELD} -p3 --trace=/tmp/{tag}.trace {GROUPS[1]['args']};"
                          f" await_text {tag} '{TRYING}' 20000; usleep 60000000; probe mid {HELD};"
                          f" alive {tag}; finish {tag} 400; uart_tx 2 tx_after; probe after {HELD};"
                          f" show {tag}.trace /tmp/{tag}.trace", 180)
    facts["wire"] = rig.guest.held.received - sent_before
    out = output(facts, tag)
    trace = output(facts, f"{tag}.trace")
    c.that(facts.get(f"{tag}.alive") == "1", f"{tag}: the run had ended a minute in")
    c.that(facts.get("mid.cts") == "0", f"{tag}: the guest saw CTS {facts.get('mid.cts')}, not off")
    c.that(rc(facts, tag) == 204, f"{tag}: exit status {rc(facts, tag)}, not 204 (-52)")
    c.that(ms(facts, tag) >= 300000, f"{tag}: over after {ms(facts, tag)} ms, before the window")
    check_ending(c, out, tag, f"{CTS_OFF} {HELD} is off", NO_RESPONSE, just_before=False)
    timeouts = trace.count("send failed (-52)")
    held = trace.count("send held: CTS off, 0 byte(s) still queued")
    c.that(timeouts > 0 and held == timeouts == trace.count("send held:"),
           f"{tag}: {timeouts} send time-outs in the trace, {held} of them 'CTS off, 0 queued'")
    for when in ("mid", "after"):
        c.that(facts.get(f"{when}.outq") == "0",
               f"{tag}: {facts.get(f'{when}.outq')} bytes queued for the line ({when})")
    check_nothing_sent(c, facts, tag)
    check_settings(c, facts, tag)
    return c.failed


def low_latency(rig, line, before):
    """ASYNC_LOW_LATENCY on while cardup has the line (a download), as it
    was before once it is done; put back to off for the scenarios after."""
    c = Checks()
    tag = f"{line}-low-latency-{before}"
    dev = rig.dev(line)
    card = rig.card(tag, line)
    facts = rig.guest.run(f"probe before {dev} low-latency {before};"
                          f" start {tag} {dev} -p{dev} {GROUPS[1]['args']};"
                          f" await_text {tag} 'Downloading' 60000; probe mid {dev}; alive {tag};"
                          f" finish {tag} 180; probe after {dev}; probe reset {dev} low-latency off", 240)
    card.stop()
    flag = {"off": "0", "on": "1"}[before]
    c.that(facts.get("before.low_latency") == flag, f"{tag}: the flag was {facts.get('before.low_latency')}"
                                                    f" before, not {flag}")
    c.that(facts.get(f"{tag}.alive") == "1", f"{tag}: the run had ended before the flag was read")
    c.that(facts.get("mid.low_latency") == "1", f"{tag}: the flag was {facts.get('mid.low_latency')}"
                                                " while cardup ran, not 1")
    c.that(facts.get("after.low_latency") == flag, f"{tag}: the flag was {facts.get('after.low_latency')}"
                                                   f" after, not {flag} as before")
    if line == "usb":
        # ftdi_sio's timer: 1 ms with the flag, else what the device said
        # at probe time (QEMU's FTDI says 0, a real FT232 16).
        timer = {w: facts.get(f"{w}.latency_timer") for w in ("before", "mid", "after")}
        c.that(timer["mid"] == "1" and timer["after"] == timer["before"] and
               (before == "off" or timer["before"] == "1"),
               f"{tag}: latency timer (ms) before, while cardup ran, after: {timer}")
    check_success(c, facts, tag)
    check_settings(c, facts, tag)
    check_flash(c, rig, card, 1, tag)
    return c.failed


def usb_low_latency(rig):
    return low_latency(rig, "usb", "off") + low_latency(rig, "usb", "on")


def uart_low_latency(rig):
    return low_latency(rig, "uart", "off")


def port_blocks(out):
    """--list-ports' output: {path: {label: text}}."""
    ports = {}
    for l in out.split("\n"):
        if l.startswith("/dev/"):
            current = ports.setdefault(l, {})
        elif l.startswith("    ") and ": " in l and ports:
            label, _, text = l.strip().partition(": ")
            current[label] = text
    return ports


def list_ports(rig):
    """--list-ports names the guest's ports from sysfs: the UARTs that are
    there (not the absent ttyS3) and the adapter with its USB identity."""
    c = Checks()
    tag = "list-ports"
    facts = rig.guest.run(f"run {tag} 20 {UART} --list-ports; [ -e /dev/ttyS3 ] && echo '@@ ttyS3=1'", 30)
    out = output(facts, tag)
    ports = port_blocks(out)
    c.that(rc(facts, tag) == 0, f"{tag}: exit status {rc(facts, tag)}, not 0")
    want = ["/dev/ttyS0", UART, HELD, USB]
    c.that(sorted(ports) == sorted(want), f"{tag}: listed {sorted(ports)}, not {want}")
    c.that(facts.get("ttyS3") == "1", f"{tag}: the guest has no /dev/ttyS3 to leave out")
    for uart in (UART, HELD):
        c.that(ports.get(uart, {}).get("driver"), f"{tag}: no driver for {uart}")
    usb = ports.get(USB, {})
    c.that(usb.get("driver") == "ftdi_sio", f"{tag}: {USB} driver '{usb.get('driver')}', not ftdi_sio")
    c.that(usb.get("usb") == "0403:6001", f"{tag}: {USB} usb '{usb.get('usb')}', not 0403:6001")
    for field in ("manufacturer", "product"):
        c.that(usb.get(field), f"{tag}: no {field} for {USB}")
    return c.failed


def uart_absent(rig):
    """COM4 of the guest has no UART behind it (the driver's PORT_UNKNOWN,
    sysfs type 0): the open's warning says the port is absent."""
    c = Checks()
    tag = "absent"
    facts = rig.guest.run(f"run {tag} 20 {ABSENT} -p4 {GROUPS[1]['args']}", 30)
    c.that(rc(facts, tag) == 200, f"{tag}: exit status {rc(facts, tag)}, not 200 (-56)")
    check_ending(c, output(facts, tag), tag, f"{WARNING} Cannot open {ABSENT}: No UART present",
                 BAD_PORT, just_before=False)
    return c.failed


def gadget_download(rig, kind, tag, group, user=""):
    """A complete download through the gadget, taken by cdc-acm or by the
    generic driver, as root or as a user in the device's group."""
    c = Checks()
    dev = rig.gadget_on(kind)
    try:
        card = rig.card(tag, "gadget")
        facts = rig.guest.run(f"as_dialout {dev}; AS={user}; probe before {dev};"
                              f" run {tag} 180 {dev} -p{dev} {GROUPS[group]['args']}; AS=;"
                              f" probe after {dev}", 200)
        card.stop()
    finally:
        rig.gadget_off()
    check_success(c, facts, tag, rate_warning(kind, dev))
    check_settings(c, facts, tag)
    check_port_back(c, facts, tag)
    check_flash(c, rig, card, group, tag)
    return c.failed


def rate_warning(kind, dev):
    """The warnings a clean run on the gadget's line gives: none through
    cdc-acm; through the generic driver, the rate's. That driver has no
    settings of its own (a device with no UART behind it), so the core
    puts the old rate back in the termios; the rate cardup reads back is
    the 9600 bit/s the tty began with, and it says so."""
    return [f"{WARNING} {dev} runs at 9600 bit/s, not 57600 bit/s"] if kind == "generic" else []


def check_port_back(c, facts, tag):
    """The port's TIOCSSERIAL settings as before the run, nothing queued."""
    for key in ("closing_wait", "low_latency"):
        before, after = facts.get(f"before.{key}"), facts.get(f"after.{key}")
        c.that(before is not None and before == after, f"{tag}: {key} {before} before the run, {after} after")
    c.that(facts.get("after.outq") == "0", f"{tag}: {facts.get('after.outq')} bytes left queued after")


def acm_nonroot_denied(rig):
    """A user outside the device's group: the open's warning says why."""
    c = Checks()
    tag = "acm-nonroot-denied"
    dev = rig.gadget_on("acm", relay=False)
    try:
        facts = rig.guest.run(f"as_dialout {dev}; AS={OUTSIDER}; run {tag} 20 {dev} -p{dev}"
                              f" {GROUPS[1]['args']}; AS=", 30)
    finally:
        rig.gadget_off()
    c.that(rc(facts, tag) == 200, f"{tag}: exit status {rc(facts, tag)}, not 200 (-56)")
    why = check_ending(c, output(facts, tag), tag, f"{WARNING} Cannot open {dev}: ", BAD_PORT,
                       just_before=False)
    c.that(why.startswith(os.strerror(errno.EACCES)), f"{tag}: the reason '{why}' is not EACCES")
    check_settings(c, facts, tag)
    return c.failed


def stalled(rig, kind, user=""):
    """The break key on a line whose device takes nothing (nobody reads the
    gadget: the host's transfers wait for ever): over within a second, the
    port as it was, nothing left queued."""
    c = Checks()
    tag = f"{kind}-{'nonroot-' if user else ''}stall-int"
    dev = rig.gadget_on(kind, relay=False)
    try:
        # Up to 5 s for the end, then the kill: a close that waits out the
        # port's closing_wait (30 s) shows as a run that ended late, killed.
        facts = rig.guest.run(f"as_dialout {dev}; AS={user}; probe before {dev};"
                              f" start {tag} {dev} -p{dev} {GROUPS[1]['args']};"
                              f" await_text {tag} '{TRYING}' 20000; usleep 1500000; probe mid {dev};"
                              f" alive {tag}; finish {tag} 5 INT; AS=; probe after {dev}", 60)
    finally:
        rig.gadget_off()
    out = output(facts, tag)
    print(f"vm:     {tag}: {facts.get('mid.outq')} bytes queued and not taken; over"
          f" {ms(facts, tag)} ms after SIGINT", flush=True)
    c.that(facts.get(f"{tag}.alive") == "1", f"{tag}: the run had ended before the break key")
    c.that(int(facts.get("mid.outq", "0")) > 0, f"{tag}: the line did not stall (nothing queued:"
                                                f" {facts.get('mid.outq')})")
    c.that(rc(facts, tag) == 255, f"{tag}: exit status {rc(facts, tag)}, not 255")
    c.that(0 <= ms(facts, tag) < 1000, f"{tag}: {ms(facts, tag)} ms from SIGINT to the end")
    c.that(ABORTED in out and FAILURE in out, f"{tag}: no '{ABORTED}' and '{FAILURE}'")
    check_settings(c, facts, tag)
    check_port_back(c, facts, tag)
    return c.failed


def acm_unplug(rig):
    """The gadget's cable out (soft_connect) while the operation code goes
    down through cdc-acm; the port let go: the gadget put in again comes
    back under the same name (a tty still held open would keep ttyACM0 and
    make it ttyACM1). Put in again by loading the gadget anew: in this
    kernel a UDC stopped through soft_connect does not answer the host's
    requests once connected again (udc_start does not turn dummy_hcd's
    callbacks back on), so the host never sees it come back."""
    c = Checks()
    tag = "acm-unplug"
    dev = rig.gadget_on("acm")
    try:
        card = rig.card(tag, "gadget", ["--delay=300"])
        facts = rig.guest.run(f"start {tag} {dev} -p{dev} {GROUPS[1]['args']}; mark_gone {tag}", 20)
        c.that(card.await_request("data", 90), "the operation code never reached the card")
        facts.update(rig.guest.run(f"soft_connect disconnect; await_path {dev} 10000 gone;"
                                   f" finish {tag} 30", 60))
        card.stop()
    finally:
        rig.gadget_off()
    again = rig.gadget_on("acm", relay=False)
    try:
        back = rig.guest.run("ls /dev | grep ttyACM | tr '\\n' ' ' | sed 's/^/@@ ttys=/'; echo", 30)
    finally:
        rig.gadget_off()
    check_lost(c, facts, tag, dev)
    c.that(again == dev and back.get("ttys", "").split() == [os.path.basename(dev)],
           f"after the unplug the gadget came back as {again} ({back.get('ttys')})")
    return c.failed


def threewire(rig):
    """A three-wire FTDI adapter (CTS not wired, off): the CTS warning on
    the console within 2 s, naming the device; SIGTERM ends the run 255."""
    c = Checks()
    tag = "threewire"
    sent_before = rig.guest.threewire.received
    rig.threewire_plug()
    try:
        facts = rig.guest.run(f"await_path {THREEWIRE} 15000 && probe before {THREEWIRE} &&"
                              f" start {tag} {THREEWIRE} -p{THREEWIRE} {GROUPS[1]['args']};"
                              f" seen {tag} 'CTS' 4000; probe mid {THREEWIRE}; alive {tag};"
                              f" finish {tag} 10 TERM; probe after {THREEWIRE}", 60)
    finally:
        rig.threewire_unplug()
        rig.guest.run(f"await_path {THREEWIRE} 10000 gone", 20)
    wire = rig.guest.threewire.received - sent_before
    out = output(facts, tag)
    seen = int(facts.get(f"{tag}.seen_ms", "-1"))
    print(f"vm:     {tag}: CTS {facts.get('mid.cts')} in the guest, the warning after {seen} ms,"
          f" {wire} bytes reached the wire", flush=True)
    c.that(facts.get("mid.cts") == "0", f"{tag}: the guest saw CTS {facts.get('mid.cts')}, not off")
    c.that(facts.get(f"{tag}.alive") == "1", f"{tag}: the run had ended before SIGTERM")
    c.that(0 <= seen <= 2000, f"{tag}: no word of CTS within 2000 ms ({seen} ms; -1: none in 4000 ms)")
    cts = [w for w in warnings(out) if "CTS" in w]
    c.that(len(cts) == 1 and cts[0].startswith(f"{CTS_OFF} {THREEWIRE} is off") and "--no-flow" in cts[0],
           f"{tag}: not one CTS warning that names {THREEWIRE} and --no-flow: {cts}")
    c.that(rc(facts, tag) == 255, f"{tag}: exit status {rc(facts, tag)}, not 255")
    c.that(ABORTED in out and FAILURE in out, f"{tag}: no '{ABORTED}' and '{FAILURE}'")
    check_settings(c, facts, tag)
    return c.failed


def speed_run(rig, c, tag, relay, dev):
    """One group 1 download, judged whole: the time it took in the guest
    and how many times cardup waited for an answer (requests and the
    trigger answered)."""
    card = rig.card(tag, relay)
    facts = rig.guest.run(f"run {tag} 180 {dev} -p{dev} {GROUPS[1]['args']}", 200)
    card.stop()
    check_success(c, facts, tag)
    check_flash(c, rig, card, 1, tag)
    sessions = [s for s in card.report()["sessions"] if s["requests"]]
    answers = sum(len(s["requests"]) + sum(1 for t in s["triggers"] if t["answered"]) for s in sessions)
    return ms(facts, tag), answers


def round_trip_ms(rig, relay, dev):
    """The way's own delay for one small frame and an answer as long, an
    echo paced as the card in the card's place."""
    echo = Echo(rig.relay(relay), 57600)
    try:
        facts = rig.guest.run(f"probe rtt {dev} round-trip 60 {ANSWER_BYTES}", 60)
    finally:
        echo.stop()
    return int(facts["rtt.rtt_us"]) / 1000.0


def acm_speed(rig):
    """Group 1 over cdc-acm against the same run over the FTDI adapter:
    within 1 %, once the rig's share is taken out as far as the rig can
    measure it. The gadget's way to the card is longer than the FTDI
    device's (dummy_hcd, ttyGS0, the relay in the guest, the virtio port):
    each answer waited for comes later by the difference of the two ways'
    round trips for a small frame and its answer, measured with an echo
    paced as the card in the card's place just before each run. That
    leaves some of the way's cost in (cardup's reads of an answer that
    comes a few bytes at a time cost the longer way more than the echo's
    round trip shows): run with the send path's queue wait left out of
    cardup altogether, cdc-acm still came out about 2 % behind. So the
    bound fails on the rig's account and the scenario runs only when named,
    for its figures. The runs alternate, in rounds; each line's medians
    count."""
    c = Checks()
    runs = {"ftdi": [], "acm": []}
    rtt = {"ftdi": [], "acm": []}
    dev = rig.gadget_on("acm")
    try:
        for n in range(SPEED_ROUNDS):
            for line, relay, d in (("ftdi", "usb", USB), ("acm", "gadget", dev)):
                rtt[line].append(round_trip_ms(rig, relay, d))
                runs[line].append(speed_run(rig, c, f"speed-{line}-{n}", relay, d))
    finally:
        rig.gadget_off()

    def median(values):
        return sorted(values)[len(values) // 2]
    took = {line: median([t for t, _ in r]) for line, r in runs.items()}
    answers = median([a for _, a in runs["acm"]])
    way = answers * (median(rtt["acm"]) - median(rtt["ftdi"]))
    raw = 100.0 * (took["acm"] - took["ftdi"]) / took["ftdi"]
    net = 100.0 * (took["acm"] - way - took["ftdi"]) / took["ftdi"]
    print(f"vm:     group 1 (ms): FTDI {[t for t, _ in runs['ftdi']]}, cdc-acm {[t for t, _ in runs['acm']]};"
          f" round trips (ms): FTDI {rtt['ftdi']}, cdc-acm {rtt['acm']}", flush=True)
    print(f"vm:     cdc-acm {raw:+.1f} % against FTDI; the gadget's longer way {way:.0f} ms"
          f" ({answers} answers); without it {net:+.1f} %", flush=True)
    c.that(net <= 1.0, f"acm-speed: group 1 over cdc-acm {net:+.1f} % against FTDI (the rig's"
                       f" {way:.0f} ms taken out), over 1 %")
    return c.failed


SPEED_ROUNDS = 3
ANSWER_BYTES = 16  # about the size of the card's answers

SCENARIOS = [
    ("uart-group1", uart_group1),
    ("uart-group2", uart_group2),
    ("usb-group1", usb_group1),
    ("usb-group2", usb_group2),
    ("usb-card-late", usb_card_late),
    ("usb-low-latency", usb_low_latency),
    ("uart-low-latency", uart_low_latency),
    ("list-ports", list_ports),
    ("uart-absent", uart_absent),
    ("uart-second-refused", uart_second_refused),
    ("usb-second-refused", usb_second_refused),
    ("usb-pull", usb_pull),
    ("uart-cts-held", uart_cts_held),
    ("uart-cts-break-int", uart_break_int),
    ("uart-cts-break-term", uart_break_term),
    ("uart-no-flow", uart_no_flow),
    ("acm-group1", partial(gadget_download, kind="acm", tag="acm-group1", group=1)),
    ("acm-group2", partial(gadget_download, kind="acm", tag="acm-group2", group=2)),
    ("generic-group1", partial(gadget_download, kind="generic", tag="generic-group1", group=1)),
    ("generic-group2", partial(gadget_download, kind="generic", tag="generic-group2", group=2)),
    ("acm-speed", acm_speed),
    ("acm-unplug", acm_unplug),
    ("acm-stall-int", partial(stalled, kind="acm")),
    ("generic-stall-int", partial(stalled, kind="generic")),
    # As a user in the device's group: cardup's TIOCSSERIAL calls on a real
    # device node meet a user's rights, and the run is as clean as root's.
    ("acm-nonroot-group1", partial(gadget_download, kind="acm", tag="acm-nonroot-group1", group=1,
                                   user=IN_GROUP)),
    ("acm-nonroot-denied", acm_nonroot_denied),
    # A user may not change closing_wait (EPERM from both drivers).
    ("acm-nonroot-stall-int", partial(stalled, kind="acm", user=IN_GROUP)),
    ("generic-nonroot-stall-int", partial(stalled, kind="generic", user=IN_GROUP)),
    ("usb-threewire", threewire),
    ("uart-cts-off-timeout-300s", uart_cts_off_timeout),
]

# Run in the guest whose clock skips idle time: no card behind them.
IDLE_SKIPPED = {"uart-cts-off-timeout-300s"}

# Run only when named: a figure that the rig reports, whose bound its own
# share hides (see acm_speed).
ON_REQUEST = {"acm-speed"}
