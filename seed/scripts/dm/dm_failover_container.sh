#!/usr/bin/env bash
# 达梦故障切换测试（容器停止/强杀）：找到当前主库所在容器，docker stop（正常停止）或 docker kill（强杀），
# 计时等待备库接管为主库；然后重新启动原主库容器，观察它是否作为备库重新加入。
# 高危：会中断主库业务。
# 用法：DM_SYSDBA_PWD=*** FAULT_MODE=kill WAIT_SECONDS=120 bash dm_failover_container.sh
# 退出码：0 切换成功，1 超时未切换或执行失败，2 缺少参数，3 未安装 docker、服务未运行或集群不存在
set -euo pipefail

DM_SYSDBA_PWD="${DM_SYSDBA_PWD:-}"
FAULT_MODE="${FAULT_MODE:-stop}"
WAIT_SECONDS="${WAIT_SECONDS:-120}"
DM_BIN=/opt/dmdbms/bin
DB_CONTAINERS=(dm-primary dm-standby)

dmsql() { # 容器 SQL：口令经标准输入传给 disql，不出现在进程参数中
  printf 'conn SYSDBA/"%s"@127.0.0.1:5236\nset heading off\nset feedback off\nset timing off\n%s\nexit\n' "$DM_SYSDBA_PWD" "$2" |
    timeout 30 docker exec -i "$1" "${DM_BIN}/disql" /NOLOG 2>&1
}
inst_state() { # 容器 -> 例如 OPEN|PRIMARY；无法连接时为空
  dmsql "$1" "select 'STA'||'TE:'||status\$||'|'||mode\$ from v\$instance;" | grep -oE 'STATE:[A-Z]+\|[A-Z]+' | head -n1 | cut -d: -f2 || true
}
has_proc() { docker top "$1" 2>/dev/null | grep -q -- "$2"; }

[ -n "$DM_SYSDBA_PWD" ] || { echo "[错误] 请通过 DM_SYSDBA_PWD 提供 SYSDBA 口令（不提供则拒绝执行）" >&2; exit 2; }
case "$FAULT_MODE" in stop|kill) ;; *) echo "[错误] FAULT_MODE 只能是 stop 或 kill：${FAULT_MODE}" >&2; exit 2 ;; esac
if ! [[ "$WAIT_SECONDS" =~ ^[0-9]+$ ]] || [ "$WAIT_SECONDS" -lt 30 ]; then echo "[错误] WAIT_SECONDS 必须是不小于 30 的整数" >&2; exit 2; fi
command -v docker >/dev/null 2>&1 || { echo "[错误] 未安装 docker" >&2; exit 3; }
timeout 15 docker info >/dev/null 2>&1 || { echo "[错误] docker 服务未运行或当前用户无权访问" >&2; exit 3; }

primary=""; standby=""
for c in "${DB_CONTAINERS[@]}"; do
  st=$(inst_state "$c")
  echo "[现状] ${c}：${st:-无法连接}"
  [ "$st" = "OPEN|PRIMARY" ] && primary=$c
  [ "$st" = "OPEN|STANDBY" ] && standby=$c
done
[ -n "$primary" ] || { echo "[错误] 没有找到处于 OPEN|PRIMARY 的主库，请先执行 dm_health_check.sh" >&2; exit 3; }
[ -n "$standby" ] || { echo "[失败] 没有处于 OPEN|STANDBY 的备库，无法切换"; exit 1; }
has_proc dm-monitor dmmonitor || echo "[提示] 确认监视器未运行，预期不会发生自动切换"

if [ "$FAULT_MODE" = stop ]; then
  echo "[故障] 即将正常停止主库容器 ${primary}（docker stop，等待 30 秒后强制）"
  docker stop -t 30 "$primary" >/dev/null
else
  echo "[故障] 即将强杀主库容器 ${primary}（docker kill）"
  docker kill "$primary" >/dev/null
fi
start=$(date +%s)
took=""
while [ $(($(date +%s) - start)) -lt "$WAIT_SECONDS" ]; do
  sleep 2
  ss=$(inst_state "$standby")
  echo "[+$(($(date +%s) - start))s] ${standby}=${ss:-无法连接}"
  if [ "$ss" = "OPEN|PRIMARY" ]; then took=$(($(date +%s) - start)); break; fi
done

echo "[恢复] 重新启动原主库容器 ${primary}"
docker start "$primary" >/dev/null || echo "[提示] 启动 ${primary} 失败，请手动处理"
rejoin=""
t0=$(date +%s)
while [ $(($(date +%s) - t0)) -lt "$WAIT_SECONDS" ]; do
  sleep 3
  ps=$(inst_state "$primary")
  if [ -n "$took" ] && [ "$ps" = "OPEN|STANDBY" ]; then rejoin=$(($(date +%s) - t0)); break; fi
  if [ -z "$took" ] && [ "$ps" = "OPEN|PRIMARY" ]; then break; fi
done

echo "==== 结论 ===="
if [ -n "$took" ]; then
  echo "切换：${standby} 在 ${took} 秒内接管为主库（故障方式 ${FAULT_MODE}）"
  if [ -n "$rejoin" ]; then
    echo "重加入：原主库 ${primary} 启动后 ${rejoin} 秒作为备库重新加入"
  else
    echo "重加入：${WAIT_SECONDS} 秒内原主库 ${primary} 未恢复为 OPEN|STANDBY（当前 $(inst_state "$primary")），可能需要在监视器中手动 recover"
  fi
  exit 0
fi
echo "[失败] ${WAIT_SECONDS} 秒内备库没有接管；原主库当前状态：$(inst_state "$primary")。请执行 dm_failover_diag.sh"
exit 1
