#!/usr/bin/env bash
# 达梦故障切换测试（进程崩溃）：找到当前主库，在其容器内 kill -9 主库 dmserver 进程，
# 每 2 秒观察两个实例的状态，记录是“备库接管（切换）”还是“守护进程自动拉起原主库（未切换）”及其耗时。
# 高危：会中断主库业务。测试结束时输出新的主备角色。
# 用法：DM_SYSDBA_PWD=*** WAIT_SECONDS=120 bash dm_failover_proc.sh
# 退出码：0 测试结束且集群有可用主库，1 超时后仍无可用主库或执行失败，2 缺少参数，3 未安装 docker、服务未运行或集群不存在
set -euo pipefail

DM_SYSDBA_PWD="${DM_SYSDBA_PWD:-}"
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
[ -n "$standby" ] || { echo "[错误] 没有处于 OPEN|STANDBY 的备库，切换测试没有意义" >&2; exit 1; }
has_proc dm-monitor dmmonitor || echo "[提示] 确认监视器未运行，预期不会发生自动切换"

echo "[故障] 即将在 ${primary} 中强杀主库 dmserver 进程（kill -9）"
# 镜像内不一定有 pkill，直接遍历 /proc 找到实例进程
# shellcheck disable=SC2016
docker exec "$primary" bash -c 'for d in /proc/[0-9]*; do
  if tr "\0" " " <"$d/cmdline" 2>/dev/null | grep -qE "^/opt/dmdbms/bin/dmserver( |$)"; then kill -9 "${d#/proc/}" && echo "已强杀进程 ${d#/proc/}"; fi
done' || { echo "[失败] 无法在 ${primary} 中终止 dmserver"; exit 1; }

start=$(date +%s)
outcome=""
while [ $(($(date +%s) - start)) -lt "$WAIT_SECONDS" ]; do
  sleep 2
  ps=$(inst_state "$primary"); ss=$(inst_state "$standby")
  el=$(($(date +%s) - start))
  echo "[+${el}s] ${primary}=${ps:-无法连接} ${standby}=${ss:-无法连接}"
  if [ "$ss" = "OPEN|PRIMARY" ]; then outcome="takeover"; break; fi
  if [ "$ps" = "OPEN|PRIMARY" ] && [ "$el" -ge 4 ]; then outcome="restart"; break; fi
done
el=$(($(date +%s) - start))
case "$outcome" in
  takeover) echo "[结论] 发生切换：${standby} 在 ${el} 秒内接管为主库" ;;
  restart) echo "[结论] 未切换：守护进程在 ${el} 秒内自动拉起原主库 ${primary}（INST_AUTO_RESTART 生效，快于故障确认时间 DW_ERROR_TIME）" ;;
  *) echo "[结论] ${WAIT_SECONDS} 秒内既没有切换也没有恢复原主库" ;;
esac

echo "==== 当前角色 ===="
ok=0
for c in "${DB_CONTAINERS[@]}"; do
  st=$(inst_state "$c")
  echo "${c}：${st:-无法连接}"
  [ "$st" != "OPEN|PRIMARY" ] || ok=1
done
if [ "$ok" -ne 1 ]; then
  echo "[失败] 当前没有可用主库，请执行 dm_failover_diag.sh 诊断"
  exit 1
fi
echo "[完成] 测试结束，可执行 dm_health_check.sh 确认原主库已作为备库恢复"
