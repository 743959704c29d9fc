#!/usr/bin/env bash
# 日志关键字检索：在日志文件（支持通配符与 .gz 轮转文件）中按正则检索，输出每个文件的匹配数与最近的匹配行。
# 只读，不修改系统。
# 用法：LOG_FILE='/var/log/nginx/*.log' PATTERN='error|timeout' LINES=100 bash log_grep.sh
# 退出码：0 正常（含无匹配），2 参数无效，3 日志文件不存在或不可读
set -euo pipefail

LOG_FILE="${LOG_FILE:-/var/log/*.log}"
PATTERN="${PATTERN:-error|fail|fatal}"
LINES="${LINES:-100}"

if ! [[ "$LINES" =~ ^[0-9]+$ ]] || [ "$LINES" -lt 1 ]; then
  echo "[错误] LINES 必须是正整数：${LINES}" >&2
  exit 2
fi
if [ -z "$PATTERN" ]; then
  echo "[错误] PATTERN 不能为空" >&2
  exit 2
fi
rc=0
grep -Ei -- "$PATTERN" /dev/null 2>/dev/null || rc=$?
if [ "$rc" -eq 2 ]; then
  echo "[错误] PATTERN 不是有效的扩展正则：${PATTERN}" >&2
  exit 2
fi

mapfile -t files < <(compgen -G "$LOG_FILE" | sort || true)
readable=()
for f in "${files[@]}"; do
  if [ -f "$f" ] && [ -r "$f" ]; then readable+=("$f"); fi
done
if [ "${#readable[@]}" -eq 0 ]; then
  echo "[跳过] 没有匹配 ${LOG_FILE} 的可读日志文件"
  exit 3
fi

echo "检索模式：${PATTERN}（不区分大小写）"
echo "==== 各文件匹配数 ===="
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
total=0
for f in "${readable[@]}"; do
  if [[ "$f" == *.gz ]]; then
    c=$( (zcat -- "$f" 2>/dev/null || true) | grep -Eic -- "$PATTERN" || true)
    (zcat -- "$f" 2>/dev/null || true) | grep -Ei -- "$PATTERN" | awk -v f="$f" '{print f ": " $0}' >>"$tmp" || true
  else
    c=$(grep -Eic -- "$PATTERN" "$f" || true)
    grep -EiH -- "$PATTERN" "$f" >>"$tmp" || true
  fi
  printf '%8d  %s\n' "${c:-0}" "$f"
  total=$((total + ${c:-0}))
done
echo "==== 最近 ${LINES} 条匹配 ===="
tail -n "$LINES" "$tmp"
echo "[结果] ${#readable[@]} 个文件，共匹配 ${total} 行"
