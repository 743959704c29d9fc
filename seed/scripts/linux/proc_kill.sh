#!/usr/bin/env bash
# 进程查找与终止：按命令行正则查找进程并列出，再发送指定信号；TERM/INT/HUP 发送后最多等待 10 秒并报告未退出的进程。
# 用法：PROC_PATTERN='java.*app.jar' SIGNAL=TERM bash proc_kill.sh
# 退出码：0 正常（含没有匹配的进程），1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

PROC_PATTERN="${PROC_PATTERN:-}"
SIGNAL="${SIGNAL:-TERM}"
WAIT_SECONDS=10

if [ -z "$PROC_PATTERN" ]; then
  echo "[错误] 请通过 PROC_PATTERN 指定进程命令行的正则" >&2
  exit 2
fi
SIGNAL=${SIGNAL#SIG}
case "$SIGNAL" in
  TERM|INT|HUP|KILL) ;;
  *) echo "[错误] SIGNAL 只支持 TERM、INT、HUP、KILL：${SIGNAL}" >&2; exit 2 ;;
esac
if ! command -v pgrep >/dev/null 2>&1; then
  echo "[错误] 未找到 pgrep（procps 软件包）" >&2
  exit 3
fi

rc=0
out=$(pgrep -a -f -- "$PROC_PATTERN" 2>&1) || rc=$?
if [ "$rc" -eq 2 ] || [ "$rc" -eq 3 ]; then
  echo "[错误] PROC_PATTERN 无效：${out}" >&2
  exit 2
fi
pids=()
echo "==== 匹配的进程 ===="
while read -r pid cmd; do
  [ -n "${pid:-}" ] || continue
  # 不终止本脚本自身及其父进程
  if [ "$pid" = "$$" ] || [ "$pid" = "$PPID" ] || [ "$pid" = "${BASHPID:-}" ]; then continue; fi
  [ -d "/proc/$pid" ] || continue
  if [ "$pid" -eq 1 ]; then echo "[跳过] 不终止 PID 1：${cmd}"; continue; fi
  user=$(ps -o user= -p "$pid" 2>/dev/null || echo "?")
  printf '%-8s %-10s %s\n' "$pid" "$user" "$cmd"
  pids+=("$pid")
done <<<"$out"
if [ "${#pids[@]}" -eq 0 ]; then
  echo "[结果] 没有匹配 ${PROC_PATTERN} 的进程"
  exit 0
fi

echo "[执行] 向 ${#pids[@]} 个进程发送 SIG${SIGNAL}"
failed=0
for pid in "${pids[@]}"; do
  if ! kill -s "$SIGNAL" "$pid" 2>/dev/null; then
    [ -d "/proc/$pid" ] || continue
    echo "[失败] 无法向 ${pid} 发送信号（权限不足？）"
    failed=$((failed + 1))
  fi
done

alive=()
for _ in $(seq 1 "$WAIT_SECONDS"); do
  alive=()
  for pid in "${pids[@]}"; do
    if [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo Z)" != "Z" ]; then alive+=("$pid"); fi
  done
  [ "${#alive[@]}" -gt 0 ] || break
  sleep 1
done
if [ "${#alive[@]}" -gt 0 ]; then
  echo "[告警] ${WAIT_SECONDS} 秒后仍在运行：${alive[*]}，如确认可用 SIGNAL=KILL 强制终止"
  exit 1
fi
[ "$failed" -eq 0 ] || exit 1
echo "[完成] 匹配的进程均已退出"
