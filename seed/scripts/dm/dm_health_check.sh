#!/usr/bin/env bash
# 达梦主备健康检查：dm-primary/dm-standby/dm-monitor 三个容器、实例状态与模式、守护进程、确认监视器、
# 归档状态与主备日志序号差，给出集群是否健康的结论。
# 只读，不修改数据库与容器。口令经标准输入传给 disql，不出现在进程参数中。
# 用法：DM_SYSDBA_PWD=*** bash dm_health_check.sh
# 退出码：0 健康，1 不健康，2 缺少口令，3 未安装 docker、服务未运行或集群容器不存在
set -euo pipefail

DM_SYSDBA_PWD="${DM_SYSDBA_PWD:-}"
DM_BIN=/opt/dmdbms/bin
DB_CONTAINERS=(dm-primary dm-standby)

dmsql() { # 容器 SQL：口令经标准输入传给 disql，不出现在进程参数中
  printf 'conn SYSDBA/"%s"@127.0.0.1:5236\nset heading off\nset feedback off\nset timing off\n%s\nexit\n' "$DM_SYSDBA_PWD" "$2" |
    timeout 30 docker exec -i "$1" "${DM_BIN}/disql" /NOLOG 2>&1
}
inst_state() { # 容器 -> 例如 OPEN|PRIMARY；无法连接时为空
  dmsql "$1" "select 'STA'||'TE:'||status\$||'|'||mode\$ from v\$instance;" | grep -oE 'STATE:[A-Z]+\|[A-Z]+' | head -n1 | cut -d: -f2 || true
}
ct_status() { docker inspect -f '{{.State.Status}}' "$1" 2>/dev/null || echo "不存在"; }
has_proc() { docker top "$1" 2>/dev/null | grep -q -- "$2"; }

[ -n "$DM_SYSDBA_PWD" ] || { echo "[错误] 请通过 DM_SYSDBA_PWD 提供 SYSDBA 口令（不提供则拒绝执行）" >&2; exit 2; }
command -v docker >/dev/null 2>&1 || { echo "[跳过] 未安装 docker"; exit 3; }
timeout 15 docker info >/dev/null 2>&1 || { echo "[跳过] docker 服务未运行或当前用户无权访问"; exit 3; }
if ! docker inspect dm-primary >/dev/null 2>&1 && ! docker inspect dm-standby >/dev/null 2>&1; then
  echo "[跳过] 未找到 dm-primary/dm-standby 容器，请先执行 build_dm_cluster.sh 搭建集群"
  exit 3
fi

problems=()
primaries=0
standbys=0
printf '%-12s %-10s %-16s %-10s %s\n' "容器" "容器状态" "实例状态" "守护进程" "LSN"
declare -A LSN=()
for c in "${DB_CONTAINERS[@]}"; do
  cs=$(ct_status "$c")
  st=""; wat="-"; lsn="-"
  if [ "$cs" = running ]; then
    st=$(inst_state "$c")
    if has_proc "$c" dmwatcher; then wat="运行"; else wat="未运行"; problems+=("${c} 的守护进程未运行"); fi
    lsn=$(dmsql "$c" "select 'LS'||'N:'||cur_lsn from v\$rlog;" | grep -oE 'LSN:[0-9]+' | head -n1 | cut -d: -f2 || true)
    LSN[$c]=${lsn:-}
  else
    problems+=("容器 ${c} 状态为 ${cs}")
  fi
  case "$st" in
    OPEN\|PRIMARY) primaries=$((primaries + 1)) ;;
    OPEN\|STANDBY) standbys=$((standbys + 1)) ;;
    "") [ "$cs" != running ] || problems+=("${c} 的实例无法连接（未启动、口令错误或正在切换）") ;;
    *) problems+=("${c} 的实例状态为 ${st}") ;;
  esac
  printf '%-12s %-10s %-16s %-10s %s\n' "$c" "$cs" "${st:-无法连接}" "$wat" "${lsn:--}"
done
ms=$(ct_status dm-monitor)
if [ "$ms" = running ] && has_proc dm-monitor dmmonitor; then
  echo "确认监视器  : 运行中"
else
  echo "确认监视器  : 未运行（容器状态 ${ms}）"
  problems+=("确认监视器未运行，主库故障时不会自动切换")
fi
[ "$primaries" -eq 1 ] || problems+=("主库数量为 ${primaries}（应为 1$([ "$primaries" -gt 1 ] && echo "，可能发生脑裂"))")
[ "$standbys" -eq 1 ] || problems+=("可用备库数量为 ${standbys}（应为 1）")

for c in "${DB_CONTAINERS[@]}"; do
  [ "$(ct_status "$c")" = running ] || continue
  arch=$(dmsql "$c" "select 'AR'||'CH:'||arch_type||'/'||arch_dest||'/'||arch_status from v\$arch_status;" | grep -oE 'ARCH:[^[:space:]]+' | cut -d: -f2- || true)
  [ -z "$arch" ] || echo "${c} 归档：${arch//$'\n'/；}"
  if grep -q 'REALTIME/[^/]*/INVALID' <<<"$arch"; then problems+=("${c} 的实时归档状态为 INVALID"); fi
done
p=${LSN[dm-primary]:-}; s=${LSN[dm-standby]:-}
if [[ "$p" =~ ^[0-9]+$ && "$s" =~ ^[0-9]+$ ]]; then
  d=$((p > s ? p - s : s - p))
  echo "主备 LSN 差：${d}"
fi

if [ "${#problems[@]}" -gt 0 ]; then
  echo "==== 结论：不健康 ===="
  printf ' - %s\n' "${problems[@]}"
  echo "可执行 dm_failover_diag.sh 进一步诊断"
  exit 1
fi
echo "==== 结论：健康（一主一备，守护进程与确认监视器正常）===="
