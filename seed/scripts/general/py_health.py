#!/usr/bin/env python3
"""跨平台主机健康检查：CPU 核数、负载与使用率，内存，各本地磁盘使用率。

用法：python py_health.py -DiskWarn 85 -MemWarn 90
参数也可由同名环境变量 DiskWarn、MemWarn 提供（Linux 目标的参数表以环境变量传入）。
使用率达到阈值时告警并以退出码 1 结束；只用 Python 标准库，只读。
"""
import argparse
import os
import platform
import shutil
import sys
import time

# Linux file systems that hold data; pseudo and network file systems are left out.
LINUX_FS = {"ext2", "ext3", "ext4", "xfs", "btrfs", "zfs", "f2fs", "jfs", "reiserfs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk"}


def percent_arg(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"不是数字：{text}")
    if not 0 < value <= 100:
        raise argparse.ArgumentTypeError(f"阈值应在 0-100 之间：{text}")
    return value


def cpu_usage_linux(interval: float = 1.0):
    def sample():
        with open("/proc/stat", encoding="ascii") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
        return idle, sum(fields)

    idle1, total1 = sample()
    time.sleep(interval)
    idle2, total2 = sample()
    if total2 == total1:
        return None
    return 100.0 * (1 - (idle2 - idle1) / (total2 - total1))


def cpu_usage_windows(interval: float = 1.0):
    import ctypes
    from ctypes import wintypes

    def sample():
        idle, kernel, user = wintypes.FILETIME(), wintypes.FILETIME(), wintypes.FILETIME()
        if not ctypes.windll.kernel32.GetSystemTimes(ctypes.byref(idle), ctypes.byref(kernel), ctypes.byref(user)):
            raise OSError("GetSystemTimes 失败")
        as_int = lambda ft: (ft.dwHighDateTime << 32) | ft.dwLowDateTime
        # Kernel time includes idle time.
        return as_int(idle), as_int(kernel) + as_int(user)

    idle1, total1 = sample()
    time.sleep(interval)
    idle2, total2 = sample()
    if total2 == total1:
        return None
    return 100.0 * (1 - (idle2 - idle1) / (total2 - total1))


def memory_linux():
    info = {}
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            key, _, rest = line.partition(":")
            info[key] = int(rest.split()[0]) * 1024
    total = info["MemTotal"]
    available = info.get("MemAvailable", info.get("MemFree", 0) + info.get("Cached", 0))
    return total, available


def memory_windows():
    import ctypes

    class MemoryStatusEx(ctypes.Structure):
        _fields_ = [
            ("dwLength", ctypes.c_ulong), ("dwMemoryLoad", ctypes.c_ulong),
            ("ullTotalPhys", ctypes.c_ulonglong), ("ullAvailPhys", ctypes.c_ulonglong),
            ("ullTotalPageFile", ctypes.c_ulonglong), ("ullAvailPageFile", ctypes.c_ulonglong),
            ("ullTotalVirtual", ctypes.c_ulonglong), ("ullAvailVirtual", ctypes.c_ulonglong),
            ("ullAvailExtendedVirtual", ctypes.c_ulonglong),
        ]

    status = MemoryStatusEx()
    status.dwLength = ctypes.sizeof(MemoryStatusEx)
    if not ctypes.windll.kernel32.GlobalMemoryStatusEx(ctypes.byref(status)):
        raise OSError("GlobalMemoryStatusEx 失败")
    return status.ullTotalPhys, status.ullAvailPhys


def mount_points():
    system = platform.system()
    if system == "Windows":
        import ctypes
        import string

        mask = ctypes.windll.kernel32.GetLogicalDrives()
        drives = []
        for i, letter in enumerate(string.ascii_uppercase):
            root = f"{letter}:\\"
            if mask & (1 << i) and ctypes.windll.kernel32.GetDriveTypeW(root) == 3:  # DRIVE_FIXED
                drives.append(root)
        return drives
    if system == "Linux":
        seen, points = set(), []
        with open("/proc/mounts", encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                device, point, fstype = parts[0], parts[1].replace("\\040", " "), parts[2]
                # A container's root is an overlay; other overlays belong to containers.
                wanted = fstype in LINUX_FS or (fstype == "overlay" and point == "/")
                if wanted and device not in seen:
                    seen.add(device)
                    points.append(point)
        return points or ["/"]
    return ["/"]


def gib(n: float) -> str:
    return f"{n / 1024 ** 3:.1f} GB"


def main() -> int:
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(encoding="utf-8")
    parser = argparse.ArgumentParser(description="主机健康检查（CPU/内存/磁盘）")
    parser.add_argument("-DiskWarn", "--disk-warn", dest="disk_warn", type=percent_arg,
                        default=os.environ.get("DiskWarn") or "85", help="磁盘使用率告警阈值（%%），默认 85")
    parser.add_argument("-MemWarn", "--mem-warn", dest="mem_warn", type=percent_arg,
                        default=os.environ.get("MemWarn") or "90", help="内存使用率告警阈值（%%），默认 90")
    ns = parser.parse_args()
    alerts = []
    system = platform.system()

    print(f"主机：{platform.node()}（{platform.platform()}）")
    print(f"CPU：{os.cpu_count()} 个逻辑核")
    if hasattr(os, "getloadavg"):
        one, five, fifteen = os.getloadavg()
        print(f"负载：{one:.2f} / {five:.2f} / {fifteen:.2f}（1/5/15 分钟）")
    try:
        usage = cpu_usage_windows() if system == "Windows" else cpu_usage_linux() if system == "Linux" else None
        if usage is not None:
            print(f"CPU 使用率：{usage:.1f}%（1 秒采样）")
    except OSError as exc:
        print(f"CPU 使用率：无法读取（{exc}）")

    try:
        total, available = memory_windows() if system == "Windows" else memory_linux()
        used_pct = 100.0 * (1 - available / total)
        flag = ""
        if used_pct >= ns.mem_warn:
            flag = "  [告警]"
            alerts.append(f"内存使用率 {used_pct:.1f}% ≥ {ns.mem_warn:g}%")
        print(f"内存：共 {gib(total)}，可用 {gib(available)}，使用率 {used_pct:.1f}%{flag}")
    except (OSError, KeyError, ZeroDivisionError) as exc:
        print(f"内存：无法读取（{exc}）")

    print("磁盘：")
    for point in mount_points():
        try:
            du = shutil.disk_usage(point)
        except OSError as exc:
            print(f"  {point}：无法读取（{exc}）")
            continue
        if du.used + du.free == 0:
            continue
        # Same measure as df: blocks reserved for root count neither as used nor as free.
        used_pct = 100.0 * du.used / (du.used + du.free)
        flag = ""
        if used_pct >= ns.disk_warn:
            flag = "  [告警]"
            alerts.append(f"磁盘 {point} 使用率 {used_pct:.1f}% ≥ {ns.disk_warn:g}%")
        print(f"  {point}：共 {gib(du.total)}，已用 {gib(du.used)}，可用 {gib(du.free)}，使用率 {used_pct:.1f}%{flag}")

    if alerts:
        print(f"[告警] 发现 {len(alerts)} 项超过阈值：")
        for alert in alerts:
            print(f"  - {alert}")
        return 1
    print(f"[正常] 内存低于 {ns.mem_warn:g}%，磁盘低于 {ns.disk_warn:g}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
