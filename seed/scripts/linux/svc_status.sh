#!/usr/bin/env bash
# 服务状态检查：一组 systemd 服务是否运行、是否开机自启，并列出处于失败状态的服务。
# 只读，不修改系统。
# 用法：SERVICES=sshd,cron,nginx bash svc_status.sh
# 退出码：0 正常，1 有服务未运行，3 本机未使用 systemd
set -euo pipefail

SERVICES="${SERVICES:-ssh,cron}"

if ! command -v systemctl >/dev/null 2>&1 || [ ! -d /run/systemd/system ]; then
  echo "[跳过] 本机未以 systemd 启动（可能是容器或其他 init 系统），无法检查服务状态"
  exit 3
fi

IFS=',' read -ra list <<<"$SERVICES"
bad=0
printf '%-28s %-12s %-12s %s\n' "服务" "运行状态" "开机自启" "说明"
for s in "${list[@]}"; do
  s=$(echo "$s" | tr -d '[:space:]')
  [ -n "$s" ] || continue
  if ! [[ "$s" =~ ^[A-Za-z0-9@._:-]+$ ]]; then
    echo "[错误] 服务名不合法：${s}" >&2
    bad=$((bad + 1))
    continue
  fi
  if [ "$(systemctl show -p LoadState --value "$s" 2>/dev/null || echo not-found)" = "not-found" ]; then
    printf '%-28s %-12s %-12s %s\n' "$s" "-" "-" "未安装（找不到该服务）"
    bad=$((bad + 1))
    continue
  fi
  active=$(systemctl is-active "$s" 2>/dev/null || true)
  enabled=$(systemctl is-enabled "$s" 2>/dev/null || true)
  since=$(systemctl show -p ActiveEnterTimestamp --value "$s" 2>/dev/null || true)
  note="自 ${since:-未知}"
  if [ "$active" != "active" ]; then
    bad=$((bad + 1))
    note="未运行，最近日志：journalctl -u ${s} -n 50"
  fi
  printf '%-28s %-12s %-12s %s\n' "$s" "${active:-unknown}" "${enabled:-unknown}" "$note"
done

echo
echo "==== 处于失败状态的服务 ===="
failed=$(systemctl list-units --type=service --state=failed --no-legend --plain 2>/dev/null | awk '{print $1}' || true)
if [ -n "$failed" ]; then echo "$failed"; else echo "无"; fi

if [ "$bad" -gt 0 ]; then
  echo "[告警] ${bad} 个服务未运行或不存在"
  exit 1
fi
echo "[正常] 所列服务均在运行"
