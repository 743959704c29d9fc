#!/usr/bin/env bash
# Linux 系统概况：主机、发行版、内核、运行时间、负载、CPU、内存、磁盘、网络地址与最近登录。
# 只读，不修改系统。
# 用法：bash sysinfo.sh
# 退出码：0 正常
set -euo pipefail

section() { printf '\n==== %s ====\n' "$1"; }
have() { command -v "$1" >/dev/null 2>&1; }

section "主机与系统"
echo "主机名    : $(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)"
if [ -r /etc/os-release ]; then
  distro=$(awk -F= '$1=="PRETTY_NAME"{gsub(/"/,"",$2); print $2}' /etc/os-release)
  echo "发行版    : ${distro:-未知}"
fi
echo "内核      : $(uname -r) ($(uname -m))"
if [ -r /proc/uptime ]; then
  read -r up _ </proc/uptime
  up=${up%.*}
  printf '运行时间  : %d 天 %d 小时 %d 分\n' $((up / 86400)) $((up % 86400 / 3600)) $((up % 3600 / 60))
fi
echo "当前时间  : $(date '+%Y-%m-%d %H:%M:%S %Z')"
if [ -r /proc/loadavg ]; then
  read -r l1 l5 l15 _ </proc/loadavg
  echo "负载      : 1 分钟 ${l1} / 5 分钟 ${l5} / 15 分钟 ${l15}"
fi

section "CPU"
cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo "?")
model=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
echo "逻辑核数  : ${cores}"
echo "型号      : ${model:-未知}"

section "内存"
if have free; then
  free -h
else
  awk '/^(MemTotal|MemAvailable|SwapTotal|SwapFree):/{printf "%-14s %10.1f MiB\n", $1, $2/1024}' /proc/meminfo
fi

section "磁盘"
df -hPT -x tmpfs -x devtmpfs -x squashfs -x overlay 2>/dev/null | awk 'NR==1 || $1 !~ /^(none|udev)$/' || true
echo "(根文件系统)"
df -hPT / 2>/dev/null | awk 'NR>1' || true

section "网络地址"
if have ip; then
  ip -brief address show 2>/dev/null || ip -o address show | awk '{print $2, $4}'
elif have hostname; then
  hostname -I 2>/dev/null || echo "无法获取地址"
fi

section "最近登录"
if have last; then
  out=$(last -n 5 -w 2>/dev/null | awk 'NF && $1 != "wtmp"' || true)
  if [ -n "$out" ]; then echo "$out"; else echo "无登录记录（wtmp 为空或不可读）"; fi
else
  echo "未安装 last 命令，跳过"
fi
echo
echo "[完成] 系统概况采集完毕"
