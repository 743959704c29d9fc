#!/usr/bin/env bash
# 端口连通性检查：从本机检查一组 host:port 的 TCP 连通性与耗时。
# 只读，不修改系统。
# 用法：TARGETS=10.0.0.11:3306,10.0.0.12:6379 TIMEOUT=3 bash port_check.sh
# 退出码：0 全部连通，1 有端口不通，2 参数无效
set -euo pipefail

TARGETS="${TARGETS:-127.0.0.1:22}"
TIMEOUT="${TIMEOUT:-3}"

if ! [[ "$TIMEOUT" =~ ^[0-9]+$ ]] || [ "$TIMEOUT" -lt 1 ] || [ "$TIMEOUT" -gt 60 ]; then
  echo "[错误] TIMEOUT 必须是 1-60 的整数秒：${TIMEOUT}" >&2
  exit 2
fi
if ! command -v timeout >/dev/null 2>&1; then
  echo "[错误] 未找到 timeout 命令（coreutils）" >&2
  exit 3
fi

IFS=',' read -ra list <<<"$TARGETS"
fail=0
total=0
printf '%-40s %-8s %s\n' "目标" "结果" "耗时"
for t in "${list[@]}"; do
  t=$(echo "$t" | tr -d '[:space:]')
  [ -n "$t" ] || continue
  if [[ "$t" =~ ^\[([0-9A-Fa-f:.]+)\]:([0-9]+)$ ]] || [[ "$t" =~ ^([A-Za-z0-9._-]+):([0-9]+)$ ]]; then
    host=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[2]}
  else
    echo "[错误] 目标格式应为 host:port 或 [IPv6]:port：${t}" >&2
    exit 2
  fi
  if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "[错误] 端口超出范围：${t}" >&2
    exit 2
  fi
  total=$((total + 1))
  start=$(date +%s%N)
  # 参数由子 shell 自己展开，单引号是有意的
  # shellcheck disable=SC2016
  if timeout "$TIMEOUT" bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$host" "$port" 2>/dev/null; then
    ms=$((($(date +%s%N) - start) / 1000000))
    printf '%-40s %-8s %sms\n' "$t" "连通" "$ms"
  else
    rc=$?
    ms=$((($(date +%s%N) - start) / 1000000))
    why="拒绝或不可达"
    [ "$rc" -eq 124 ] && why="超时"
    printf '%-40s %-8s %sms（%s）\n' "$t" "不通" "$ms" "$why"
    fail=$((fail + 1))
  fi
done
if [ "$total" -eq 0 ]; then
  echo "[错误] TARGETS 为空" >&2
  exit 2
fi
if [ "$fail" -gt 0 ]; then
  echo "[结果] ${total} 个目标中 ${fail} 个不通"
  exit 1
fi
echo "[结果] ${total} 个目标全部连通"
