#!/usr/bin/env bash
# 内存与 CPU 占用排行：内存/交换分区总览，以及内存和 CPU 占用最高的各 15 个进程。
# 只读，不修改系统。
# 用法：bash mem_top.sh
# 退出码：0 正常
set -euo pipefail

TOP_N=15
if ! command -v ps >/dev/null 2>&1; then
  echo "[错误] 未找到 ps 命令（procps 软件包）" >&2
  exit 3
fi

echo "==== 内存总览 ===="
if command -v free >/dev/null 2>&1; then free -h; fi
awk '/^(MemTotal|MemAvailable|Buffers|Cached|SwapTotal|SwapFree|Dirty):/{printf "%-14s %10.1f MiB\n", $1, $2/1024}' /proc/meminfo
avail_pct=$(awk '/^MemTotal:/{t=$2} /^MemAvailable:/{a=$2} END{if (t>0) printf "%d", a*100/t; else print "?"}' /proc/meminfo)
echo "可用内存比例：${avail_pct}%"

echo
echo "==== 内存占用前 ${TOP_N} 的进程 ===="
ps -eo pid,user:12,%mem,rss,%cpu,etime,comm --sort=-rss | awk -v n=$((TOP_N + 1)) 'NR<=n{
  if (NR==1) {printf "%-8s %-12s %6s %10s %6s %12s %s\n", "PID", "用户", "%MEM", "RSS(MiB)", "%CPU", "运行时长", "命令"}
  else {printf "%-8s %-12s %6s %10.1f %6s %12s %s\n", $1, $2, $3, $4/1024, $5, $6, $7}}'

echo
echo "==== CPU 占用前 ${TOP_N} 的进程（自启动以来的平均值）===="
ps -eo pid,user:12,%cpu,%mem,etime,comm --sort=-%cpu | awk -v n=$((TOP_N + 1)) 'NR<=n'

if [ -r /proc/pressure/memory ]; then
  echo
  echo "==== 内存压力（PSI）===="
  cat /proc/pressure/memory
fi
