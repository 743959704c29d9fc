#!/usr/bin/env python3
"""End-to-end check of the Windows program under wine, on loopback only.

usage: e2e_wine.py WINE64 TESSALINE_EXE WORK_DIR [SSHD_PEER]

SSHD_PEER is tests/windows/tess_sshd_peer of the Linux build: the suite's OpenSSH server on
loopback, for a run on a Linux host over SSH.

WORK_DIR holds the wine prefix (WINEPREFIX, already booted) and everything the run makes.
The program starts on a free loopback port with a data folder named 数据; the check then
reads /api/meta and the page, finds the built-in library, saves a script with a Chinese name
twice (a revision), runs it with output, exit code and cancel, runs a script on a Windows
host through the suite's WinRM test service, exports and imports the workspace, and finally
ends the program.

Wine's powershell.exe is a stub that exits 0 having run nothing, so no step here runs
PowerShell: the run goes through a python-language script whose interpreter, found on the
search path, is a cmd script of this check (python.cmd). Every expectation is on output that
only a real run of that cmd script produces.
"""
import io
import json
import os
import subprocess
import sys
import time
import urllib.request
import zipfile

from loopback_port import free_port

WINE, EXE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
SSHD_PEER = sys.argv[4] if len(sys.argv) > 4 else ""
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)




PORT = free_port()
BASE = f"http://127.0.0.1:{PORT}"
# Loopback only, never through a proxy of the environment.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(method, path, body=None, ctype="application/json", timeout=60):
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(BASE + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", ctype)
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def events(run_id, timeout=120):
    """The data lines of the run's event stream up to its end event, and the end's data."""
    req = urllib.request.Request(BASE + f"/api/runs/{run_id}/stream")
    lines, end = [], None
    with opener.open(req, timeout=timeout) as r:
        event = None
        for raw in r:
            line = raw.decode("utf-8").rstrip("\r\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                if event == "end":
                    end = json.loads(line[6:])
                    break
                lines.append(line[6:])
            elif line == "":
                event = None
    return lines, end


def wine_path(p):
    return "Z:" + p.replace("/", "\\")


data_dir = os.path.join(WORK, "数据")
shim_dir = os.path.join(WORK, "bin")
os.makedirs(shim_dir, exist_ok=True)
# The interpreter the python-language scripts get: it prints a marker, the script's first
# line and its arguments, waits when asked to, and exits with the code the script names.
with open(os.path.join(shim_dir, "python.cmd"), "wb") as f:
    f.write("@echo off\r\n"
            "echo shim %~x1\r\n"
            "set /p first=<\"%~1\"\r\n"
            "echo %first% %2 %3\r\n"
            "if \"%2\"==\"wait\" ping -n 120 127.0.0.1 >nul\r\n"
            "exit /b 7\r\n".encode("utf-8"))

env = dict(os.environ)
# No desktop: the program cannot make its tray window and must go on serving without it.
env.pop("DISPLAY", None)
env["WINEDEBUG"] = "-all"
env["WINEPATH"] = wine_path(shim_dir)
log = open(os.path.join(WORK, "tessaline.log"), "wb")
proc = subprocess.Popen([WINE, EXE, "-addr", f"127.0.0.1:{PORT}", "-data", wine_path(data_dir),
                         "-open=false"], env=env, stdout=log, stderr=subprocess.STDOUT)
try:
    # Wine starts slowly on a busy machine: wait for the port, bounded.
    deadline = time.monotonic() + 120
    meta = None
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            status, body = call("GET", "/api/meta", timeout=5)
            if status == 200:
                meta = json.loads(body)
                break
        except OSError:
            pass
        time.sleep(0.5)
    check(meta is not None, "the program answers /api/meta")
    if meta is None:
        raise SystemExit(1)
    with open(os.path.join(WORK, "tessaline.log"), "rb") as f:
        check("托盘窗口创建失败".encode() in f.read(), "without a desktop it serves without its tray icon")
    check(meta.get("dataDir", "").endswith("数据"), f"the data folder keeps its Chinese name ({meta.get('dataDir')!r})")
    check(os.path.isdir(data_dir), "the data folder exists under its UTF-8 name on disk")

    status, page = call("GET", "/")
    check(status == 200 and b"<html" in page.lower(), "the page is served")

    status, body = call("GET", "/api/scripts")
    scripts = json.loads(body) if status == 200 else []
    check(status == 200 and len(scripts) > 0, f"the built-in library is seeded ({len(scripts)} scripts)")

    script = {"id": "win-e2e", "name": "巡检测试", "file": "windows/巡检.py", "os": "windows",
              "lang": "python"}
    status, body = call("POST", "/api/scripts", {"script": script, "content": "第一版\n"})
    check(status == 200, f"a script with a Chinese name and file is saved ({status} {body[:200]!r})")
    status, body = call("POST", "/api/scripts", {"script": script, "content": "第二版\n"})
    check(status == 200, "the script is saved again")
    status, body = call("GET", "/api/scripts/win-e2e/revisions")
    revs = json.loads(body) if status == 200 else []
    check(status == 200 and len(revs) >= 1, f"the earlier text is kept as a revision ({len(revs)})")
    check(os.path.isfile(os.path.join(data_dir, "scripts", "windows", "巡检.py")),
          "the script file is on disk under its Chinese name")

    status, body = call("POST", "/api/runs", {"scriptId": "win-e2e", "target": "local", "args": "世界 x"})
    run = json.loads(body) if status == 200 else {}
    check(status == 200 and run.get("id"), f"a run starts ({status} {body[:200]!r})")
    lines, end = events(run["id"])
    print("   run output:", lines, end)
    check("[本机执行] windows/巡检.py 世界 x" in lines, "the run's header names the script and its arguments")
    check("shim .py" in lines, "the cmd interpreter ran")
    # cmd.exe under wine prints what is not ASCII in its own code page ("??"), so the
    # arguments' Chinese is not compared there; the script's text is read from the file by
    # cmd itself, which proves the Chinese path reached it intact.
    check(any(l.startswith("第二版 ") and l.endswith(" x") for l in lines),
          "cmd read the script file under its Chinese path and got the arguments")
    check(end is not None and end.get("exitCode") == 7 and end.get("status") == "failed",
          f"the exit code 7 is recorded as a failure ({end})")

    status, body = call("POST", "/api/runs", {"scriptId": "win-e2e", "target": "local", "args": "wait"})
    slow = json.loads(body) if status == 200 else {}
    check(status == 200 and slow.get("id"), "a second, waiting run starts")
    req = urllib.request.Request(BASE + f"/api/runs/{slow['id']}/stream")
    with opener.open(req, timeout=120) as r:
        seen = []
        for raw in r:
            line = raw.decode("utf-8").rstrip("\r\n")
            if line.startswith("data: "):
                seen.append(line[6:])
            if any(s.startswith("第二版 wait") for s in seen):
                break
    status, body = call("POST", f"/api/runs/{slow['id']}/cancel", {})
    check(status == 200, f"the cancel is accepted ({status} {body[:200]!r})")
    lines, end = events(slow["id"])
    check(end is not None and end.get("status") == "canceled", f"the waiting run ends canceled ({end})")

    # A run on a Linux host over SSH: the suite's OpenSSH server on loopback.
    check(bool(SSHD_PEER), "the SSH peer helper is given")
    if SSHD_PEER:
        sshd = subprocess.Popen([SSHD_PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            ready = sshd.stdout.readline().decode().split()
            if ready[:1] == ["UNAVAILABLE"]:
                # As in the suite's own SSH tests: no server without root or sshd.
                print("SKIP the SSH run:", " ".join(ready[1:]), flush=True)
            else:
                check(len(ready) == 4 and ready[0] == "READY", f"the SSH peer is up ({ready[:2]})")
            if len(ready) == 4 and ready[0] == "READY":
                host = {"id": "l1", "name": "林", "addr": "127.0.0.1", "port": int(ready[1]),
                        "user": ready[2], "password": ready[3], "os": "linux", "transport": "ssh"}
                status, body = call("POST", "/api/hosts", host)
                check(status == 200, f"an SSH host is saved ({status} {body[:200]!r})")
                lin = {"id": "lin-remote", "name": "远端巡检", "file": "linux/远端.sh", "os": "linux"}
                status, body = call("POST", "/api/scripts",
                                    {"script": lin, "content": "echo \"远端 $1\"\nexit 4\n"})
                check(status == 200, "the Linux script is saved")
                status, body = call("POST", "/api/runs",
                                    {"scriptId": "lin-remote", "target": "l1", "args": "参数"})
                srun = json.loads(body) if status == 200 else {}
                check(status == 200 and srun.get("id"), f"an SSH run starts ({status} {body[:200]!r})")
                lines, end = events(srun["id"])
                print("   SSH run output:", lines, end)
                check("远端 参数" in lines, "the SSH run's output arrives")
                check(end is not None and end.get("exitCode") == 4, f"the SSH run's exit code 4 arrives ({end})")
        finally:
            sshd.stdin.close()
            sshd.wait(timeout=60)

    # A run on a Windows host over WinRM: the suite's WinRM test service on loopback, with
    # NTLM (MD4 and RC4 from the cross-built OpenSSL) and the encrypted message layout.
    root = os.path.join(WORK, "winrm-root")
    os.makedirs(root, exist_ok=True)
    users = os.path.join(WORK, "winrm-users")
    with open(users, "w", encoding="utf-8") as f:
        f.write("TESS:alice:Pa55-word'中\n")
    wenv = dict(os.environ, NTLM_USER_FILE=users)
    winrm = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/fixtures/winrm_server.py"),
                              "--port", "0", "--root", root, "--log", os.path.join(WORK, "winrm.log")],
                             env=wenv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ready = winrm.stdout.readline().decode().split()
        check(len(ready) == 2 and ready[0] == "READY", f"the WinRM test service is up ({ready})")
        wport = int(ready[1])
        host = {"id": "w1", "name": "温室", "addr": "127.0.0.1", "port": wport, "user": "TESS\\alice",
                "password": "Pa55-word'中", "os": "windows", "transport": "winrm"}
        status, body = call("POST", "/api/hosts", host)
        check(status == 200, f"a WinRM host is saved ({status} {body[:200]!r})")
        remote = {"id": "win-remote", "name": "远程巡检", "file": "windows/远程.ps1", "os": "windows"}
        status, body = call("POST", "/api/scripts",
                            {"script": remote, "content": "out 远程输出\nargs\nexit 5\n"})
        check(status == 200, "the remote script is saved")
        status, body = call("POST", "/api/runs", {"scriptId": "win-remote", "target": "w1", "args": "a b"})
        wrun = json.loads(body) if status == 200 else {}
        check(status == 200 and wrun.get("id"), f"a WinRM run starts ({status} {body[:200]!r})")
        lines, end = events(wrun["id"])
        print("   WinRM run output:", lines, end)
        check("远程输出" in lines, "the WinRM run's output arrives")
        check(end is not None and end.get("exitCode") == 5, f"the WinRM run's exit code 5 arrives ({end})")
    finally:
        winrm.terminate()
        winrm.wait(timeout=30)

    status, package = call("GET", "/api/workspace/export")
    names = zipfile.ZipFile(io.BytesIO(package)).namelist() if status == 200 else []
    check("scripts/windows/巡检.py" in names, "the export holds the script under its Chinese name")
    status, body = call("POST", "/api/workspace/clear", {})
    check(status == 200, "the workspace is cleared")
    check(not os.path.exists(os.path.join(data_dir, "scripts", "windows", "巡检.py")),
          "the cleared workspace has no script file")
    status, body = call("POST", "/api/workspace/import", package, ctype="application/zip")
    check(status == 200, f"the export is imported ({status} {body[:200]!r})")
    status, body = call("GET", "/api/scripts/win-e2e")
    check(status == 200 and "巡检测试" in body.decode("utf-8"), "the imported script is back")
    check(os.path.isfile(os.path.join(data_dir, "scripts", "windows", "巡检.py")),
          "the imported script file is back on disk")
finally:
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
    log.close()

if failures:
    print(f"{len(failures)} check(s) failed; the program's log is {WORK}/tessaline.log")
    sys.exit(1)
print("windows end-to-end: all checks passed")
