"""The guest machine of the rig and the host ends of its serial lines.

QEMU runs a Linux guest whose kernel drives the lines with its own drivers:
the 8250 driver on QEMU's 16550 and ftdi_sio on QEMU's usb-serial device
(an FT232 to the guest), cdc-acm and the usb-serial generic driver on the
guest's own USB gadget (dummy_hcd with g_serial: both ends of that cable
are in the guest, the card's end being the gadget's ttyGS0). The host side
of each line:

- Relay: QEMU's socket back end on one side, the pseudo-terminal of the
  current card (a cardsim) on the other. The socket stays connected for the
  whole boot, so the USB adapter stays plugged in while cards change; a
  16550 on a socket back end sees CTS, DSR and DCD on.
- The gadget's line: a virtio serial port (virtserialport "card") on a
  socket back end with a Relay on the host, like the others; in the guest
  a relay of its own copies between that port and ttyGS0. A virtio port
  rather than a fourth 16550, so that the guest's UARTs stay as they are
  (ttyS3 has no UART behind it), and it is no tty: nothing between the
  relay and the card changes a byte.
- HeldLine: a pseudo-terminal given to QEMU's tty back end. QEMU copies the
  tty's modem lines into the 16550, and into the modem status of its FTDI
  device (usb-serial), and a pty has none: CTS stays off. The 16550 then
  sends nothing; the FTDI device sends all the same (QEMU does no flow
  control), as a three-wire cable does. The master counts what arrives.
  QEMU reports CTS, DSR and DCD on only for a back end that has no modem
  lines to ask (a socket).
- Console: the guest's ttyS0 on QEMU's standard input and output; lines
  end in CR LF. Monitor: QEMU's human monitor on a unix socket, for pulling
  the adapter out and putting it back.
"""

import fcntl
import os
import queue
import select
import socket
import subprocess
import threading
import time
import tty


class RigError(Exception):
    """The rig itself failed (not a scenario): no guest, no answer, a lost line."""


class GuestComplaint(Exception):
    """A command in the guest went wrong (a wait ran out, the shell or the
    line probe objected): the scenario fails, the guest goes on."""


def _nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


class Relay:
    """Copies bytes between QEMU's socket back end and the current card's pty.

    Only the relay's thread closes a card's descriptor: a number closed
    under its feet could be reused at once (by the next card's pipe) and
    read from as if it were the line.
    """

    def __init__(self, sock_path):
        self.sock_path = sock_path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock_path)
        self.listener.listen(1)
        self.conn = None
        self.pty = None          # fd of the card's pty slave, None when no card
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = os.pipe()
        self.thread = None

    def accept(self, timeout):
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            raise RigError(f"QEMU did not connect to {self.sock_path}")
        self.conn.setblocking(False)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def attach(self, pty_path):
        fd = os.open(pty_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self._switch(fd)

    def detach(self):
        self._switch(None)

    def _switch(self, fd):
        with self.lock:
            self.pty = fd
        os.write(self.wake_w, b"x")

    def _run(self):
        card = None              # the fd in use here
        gone = False             # its card has ended (EIO)
        to_card = b""
        to_guest = b""
        sock = self.conn.fileno()
        while True:
            with self.lock:
                want = self.pty
            if want != card:
                if card is not None:
                    os.close(card)
                card, gone = want, False
            live = card is not None and not gone
            if not live:
                # What the guest sends now is lost, as on an unplugged cable.
                to_card = b""
            rd = [self.wake_r, sock] + ([card] if live else [])
            wr = ([card] if live and to_card else []) + ([sock] if to_guest else [])
            r, w, _ = select.select(rd, wr, [], 0.5)
            if self.wake_r in r:
                os.read(self.wake_r, 64)
            try:
                if sock in r:
                    data = self.conn.recv(4096)
                    if not data:
                        return  # QEMU has gone
                    to_card += data
                if sock in w:
                    to_guest = to_guest[self.conn.send(to_guest):]
            except BlockingIOError:
                pass
            if not live:
                continue
            try:
                if card in r:
                    to_guest += os.read(card, 4096)
                if card in w:
                    to_card = to_card[os.write(card, to_card):]
            except BlockingIOError:
                pass
            except OSError:
                gone = True  # the card's master closed: EIO on the slave


class HeldLine:
    """A pty for QEMU's tty back end: CTS off in the guest; counts what comes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = 0
        _nonblocking(self.master)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            select.select([self.master], [], [], 0.5)
            try:
                self.received += len(os.read(self.master, 4096))
            except BlockingIOError:
                pass
            except OSError:
                return


class Monitor:
    """QEMU's human monitor on a unix socket: one command, its answer."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def command(self, text, timeout=10):
        if self.sock is None:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(self.path)
            self._until_prompt(timeout)
        self.sock.sendall(text.encode() + b"\n")
        return self._until_prompt(timeout)

    def _until_prompt(self, timeout):
        self.sock.settimeout(timeout)
        got = b""
        while not got.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RigError("QEMU's monitor closed")
            got += chunk
        return got.decode("latin-1")


class Guest:
    """The QEMU process, its console and the guest's command loop."""

    def __init__(self, kernel, initrd, workdir, log_path, idle_skipped=False):
        self.workdir = workdir
        self.idle_skipped = idle_skipped
        self.uart = Relay(os.path.join(workdir, "uart.sock"))
        self.usb = Relay(os.path.join(workdir, "usb.sock"))
        self.gadget = Relay(os.path.join(workdir, "gadget.sock"))
        self.held = HeldLine()
        self.threewire = HeldLine()  # the FTDI device put in by a scenario
        self.monitor = Monitor(os.path.join(workdir, "monitor.sock"))
        self.lines = queue.Queue()
        self.log = open(log_path, "w", encoding="latin-1")
        self.kernel = kernel
        self.initrd = initrd
        self.proc = None

    def qemu_args(self):
        return [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nodefaults",
            "-display", "none", "-no-reboot",
            "-kernel", self.kernel, "-initrd", self.initrd,
            "-append", "console=ttyS0 loglevel=3 panic=-1",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-chardev", f"socket,id=uart,path={self.uart.sock_path}", "-serial", "chardev:uart",
            "-chardev", f"serial,id=held,path={self.held.path}", "-serial", "chardev:held",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=usb,path={self.usb.sock_path}",
            "-device", "usb-serial,chardev=usb,id=adapter,bus=xhci.0",
            "-chardev", f"serial,id=threewire,path={self.threewire.path}",
            "-device", "virtio-serial-pci,id=virtio-serial",
            "-chardev", f"socket,id=gadget,path={self.gadget.sock_path}",
            "-device", "virtserialport,chardev=gadget,name=card",
            "-monitor", f"unix:{self.monitor.path},server=on,wait=off",
        ] + (self.IDLE_SKIPPED if self.idle_skipped else [])

    # The guest's clock counts instructions (16 ns each) and jumps to the
    # next timer when the guest is idle: a wait of minutes passes in
    # seconds. Only for lines without a card, whose answers keep real time.
    IDLE_SKIPPED = ["-icount", "shift=4,sleep=off"]

    def boot(self, timeout=90):
        self.proc = subprocess.Popen(self.qemu_args(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.reader = threading.Thread(target=self._read_console, daemon=True)
        self.reader.start()
        self.uart.accept(20)
        self.usb.accept(20)
        self.gadget.accept(20)
        facts = self._until("@@ready", timeout)
        if "no_adapter" in facts or "insmod_failed" in facts or "no_card_port" in facts:
            raise RigError(f"the guest came up without its USB adapter: {facts}")

    def _read_console(self):
        buf = b""
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                self.lines.put(None)
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode("latin-1").rstrip("\r")
                self.log.write(text + "\n")
                self.log.flush()
                self.lines.put(text)

    def _until(self, marker, timeout):
        """Collects "@@ KEY=VALUE" facts up to the line that starts with marker."""
        facts = {}
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                raise RigError(f"no '{marker}' from the guest within {timeout} s")
            if line is None:
                raise RigError(f"the guest ended before '{marker}'")
            at = line.find("@@")
            if at < 0:
                continue
            line = line[at:]
            if line.startswith(marker):
                facts["@"] = line[len(marker):].strip()
                return facts
            if line.startswith("@@ ") and "=" in line:
                key, value = line[3:].split("=", 1)
                facts[key] = facts[key] + value if key.endswith(".out") and key in facts else value

    def run(self, command, timeout):
        """Runs one shell command line in the guest; its facts, "status" its exit status."""
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        facts = self._until("@@end", timeout)
        facts["status"] = facts.pop("@")
        said = [facts[k] for k in ("missed", "shell.err") if k in facts]
        said += [f"{k}: {v}" for k, v in facts.items() if k.endswith(".error")]  # lineprobe's
        if said:
            raise GuestComplaint("; ".join(said))
        return facts

    def shutdown(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"poweroff -f\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.reader.join(timeout=5)  # the console's last lines into the log
        self.log.close()
