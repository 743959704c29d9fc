#!/usr/bin/env python3
"""End-to-end check of the Windows release under wine, on loopback only.

usage: release_wine.py WINE64 BUILD_DIR WORK_DIR

BUILD_DIR is the Windows build folder after scripts/package-windows.sh: release/ (installer,
portable package, latest.json), next/ (tessaline_next.exe, the same program reporting a later
version, and its version.txt) and tools/ (tray_poke.exe, args_recorder.exe).
WORK_DIR holds the wine prefix (WINEPREFIX, booted with HOME=WORK_DIR/home, so that the
prefix's desktop is that folder) and everything the check makes.

A private X server (Xvfb, no TCP) gives wine a desktop with a notification area, so the tray
icon, its menu and the fatal-error message box are real windows that tray_poke.exe reaches
from outside. What the check covers:
- the installer, silent: the program in %LOCALAPPDATA%\\Programs\\Tessaline with its
  shortcuts and its entry among the installed programs; started from there it keeps its data
  beside itself; passwords stored with DPAPI survive a restart (a WinRM run logs in with the
  password read back); a run's child processes end with the program when the tray's "退出"
  item ends it (exit status 0, the run recorded "canceled"); WM_CLOSE (what taskkill sends)
  ends it the same way; the terminal launchers' command lines reach the programs intact;
- a self-update of kind "setup": the installer starts, the program goes on running; the
  installer run over the running program puts it aside as tessaline.exe.old, and the
  uninstaller then refuses to remove anything;
- the uninstaller keeps the data folder unless /REMOVEDATA is given;
- the portable package: started from its unpacked folder, the release's latest.json is read
  as the release it describes; a self-update of kind "exe" to the later version comes back on
  the same address and data folder and deletes the ".old" file;
- a port taken for good: the message box with its text, then exit status 1 and the log line.
"""
import glob
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import zipfile

from loopback_port import free_port

WINE, BUILD, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE = os.path.join(BUILD, "release")
PREFIX = os.environ["WINEPREFIX"]
TRAY_POKE = os.path.join(BUILD, "tools", "tray_poke.exe")
failures = []
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def call(port, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_until(limit, cond, step=0.25):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def meta(port):
    try:
        status, body = call(port, "GET", "/api/meta", timeout=5)
        return json.loads(body) if status == 200 else None
    except OSError:
        return None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def processes(fragment):
    """Pids of this prefix's processes whose command line holds `fragment` (wine's show their
    Windows command line)."""
    out = []
    mine = b"WINEPREFIX=" + PREFIX.encode()
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(d + "/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            if fragment not in line:
                continue
            with open(d + "/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(d + "/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if mine in env and not zombie:
            out.append(int(d[6:]))
    return out


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# --- The desktop: a private X server and the environment of every wine process. -------------
# A wineserver still up in the prefix keeps the desktop it started with, which may have had no
# display: this check starts from none.
subprocess.run(["/usr/lib/wine/wineserver", "-k"], stderr=subprocess.DEVNULL)
subprocess.run(["/usr/lib/wine/wineserver", "-w"], stderr=subprocess.DEVNULL)
home = os.path.join(WORK, "home")
os.makedirs(home, exist_ok=True)
rfd, wfd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-nolisten", "unix",
                         "-listen", "local", "-screen", "0", "1024x768x24"],
                        pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(wfd)
display = b""
while not display.endswith(b"\n"):
    chunk = os.read(rfd, 16)
    if not chunk:
        break
    display += chunk
os.close(rfd)
if not display.strip():
    print("FAIL the private X server did not start")
    sys.exit(1)
ENV = dict(os.environ, DISPLAY=":" + display.decode().strip(), HOME=home, WINEDEBUG="-all",
           WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=")
users = [u for u in glob.glob(os.path.join(PREFIX, "drive_c/users/*")) if not u.endswith("/Public")]
USER = os.path.basename(users[0])
INSTALL = os.path.join(PREFIX, "drive_c/users", USER, "AppData/Local/Programs/Tessaline")
INSTALL_WIN = f"C:\\users\\{USER}\\AppData\\Local\\Programs\\Tessaline"
START_MENU = os.path.join(PREFIX, "drive_c/users", USER,
                          "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tessaline 青梭.lnk")
DESKTOP_LNK = os.path.join(home, "Tessaline 青梭.lnk")


def wine(*args, timeout=180, env=None):
    return subprocess.run([WINE, *args], env=env or ENV, capture_output=True, timeout=timeout)


def poke(action, timeout=90):
    r = wine(TRAY_POKE, action, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace").strip()


def start(exe, port, log_path, *extra, env=None):
    log = open(log_path, "ab")
    proc = subprocess.Popen([WINE, exe, "-addr", f"127.0.0.1:{port}", "-open=false", *extra],
                            env=env or ENV, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    started = time.monotonic()
    # The first answer is the one kept: asking again could meet a moment's slowness of a busy
    # machine and call a program that answered silent.
    answer = {}

    def answered():
        answer["meta"] = meta(port)
        return answer["meta"] is not None or proc.poll() is not None

    wait_until(120, answered, 0.5)
    m = answer.get("meta")
    if m is None:
        print(f"start: no answer on port {port} after {time.monotonic() - started:.1f} s "
              f"(exit status {proc.poll()})", flush=True)
    return proc, m


def ended(proc, limit=60):
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        return None


def prefix_programs():
    """Pids of this prefix's processes other than wine's own (those run from C:\\windows)."""
    return {pid for pid in processes("") if not command_line(pid).lower().startswith("c:\\windows\\")}


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def uninstall(*args):
    """Runs the uninstaller, which hands its work to a copy of itself in the temporary folder
    (started with "_?=" and the install folder) and returns: waits for that copy too. The copy
    is found as a program of the prefix that was not running before, not by its command line:
    wine makes it as a copy of the first process, whose command line it shows for a while, and
    on a loaded machine the first could end while the copy still showed it."""
    before = prefix_programs()
    r = wine(INSTALL_WIN + "\\uninstall.exe", "/S", *args)
    # The copy exists by the time the first process ends: starting a process waits for it.
    return r.returncode == 0 and wait_until(120, lambda: not (prefix_programs() - before))


def reg_query(key):
    r = wine("reg", "query", key, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", "replace")


class Source:
    """A static update source on loopback that serves one folder."""

    def __init__(self, folder):
        handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **kw)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        # A client that gives up on a download is part of what is checked, not a fault here.
        self.server.handle_error = lambda *a: None
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


version = None
running = []
try:
    with open(os.path.join(BUILD, "version.txt")) as f:
        version = f.read().strip()
    with open(os.path.join(BUILD, "next", "version.txt")) as f:
        next_version = f.read().strip()
    setup = os.path.join(RELEASE, f"Tessaline-{version}-setup.exe")
    portable = os.path.join(RELEASE, f"Tessaline-{version}-windows-x64.zip")
    with open(os.path.join(RELEASE, "latest.json"), encoding="utf-8") as f:
        manifest = json.load(f)

    # --- The release files. -------------------------------------------------------------------
    check(sorted(os.listdir(RELEASE)) == sorted([os.path.basename(setup), os.path.basename(portable),
                                                 "latest.json"]),
          f"the release is three files ({sorted(os.listdir(RELEASE))})")
    check(manifest.get("version") == version and manifest.get("kind") == "setup"
          and manifest.get("file") == os.path.basename(setup)
          and manifest.get("sha256") == sha256(setup) and manifest.get("releasedAt")
          and manifest.get("notes"), f"latest.json describes the installer ({manifest})")
    with zipfile.ZipFile(portable) as z:
        check(z.namelist() == ["tessaline.exe"], f"the portable package holds tessaline.exe alone ({z.namelist()})")
        exe_bytes = z.read("tessaline.exe")
    check(hashlib.sha256(exe_bytes).hexdigest() == sha256(os.path.join(BUILD, "tessaline.exe")),
          "the portable package's program is the build's")

    # --- The installer, silent. ---------------------------------------------------------------
    r = wine(setup, "/S", "/DESKTOP")
    check(r.returncode == 0, f"the silent install ends with status 0 ({r.returncode})")
    check(os.path.isfile(os.path.join(INSTALL, "tessaline.exe")) and
          os.path.isfile(os.path.join(INSTALL, "uninstall.exe")),
          "the program and its uninstaller are in %LOCALAPPDATA%\\Programs\\Tessaline")
    check(os.path.isfile(START_MENU), "the Start-menu shortcut is there")
    check(os.path.isfile(DESKTOP_LNK), "the desktop shortcut asked for with /DESKTOP is there")
    code, out = reg_query(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaline")
    # reg prints in the console's code page, where the Chinese of the name is lost.
    check(code == 0 and "DisplayName    REG_SZ    Tessaline" in out
          and f"DisplayVersion    REG_SZ    {version}" in out
          and "QuietUninstallString    REG_SZ    \"" + INSTALL_WIN + "\\uninstall.exe\" /S" in out,
          f"the installed programs list it with its version and uninstaller ({out.strip()!r})")

    # --- The installed program: data beside it, tray, DPAPI, jobs, launchers. ----------------
    shim = os.path.join(WORK, "release-bin")
    os.makedirs(shim, exist_ok=True)
    # The interpreter of python-language scripts (wine's powershell.exe runs nothing): waits
    # with a child of its own when asked to, so that its end shows the job was ended.
    with open(os.path.join(shim, "python.cmd"), "wb") as f:
        f.write(b"@echo off\r\necho started %2\r\nif \"%2\"==\"hold\" ping -n 97 127.0.0.1 >nul\r\n"
                b"exit /b 0\r\n")
    # The terminal programs: stand-ins on the search path (Xshell, Windows Terminal) and in
    # the program folder (MobaXterm), each recording the arguments it got.
    recorder = os.path.join(BUILD, "tools", "args_recorder.exe")
    shutil.copy(recorder, os.path.join(shim, "Xshell.exe"))
    shutil.copy(recorder, os.path.join(shim, "wt.exe"))
    moba = os.path.join(PREFIX, "drive_c/Program Files/Mobatek/MobaXterm")
    os.makedirs(moba, exist_ok=True)
    shutil.copy(recorder, os.path.join(moba, "MobaXterm.exe"))
    app_env = dict(ENV, WINEPATH="Z:" + shim.replace("/", "\\"))

    installed = INSTALL_WIN + "\\tessaline.exe"
    data = os.path.join(INSTALL, "data")
    port = free_port()
    proc, m = start(installed, port, os.path.join(WORK, "installed.log"), env=app_env)
    running.append(proc)
    if not check(m is not None, "the installed program answers on loopback"):
        print(read(os.path.join(WORK, "installed.log")), f"exit status {proc.poll()}")
        raise SystemExit(1)
    check(m.get("dataDir") == INSTALL_WIN + "\\data" and os.path.isdir(os.path.join(data, "scripts")),
          f"its data folder is beside it ({m.get('dataDir')!r})")
    code, out = poke("icon")
    check(out == "ICON 1", f"its icon is in the notification area ({out!r})")

    # A WinRM host whose password is stored protected.
    root = os.path.join(WORK, "release-winrm")
    os.makedirs(root, exist_ok=True)
    users_file = os.path.join(WORK, "release-winrm-users")
    with open(users_file, "w", encoding="utf-8") as f:
        f.write("TESS:bob:Geheim-密码-9\n")
    winrm = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/fixtures/winrm_server.py"),
                              "--port", "0", "--root", root, "--log", os.path.join(WORK, "release-winrm.log")],
                             env=dict(os.environ, NTLM_USER_FILE=users_file),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ready = winrm.stdout.readline().decode().split()
        check(len(ready) == 2 and ready[0] == "READY", f"the WinRM test service is up ({ready})")
        host = {"id": "w9", "name": "保护", "addr": "127.0.0.1", "port": int(ready[1]),
                "user": "TESS\\bob", "password": "Geheim-密码-9", "os": "windows", "transport": "winrm"}
        status, body = call(port, "POST", "/api/hosts", host)
        check(status == 200, f"a host with a password is saved ({status} {body[:200]!r})")
        hosts_file = read(os.path.join(data, "hosts.json"))
        check("enc:v1:" in hosts_file and "Geheim" not in hosts_file,
              "the password is on disk only in its protected form")
        script = {"id": "rel-remote", "name": "远程", "file": "windows/远程检查.ps1", "os": "windows"}
        status, _ = call(port, "POST", "/api/scripts", {"script": script, "content": "out 已登录\nexit 0\n"})
        check(status == 200, "a remote script is saved")

        # A run that holds a child process (ping) when the program is asked to end.
        local = {"id": "rel-hold", "name": "等待", "file": "windows/等待.py", "os": "windows", "lang": "python"}
        status, _ = call(port, "POST", "/api/scripts", {"script": local, "content": "print(1)\n"})
        status, body = call(port, "POST", "/api/runs", {"scriptId": "rel-hold", "target": "local", "args": "hold"})
        run = json.loads(body) if status == 200 else {}
        check(status == 200 and run.get("id"), f"a local run starts ({status} {body[:200]!r})")
        held = wait_until(60, lambda: processes("-n 97 127.0.0.1"))
        check(held, "the run's child process (ping) runs")

        # The launchers, while the program runs: a host for the terminal programs.
        term = {"id": "t1", "name": "终端", "addr": "127.0.0.1", "port": 2222, "user": "运维",
                "password": "x", "os": "linux", "transport": "ssh"}
        status, _ = call(port, "POST", "/api/hosts", term)
        status, body = call(port, "GET", "/api/console/tools")
        tools = [t.get("id") for t in json.loads(body).get("tools", [])] if status == 200 else []
        check(tools == ["xshell", "moba", "wt"], f"the three terminal programs are found ({tools})")
        want = {
            "xshell": (os.path.join(shim, "Xshell.exe.args"),
                       ["-url", "ssh://%E8%BF%90%E7%BB%B4@127.0.0.1:2222"]),
            "moba": (os.path.join(moba, "MobaXterm.exe.args"), ["-newtab", "ssh -p 2222 运维@127.0.0.1"]),
            "wt": (os.path.join(shim, "wt.exe.args"), ["ssh", "-p", "2222", "运维@127.0.0.1"]),
        }
        for tool, (record, args) in want.items():
            status, body = call(port, "POST", "/api/hosts/t1/console/open", {"tool": tool})
            got = []
            if wait_until(30, lambda: os.path.isfile(record)):
                got = read(record).split("\n")[:-1]
            check(status == 200 and got == args, f"{tool} gets its command line intact ({status} {got})")

        # The tray's "退出": the run is stopped with its child, recorded, and the program ends 0.
        code, out = poke("menu-exit")
        check(out == "MENU 1", f"the tray's menu opens ({out!r})")
        status_code = ended(proc)
        check(status_code == 0, f"the program ends with status 0 after the tray's 退出 ({status_code})")
        log = read(os.path.join(data, "logs", "app.log"))
        check("托盘菜单退出" in log and log.rstrip().endswith("进程退出"),
              "the log ends with the exit item's and the process's lines")
        check(wait_until(15, lambda: not processes("-n 97 127.0.0.1")),
              "the run's child process ended with the program")
        runs = json.loads(read(os.path.join(data, "runs.json")) or "{}")
        runs = runs.get("runs", runs) if isinstance(runs, dict) else runs
        rec = [x for x in runs if x.get("id") == run.get("id")]
        check(rec and rec[0].get("status") == "canceled", f"the run was recorded canceled ({rec})")

        # Started again: the password is read back (DPAPI) and the WinRM login works with it.
        proc, m = start(installed, port, os.path.join(WORK, "installed.log"), env=app_env)
        running.append(proc)
        if not check(m is not None, "the installed program starts again"):
            print(read(os.path.join(WORK, "installed.log"))[-3000:], f"exit status {proc.poll()}")
            print(read(os.path.join(data, "logs", "app.log"))[-3000:])
        status, body = call(port, "POST", "/api/runs", {"scriptId": "rel-remote", "target": "w9"})
        wrun = json.loads(body) if status == 200 else {}
        done = wait_until(90, lambda: json.loads(call(port, "GET", f"/api/runs/{wrun.get('id')}")[1] or b"{}")
                          .get("status") not in (None, "running"))
        status, body = call(port, "GET", f"/api/runs/{wrun.get('id')}")
        rec = json.loads(body) if status == 200 else {}
        check(done and rec.get("status") == "success" and rec.get("exitCode") == 0,
              f"after a restart the stored password logs in over WinRM ({rec.get('status')}, {rec.get('exitCode')})")
    finally:
        winrm.terminate()
        winrm.wait(timeout=30)

    # --- Self-update of kind "setup": the installer starts, the program keeps running. --------
    later = os.path.join(WORK, "source-setup")
    os.makedirs(later, exist_ok=True)
    later_setup = f"Tessaline-{next_version}-setup.exe"
    shutil.copy(setup, os.path.join(later, later_setup))
    subprocess.run([sys.executable, os.path.join(SOURCE, "tools/release_manifest.py"), "--version",
                    next_version, "--file", later_setup, "--kind", "setup",
                    "--out", os.path.join(later, "latest.json")], check=True)
    src = Source(later)
    try:
        status, body = call(port, "POST", "/api/update/source", {"url": src.url})
        check(status == 200, f"the update source is set ({status} {body[:200]!r})")
        status, body = call(port, "POST", "/api/update/apply", {})
        check(status == 200 and json.loads(body).get("mode") == "setup", f"the setup update applies ({status} {body[:200]!r})")
        check(wait_until(60, lambda: processes(later_setup)), "the downloaded installer runs")
        check((meta(port) or {}).get("version") == version and proc.poll() is None,
              "the program goes on running its own version")
        check(os.path.isfile(os.path.join(data, "upgrade", later_setup)), "the installer stays in the folder upgrade")
        for pid in processes(later_setup):
            os.kill(pid, signal.SIGKILL)
    finally:
        src.close()

    # The installer run over the running program, silently as a setup update may be: the
    # running copy is renamed aside and goes on; the new executable is in place.
    r = wine(setup, "/S")
    check(r.returncode == 0 and os.path.isfile(os.path.join(INSTALL, "tessaline.exe"))
          and os.path.isfile(os.path.join(INSTALL, "tessaline.exe.old"))
          and (meta(port) or {}).get("version") == version,
          "installing over the running program puts it aside as tessaline.exe.old and it goes on")
    # The uninstaller refuses while the program runs, and removes nothing.
    uninstall()
    check(os.path.isfile(os.path.join(INSTALL, "tessaline.exe"))
          and os.path.isfile(os.path.join(INSTALL, "uninstall.exe")) and os.path.isfile(START_MENU)
          and meta(port) is not None, "the uninstaller leaves a running program in place")

    # WM_CLOSE (what taskkill without /F sends) ends the program as the exit item does.
    code, out = poke("close")
    status_code = ended(proc)
    check(status_code == 0 and "收到关闭请求，退出" in read(os.path.join(data, "logs", "app.log")),
          f"a request to close its window ends the program with status 0 ({status_code})")

    # --- The uninstaller keeps the data folder unless asked. ---------------------------------
    check(uninstall() and not os.path.exists(os.path.join(INSTALL, "uninstall.exe")),
          "the uninstaller runs and removes itself")
    check(not os.path.exists(os.path.join(INSTALL, "tessaline.exe")) and not os.path.exists(START_MENU)
          and not os.path.exists(DESKTOP_LNK), "the program and its shortcuts are gone")
    check(os.path.isfile(os.path.join(data, "hosts.json")), "the data folder is kept")
    code, out = reg_query(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaline")
    check(code != 0, "the entry among the installed programs is gone")
    r = wine(setup, "/S")
    check(r.returncode == 0 and os.path.isfile(os.path.join(INSTALL, "tessaline.exe"))
          and not os.path.exists(DESKTOP_LNK),
          f"installed again silently, without /DESKTOP and none before: no desktop shortcut "
          f"({r.returncode}, {sorted(os.listdir(INSTALL)) if os.path.isdir(INSTALL) else None})")
    check(uninstall("/REMOVEDATA") and not os.path.exists(INSTALL),
          "the uninstaller with /REMOVEDATA removes the data folder and the install folder")

    # --- The portable package and a self-update of kind "exe". -------------------------------
    folder = os.path.join(WORK, "便携 版")
    with zipfile.ZipFile(portable) as z:
        z.extractall(folder)
    exe = os.path.join(folder, "tessaline.exe")
    port = free_port()
    log_path = os.path.join(folder, "data", "logs", "app.log")
    proc, m = start("Z:" + exe.replace("/", "\\"), port, os.path.join(WORK, "portable.log"))
    running.append(proc)
    check(m is not None and m.get("dataDir", "").endswith("便携 版\\data"),
          f"the portable program keeps its data beside it ({(m or {}).get('dataDir')!r})")
    src = Source(RELEASE)
    try:
        status, body = call(port, "POST", "/api/update/source", {"url": src.url + "/"})
        status, body = call(port, "POST", "/api/update/check", {})
        info = json.loads(body) if status == 200 else {}
        check(status == 200 and info.get("latest") == version and info.get("available") is False
              and info.get("kind") == "setup" and info.get("sha256") == sha256(setup)
              and info.get("url") == f"{src.url}/{os.path.basename(setup)}",
              f"the program reads the release's latest.json ({status} {info})")
        status, body = call(port, "POST", "/api/update/apply", {})
        check(status == 400 and "已是最新版本，无需升级" in body.decode("utf-8"),
              "applying the release it runs is refused")
    finally:
        src.close()
    later = os.path.join(WORK, "source-exe")
    os.makedirs(later, exist_ok=True)
    later_exe = f"Tessaline-{next_version}.exe"
    shutil.copy(os.path.join(BUILD, "next", "tessaline_next.exe"), os.path.join(later, later_exe))
    subprocess.run([sys.executable, os.path.join(SOURCE, "tools/release_manifest.py"), "--version",
                    next_version, "--file", later_exe, "--kind", "exe",
                    "--out", os.path.join(later, "latest.json")], check=True)
    src = Source(later)
    try:
        status, body = call(port, "POST", "/api/update/source", {"url": src.url})
        status, body = call(port, "POST", "/api/update/apply", {})
        check(status == 200 and json.loads(body).get("mode") == "exe", f"the exe update applies ({status} {body[:200]!r})")
        status_code = ended(proc, 90)
        check(status_code == 0, f"the old program ends with status 0 ({status_code})")
        check(wait_until(90, lambda: (meta(port) or {}).get("version") == next_version),
              f"the later version answers on the same address ({meta(port)})")
        check((meta(port) or {}).get("dataDir") == m.get("dataDir"), "with the same data folder")
        check(sha256(exe) == sha256(os.path.join(later, later_exe)), "the executable is the later release")
        check(wait_until(40, lambda: not os.path.exists(exe + ".old")), "the .old file is deleted")
        check("已清理升级残留 tessaline.exe.old" in read(log_path), "its removal is logged")
        code, out = poke("menu-exit")
        check(out == "MENU 1" and wait_until(30, lambda: meta(port) is None and not processes(f"-addr=127.0.0.1:{port}")),
              "the successor has its tray and ends through its 退出 item")
    finally:
        src.close()

    # --- A port taken for good: the message box, then status 1 and the log line. ------------
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = holder.getsockname()[1]
    try:
        logf = open(os.path.join(WORK, "fatal.log"), "wb")
        proc = subprocess.Popen([WINE, "Z:" + exe.replace("/", "\\"), "-addr", f"127.0.0.1:{taken}",
                                 "-open=false", "-data", "Z:" + os.path.join(WORK, "fatal-data").replace("/", "\\")],
                                env=ENV, stdout=logf, stderr=subprocess.STDOUT)
        logf.close()
        running.append(proc)
        code, out = poke("box", timeout=150)
        check(out.startswith("BOX Tessaline 青梭|监听 127.0.0.1:%d 失败（端口可能被占用）: " % taken),
              f"the message box shows the listen failure ({out!r})")
        status_code = ended(proc)
        check(status_code == 1, f"the program ends with status 1 after the box is closed ({status_code})")
        check("监听失败: " in read(os.path.join(WORK, "fatal-data", "logs", "app.log")),
              "the log has the listen failure")
    finally:
        holder.close()
finally:
    for p in running:
        if p.poll() is None:
            p.kill()
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=ENV)
    xvfb.terminate()
    xvfb.wait(timeout=30)

if failures:
    print(f"{len(failures)} check(s) failed; logs are in {WORK}")
    sys.exit(1)
print("windows release: all checks passed")
