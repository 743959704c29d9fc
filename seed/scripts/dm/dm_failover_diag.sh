#!/usr/bin/env bash
# 达梦故障切换诊断：切换失败或未切换时执行。输出两个实例的状态与模式、关键参数、归档状态、
# 守护进程与监视器进程、容器间 MAL/守护端口连通性、配置文件，以及实例/守护/监视器日志末尾，最后给出判断提示。
# 只读，不修改数据库与容器。口令经标准输入传给 disql，不出现在进程参数中。
# 用法：DM_SYSDBA_PWD=*** LOG_LINES=200 bash dm_failover_diag.sh
# 退出码：0 诊断完成，2 缺少参数，3 未安装 docker、服务未运行或集群容器不存在
set -euo pipefail

DM_SYSDBA_PWD="${DM_SYSDBA_PWD:-}"
LOG_LINES="${LOG_LINES:-200}"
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
if ! [[ "$LOG_LINES" =~ ^[0-9]+$ ]] || [ "$LOG_LINES" -lt 1 ]; then echo "[错误] LOG_LINES 必须是正整数" >&2; exit 2; fi
command -v docker >/dev/null 2>&1 || { echo "[跳过] 未安装 docker"; exit 3; }
timeout 15 docker info >/dev/null 2>&1 || { echo "[跳过] docker 服务未运行或当前用户无权访问"; exit 3; }
if ! docker inspect dm-primary >/dev/null 2>&1 && ! docker inspect dm-standby >/dev/null 2>&1; then
  echo "[跳过] 未找到 dm-primary/dm-standby 容器"
  exit 3
fi

hints=()
declare -A ST=()
for c in "${DB_CONTAINERS[@]}" dm-monitor; do
  echo "================ ${c} ================"
  cs=$(ct_status "$c")
  echo "容器状态：${cs}，重启次数：$(docker inspect -f '{{.RestartCount}}' "$c" 2>/dev/null || echo -)，地址：$(docker inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}' "$c" 2>/dev/null || echo -)"
  if [ "$cs" != running ]; then
    hints+=("${c} 未运行（${cs}）")
    continue
  fi
  echo "--- 进程"
  docker top "$c" -eo pid,etime,args 2>/dev/null | grep -E 'dmserver|dmwatcher|dmmonitor|PID' || echo "（无达梦进程）"
  if [ "$c" = dm-monitor ]; then
    has_proc "$c" dmmonitor || hints+=("确认监视器进程不存在：没有监视器时 AUTO 模式不会自动切换")
    echo "--- dmmonitor.ini"
    docker exec "$c" cat /opt/dmha/dmmonitor.ini 2>/dev/null || echo "（无法读取）"
  else
    st=$(inst_state "$c")
    ST[$c]=${st:-}
    echo "--- 实例：${st:-无法连接}"
    has_proc "$c" dmwatcher || hints+=("${c} 的守护进程 dmwatcher 未运行")
    if [ -n "$st" ]; then
      echo "--- 关键参数"
      dmsql "$c" "select 'PA'||'RA:'||para_name||'='||para_value from v\$dm_ini where para_name in ('INSTANCE_NAME','ALTER_MODE_STATUS','ENABLE_OFFLINE_TS','MAL_INI','ARCH_INI','DW_INACTIVE_INTERVAL','RLOG_SEND_THRESHOLD','RLOG_APPLY_THRESHOLD');" |
        grep -oE 'PARA:[^[:space:]]+' | cut -d: -f2- || true
      echo "--- 归档状态"
      dmsql "$c" "select 'AR'||'CH:'||arch_type||' '||arch_dest||' '||arch_status from v\$arch_status;" | grep -oE 'ARCH:.*' | cut -d: -f2- || true
    else
      hints+=("${c} 的实例无法连接：实例未启动、处于启动过程中或口令错误")
    fi
    echo "--- 配置文件"
    for f in data/DAMENG/dmmal.ini data/DAMENG/dmarch.ini dmwatcher.ini; do
      echo "[${f}]"
      docker exec "$c" cat "/opt/dmha/${f}" 2>/dev/null || echo "（无法读取）"
    done
    echo "--- 到对端的连通性"
    for o in "${DB_CONTAINERS[@]}"; do
      [ "$o" != "$c" ] || continue
      oip=$(docker inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$o" 2>/dev/null || true)
      [ -n "$oip" ] || { echo "对端 ${o} 无地址（未运行？）"; continue; }
      for port in 5236 61141 52141; do
        # shellcheck disable=SC2016
        if docker exec "$c" timeout 3 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$oip" "$port" 2>/dev/null; then r="通"; else r="不通"; hints+=("${c} 无法连接 ${o} 的 ${oip}:${port}"); fi
        echo "${oip}:${port} ${r}"
      done
    done
  fi
  echo "--- 日志末尾（每个文件 ${LOG_LINES} 行）"
  # shellcheck disable=SC2016
  docker exec "$c" bash -c 'ls -t /opt/dmha/log/*.log 2>/dev/null | head -n 4' 2>/dev/null | while read -r f; do
    echo "[${f}]"
    docker exec "$c" tail -n "$LOG_LINES" "$f" 2>/dev/null || true
  done
  echo "[docker logs]"
  docker logs --tail 30 "$c" 2>&1 || true
done

p=${ST[dm-primary]:-}; s=${ST[dm-standby]:-}
if [[ "$p" == *PRIMARY && "$s" == *PRIMARY ]]; then hints+=("两个实例都处于 PRIMARY 模式：疑似脑裂，立即停止其中一个的业务写入并按手册处理"); fi
if [[ "$p" != *PRIMARY && "$s" != *PRIMARY ]]; then hints+=("没有 PRIMARY 实例：检查监视器是否在线、备库是否落后（RLOG_APPLY_THRESHOLD）、守护进程是否处于故障确认期"); fi
if [[ "$p" == MOUNT* || "$s" == MOUNT* ]]; then hints+=("有实例停在 MOUNT：守护进程未能打开数据库，查看 dmwatcher 日志中的原因"); fi

echo "================ 判断提示 ================"
if [ "${#hints[@]}" -eq 0 ]; then
  echo "未发现明显异常"
else
  printf ' - %s\n' "${hints[@]}"
fi
