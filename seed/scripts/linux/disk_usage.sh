#!/usr/bin/env bash
# 磁盘空间与 inode 使用率：列出本地文件系统，超过阈值的挂载点标记告警。
# 只读，不修改系统。
# 用法：WARN_PCT=85 bash disk_usage.sh
# 退出码：0 正常，1 有挂载点超过阈值，2 参数无效
set -euo pipefail

WARN_PCT="${WARN_PCT:-85}"
if ! [[ "$WARN_PCT" =~ ^[0-9]+$ ]] || [ "$WARN_PCT" -lt 1 ] || [ "$WARN_PCT" -gt 100 ]; then
  echo "[错误] WARN_PCT 必须是 1-100 的整数，当前为：${WARN_PCT}" >&2
  exit 2
fi

excl=(-x tmpfs -x devtmpfs -x squashfs -x overlay -x nsfs -x efivarfs)
space=$(df -PTk "${excl[@]}" 2>/dev/null | awk 'NR>1' || true)
inode=$(df -PTi "${excl[@]}" 2>/dev/null | awk 'NR>1' || true)
if [ -z "$space" ]; then
  # 容器内根目录常为 overlay：至少检查根文件系统
  space=$(df -PTk / | awk 'NR>1')
  inode=$(df -PTi / | awk 'NR>1' || true)
fi

human() { awk -v k="$1" 'BEGIN{split("K M G T P",u," "); i=1; while (k>=1024 && i<5){k/=1024; i++}; printf "%.1f%s", k, u[i]}'; }

echo "告警阈值：${WARN_PCT}%"
printf '%-28s %-8s %10s %10s %10s %7s %7s  %s\n' "挂载点" "类型" "总量" "已用" "可用" "空间%" "inode%" "状态"
warn=0
while read -r fs type size used avail pct mnt; do
  [ -n "${fs:-}" ] || continue
  p=${pct%\%}
  ip=$(awk -v m="$mnt" '$7==m{print $6; exit}' <<<"$inode")
  ip=${ip%\%}
  [ -n "$ip" ] || ip="-"
  state="正常"
  if [[ "$p" =~ ^[0-9]+$ ]] && [ "$p" -ge "$WARN_PCT" ]; then state="告警：空间"; fi
  if [[ "$ip" =~ ^[0-9]+$ ]] && [ "$ip" -ge "$WARN_PCT" ]; then state="${state/正常/告警：}inode"; fi
  [ "$state" = "正常" ] || warn=$((warn + 1))
  printf '%-28s %-8s %10s %10s %10s %6s%% %7s  %s\n' "$mnt" "$type" "$(human "$size")" "$(human "$used")" "$(human "$avail")" "$p" "${ip}%" "$state"
done <<<"$space"

if [ "$warn" -gt 0 ]; then
  echo "[告警] ${warn} 个挂载点使用率达到或超过 ${WARN_PCT}%，可用 large_files.sh 查找大文件"
  exit 1
fi
echo "[正常] 所有挂载点低于 ${WARN_PCT}%"
