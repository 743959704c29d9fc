#!/usr/bin/env bash
# 服务重启：重启指定 systemd 服务，输出重启前后状态与最近日志。
# 用法：SERVICE=nginx bash svc_restart.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

SERVICE="${SERVICE:-}"
if [ -z "$SERVICE" ]; then
  echo "[错误] 请通过 SERVICE 指定要重启的服务名" >&2
  exit 2
fi
if ! [[ "$SERVICE" =~ ^[A-Za-z0-9@._:-]+$ ]]; then
  echo "[错误] 服务名不合法：${SERVICE}" >&2
  exit 2
fi
if ! command -v systemctl >/dev/null 2>&1 || [ ! -d /run/systemd/system ]; then
  echo "[错误] 本机未以 systemd 启动，无法用 systemctl 重启服务" >&2
  exit 3
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then SUDO="sudo -n"; else
    echo "[错误] 重启服务需要 root 权限（或免密 sudo）" >&2
    exit 3
  fi
fi
if [ "$(systemctl show -p LoadState --value "$SERVICE" 2>/dev/null || echo not-found)" = "not-found" ]; then
  echo "[错误] 找不到服务：${SERVICE}" >&2
  exit 2
fi

echo "==== 重启前 ===="
systemctl status "$SERVICE" --no-pager -n 0 2>/dev/null || true
before=$(systemctl show -p MainPID --value "$SERVICE" 2>/dev/null || echo 0)

echo
echo "[执行] systemctl restart ${SERVICE}"
if ! $SUDO systemctl restart "$SERVICE"; then
  echo "[失败] 重启命令失败，最近日志："
  journalctl -u "$SERVICE" -n 30 --no-pager 2>/dev/null || true
  exit 1
fi

ok=0
for _ in $(seq 1 15); do
  if [ "$(systemctl is-active "$SERVICE" 2>/dev/null || true)" = "active" ]; then ok=1; break; fi
  sleep 1
done
after=$(systemctl show -p MainPID --value "$SERVICE" 2>/dev/null || echo 0)

echo
echo "==== 重启后 ===="
systemctl status "$SERVICE" --no-pager -n 15 2>/dev/null || true
if [ "$ok" -ne 1 ]; then
  echo "[失败] ${SERVICE} 重启后未进入 active 状态"
  exit 1
fi
echo "[完成] ${SERVICE} 已重启，主进程 ${before} -> ${after}"
