#!/usr/bin/env bash
# 系统日志错误检索：用 journalctl 按时间与级别检索（可限定服务），无 journald 时退回检索 syslog/messages。
# 只读，不修改系统。
# 用法：UNIT=nginx SINCE='2 hours ago' PRIORITY=err bash journal_errors.sh
# 退出码：0 正常，2 参数无效，3 没有可读的系统日志
set -euo pipefail

UNIT="${UNIT:-}"
SINCE="${SINCE:-1 hour ago}"
PRIORITY="${PRIORITY:-err}"
MAX_LINES=300

case "$PRIORITY" in
  emerg|alert|crit|err|warning|notice|info|debug) ;;
  *) echo "[错误] PRIORITY 无效：${PRIORITY}（可选 emerg/alert/crit/err/warning/notice/info/debug）" >&2; exit 2 ;;
esac
if [ -n "$UNIT" ] && ! [[ "$UNIT" =~ ^[A-Za-z0-9@._:-]+$ ]]; then
  echo "[错误] UNIT 不合法：${UNIT}" >&2
  exit 2
fi
if ! date -d "$SINCE" >/dev/null 2>&1; then
  echo "[错误] SINCE 不是有效的时间：${SINCE}" >&2
  exit 2
fi

has_journal() {
  command -v journalctl >/dev/null 2>&1 || return 1
  local d
  for d in /run/log/journal /var/log/journal; do
    [ -d "$d" ] && [ -n "$(find "$d" -name '*.journal' -print -quit 2>/dev/null)" ] && return 0
  done
  return 1
}

if has_journal; then
  args=(--no-pager -q -o short-iso --since "$SINCE" -p "$PRIORITY")
  [ -z "$UNIT" ] || args+=(-u "$UNIT")
  echo "[检索] journalctl --since '${SINCE}' -p ${PRIORITY}${UNIT:+ -u $UNIT}"
  out=$(journalctl "${args[@]}" 2>&1 || true)
  n=$(printf '%s' "$out" | grep -c . || true)
  if [ "$n" -eq 0 ]; then
    echo "[结果] 该时间段内没有 ${PRIORITY} 及以上级别的日志"
    exit 0
  fi
  echo "==== 按来源汇总（前 15）===="
  printf '%s\n' "$out" | awk '{src=$3; sub(/\[[0-9]+\]:?$/,"",src); sub(/:$/,"",src); c[src]++} END{for (s in c) printf "%6d  %s\n", c[s], s}' | sort -rn | awk 'NR<=15'
  echo "==== 最近 ${MAX_LINES} 条 ===="
  printf '%s\n' "$out" | tail -n "$MAX_LINES"
  echo "[结果] 共 ${n} 条"
  exit 0
fi

for f in /var/log/syslog /var/log/messages; do
  [ -r "$f" ] || continue
  echo "[提示] 未找到 journald 日志，改为检索 ${f}（仅按关键字，不按时间过滤）"
  pat='error|crit|alert|emerg|fail|panic|segfault|oom'
  [ "$PRIORITY" = "warning" ] && pat="${pat}|warn"
  out=$(grep -Ei -- "$pat" "$f" | { if [ -n "$UNIT" ]; then grep -F -- "$UNIT" || true; else cat; fi; } || true)
  n=$(printf '%s' "$out" | grep -c . || true)
  printf '%s\n' "$out" | tail -n "$MAX_LINES"
  echo "[结果] 匹配 ${n} 条"
  exit 0
done

echo "[跳过] 本机没有可读的 journald 日志，也没有 /var/log/syslog 或 /var/log/messages"
exit 3
