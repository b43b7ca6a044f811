"""What the Python benchmarks share: where the binaries are, the login, a test server of their
own, and a child process measured (exit status, peak RSS, CPU time)."""
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")), "bin")
USER, PASSWORD, DATABASE = "bench", "Bench#1", "BenchDb"


class Server:
    """The test server on a free port; `generate` lists NAME:ROWS tables (may be empty)."""

    def __init__(self, generate=()):
        args = [os.path.join(BIN, "mssql-testserver"), "--port", "0", "--bind", "127.0.0.1", "--user", USER,
                "--password", PASSWORD, "--database", DATABASE]
        for table in generate:
            args += ["--generate", table]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 30
        self.port = None
        while time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            m = re.search(r"listening on [^:]+:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            self.stop()
            sys.exit("the test server did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run_measured(args, env=None, timeout=None, stdout=subprocess.DEVNULL):
    """Runs one program; returns (exit status, peak RSS in kB, CPU seconds, stderr text)."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(args, env=env, stdout=stdout, stderr=err)
        deadline = None if timeout is None else time.time() + timeout
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                break
            if deadline is not None and time.time() > deadline:
                p.kill()
                pid, status, usage = os.wait4(p.pid, 0)
                status = -1
                break
            time.sleep(0.02)
        p.returncode = 0  # reaped here; keeps Popen from waiting again
        err.seek(0)
        text = err.read().decode("utf-8", "replace")
    code = status if status == -1 else os.waitstatus_to_exitcode(status)
    return code, usage.ru_maxrss, usage.ru_utime + usage.ru_stime, text
