#!/usr/bin/env bash
# 达梦 DM8 实时主备集群搭建（容器版，含确认监视器）。在一台装有 docker 的主机上执行：
#   dm-primary（主库 GRP1_RT_01）、dm-standby（备库 GRP1_RT_02）、dm-monitor（确认监视器），
#   固定地址的专用网络 dmha-net；主库脱机备份还原到备库，配置 dmmal/dmarch/dmwatcher/dmmonitor，
#   守护进程为自动切换模式（DW_MODE=AUTO），实例故障时由守护进程自动拉起（INST_AUTO_RESTART=1）。
# 高危：会删除同名的三个容器、网络 dmha-net 以及 DM_BASE_DIR 下的 primary/standby/monitor 目录后重建。
# 口令只经环境变量与标准输入传入容器，不写入任何配置文件。SYSAUDITOR 初始口令与 SYSDBA 相同，建成后请修改。
# 可选环境变量：DM_SUBNET（默认 172.28.236.0/24，与现有网络冲突时修改）。
# 用法：DM_SYSDBA_PWD=*** DM_BASE_DIR=/data/dmha bash build_dm_cluster.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

DM_SYSDBA_PWD="${DM_SYSDBA_PWD:-}"
DM_IMAGE="${DM_IMAGE:-dm8_single:dm8_20230808_rev197096_x86_rh6_64}"
DM_PRIMARY_PORT="${DM_PRIMARY_PORT:-5236}"
DM_STANDBY_PORT="${DM_STANDBY_PORT:-5237}"
DM_BASE_DIR="${DM_BASE_DIR:-/data/dmha}"
DM_SUBNET="${DM_SUBNET:-172.28.236.0/24}"
NET=dmha-net
OGUID=453331
DM_BIN=/opt/dmdbms/bin
READY_TIMEOUT=240

err() { echo "[错误] $*" >&2; }
fail() { echo "[失败] $*" >&2; exit 1; }

[ -n "$DM_SYSDBA_PWD" ] || { err "请通过 DM_SYSDBA_PWD 提供 SYSDBA 口令（不提供则拒绝执行）"; exit 2; }
if ! [[ "$DM_SYSDBA_PWD" =~ ^[A-Za-z0-9_#%^+=.,~-]{9,48}$ ]]; then
  err "SYSDBA 口令需 9-48 位，只能包含字母、数字与 _#%^+=.,~-（需同时含大小写字母与数字以满足默认口令策略）"
  exit 2
fi
for p in "$DM_PRIMARY_PORT" "$DM_STANDBY_PORT"; do
  if ! [[ "$p" =~ ^[0-9]+$ ]] || [ "$p" -lt 1 ] || [ "$p" -gt 65535 ]; then err "端口无效：${p}"; exit 2; fi
done
[ "$DM_PRIMARY_PORT" != "$DM_STANDBY_PORT" ] || { err "主库与备库端口不能相同"; exit 2; }
if ! [[ "$DM_SUBNET" =~ ^([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})\.0/24$ ]]; then err "DM_SUBNET 必须是 x.y.z.0/24 形式：${DM_SUBNET}"; exit 2; fi
prefix=${BASH_REMATCH[1]}
base=$(readlink -m -- "$DM_BASE_DIR")
if [[ "$base" =~ ^/[^/]*$ ]]; then err "DM_BASE_DIR 必须是至少两级的绝对路径（如 /data/dmha）：${DM_BASE_DIR}"; exit 2; fi
[ "$(id -u)" -eq 0 ] || { err "需要 root 权限：容器内写入的数据文件属主为 root，重建时需要删除它们"; exit 3; }
command -v docker >/dev/null 2>&1 || { err "未安装 docker"; exit 3; }
timeout 15 docker info >/dev/null 2>&1 || { err "docker 服务未运行或当前用户无权访问（需要 root 或 docker 组）"; exit 3; }
if ! docker image inspect "$DM_IMAGE" >/dev/null 2>&1; then
  echo "[拉取] ${DM_IMAGE}"
  docker pull "$DM_IMAGE" || { err "本机没有镜像 ${DM_IMAGE} 且拉取失败；请先 docker load -i 达梦镜像包.tar"; exit 3; }
fi

declare -A IP=([primary]="${prefix}.11" [standby]="${prefix}.12" [monitor]="${prefix}.13")
declare -A INST=([primary]=GRP1_RT_01 [standby]=GRP1_RT_02)
declare -A CT=([primary]=dm-primary [standby]=dm-standby [monitor]=dm-monitor)
declare -A HPORT=([primary]="$DM_PRIMARY_PORT" [standby]="$DM_STANDBY_PORT")

echo "==== 将删除并重建 ===="
for n in primary standby monitor; do
  c=${CT[$n]}
  if docker inspect "$c" >/dev/null 2>&1; then
    echo "容器 ${c}（$(docker inspect -f '{{.State.Status}}' "$c")）"
  fi
  [ -d "${base}/${n}" ] && echo "目录 ${base}/${n}（$(du -sh -- "${base}/${n}" 2>/dev/null | awk '{print $1}')，其中的数据库文件与归档将被删除）"
done
docker network inspect "$NET" >/dev/null 2>&1 && echo "网络 ${NET}"
for n in primary standby monitor; do docker rm -f "${CT[$n]}" >/dev/null 2>&1 || true; done
docker network rm "$NET" >/dev/null 2>&1 || true
for n in primary standby monitor; do rm -rf -- "${base:?}/${n}"; done
for p in "$DM_PRIMARY_PORT" "$DM_STANDBY_PORT"; do
  if command -v ss >/dev/null 2>&1 && [ -n "$(ss -H -ltn "sport = :${p}" 2>/dev/null)" ]; then fail "宿主机端口 ${p} 已被占用"; fi
done
docker network create --subnet "$DM_SUBNET" "$NET" >/dev/null || fail "创建网络 ${NET}（${DM_SUBNET}）失败，可能与现有网络冲突，请设置 DM_SUBNET"

# 容器入口：数据库节点先以 mount 方式启动实例，搭建完成（有 ha_ready 标记）后再启动守护进程，
# 由守护进程打开数据库、监控并在实例故障时自动拉起；监视器节点运行确认监视器。
write_entry() {
  cat >"$1/entry.sh" <<'ENTRY'
#!/bin/bash
export LD_LIBRARY_PATH=/opt/dmdbms/bin
if [ ! -L /opt/dmdbms/log ]; then rm -rf /opt/dmdbms/log; ln -s /opt/dmha/log /opt/dmdbms/log; fi
if [ "${1:-db}" = monitor ]; then
  tail -f /dev/null | /opt/dmdbms/bin/dmmonitor /opt/dmha/dmmonitor.ini &
  mon=$!
  trap 'kill -TERM "$mon" 2>/dev/null; exit 0' TERM INT
  wait "$mon"
  exit $?
fi
/opt/dmdbms/bin/dmserver path=/opt/dmha/data/DAMENG/dm.ini -noconsole mount &
srv=$!
wat=""
if [ -f /opt/dmha/ha_ready ]; then
  /opt/dmdbms/bin/dmwatcher /opt/dmha/dmwatcher.ini -noconsole &
  wat=$!
fi
stop() {
  [ -z "$wat" ] || kill -TERM "$wat" 2>/dev/null
  pkill -TERM -f '^/opt/dmdbms/bin/dmserver' 2>/dev/null
  for _ in $(seq 1 50); do pgrep -f '^/opt/dmdbms/bin/dmserver' >/dev/null || break; sleep 1; done
  exit 0
}
trap stop TERM INT
# 有守护进程时以守护进程为准（实例崩溃由它拉起），否则以实例为准
wait "${wat:-$srv}"
ENTRY
  chmod 755 "$1/entry.sh"
}

dm_run_once() { # 节点目录 命令：在一次性容器中执行达梦工具
  docker run --rm -e DM_SYSDBA_PWD -e LD_LIBRARY_PATH="$DM_BIN" -v "$1:/opt/dmha" --entrypoint /bin/bash "$DM_IMAGE" -c "$2"
}
export DM_SYSDBA_PWD

for n in primary standby; do
  d="${base}/${n}"
  mkdir -p "$d"/{data,arch,log,bak}
  write_entry "$d"
  echo "[初始化] ${n} 实例 ${INST[$n]}"
  # 口令在容器内由环境变量展开，不出现在宿主机的命令行中
  # shellcheck disable=SC2016
  dm_run_once "$d" "${DM_BIN}/dminit PATH=/opt/dmha/data DB_NAME=DAMENG INSTANCE_NAME=${INST[$n]} PORT_NUM=5236 PAGE_SIZE=32 EXTENT_SIZE=32 CASE_SENSITIVE=Y CHARSET=1 LOG_SIZE=1024"' SYSDBA_PWD="$DM_SYSDBA_PWD" SYSAUDITOR_PWD="$DM_SYSDBA_PWD"' >/dev/null ||
    fail "dminit 初始化 ${n} 失败"
done
mkdir -p "${base}/monitor/log"
write_entry "${base}/monitor"

echo "[备份] 主库脱机全量备份"
dm_run_once "${base}/primary" "${DM_BIN}/dmrman CTLSTMT=\"BACKUP DATABASE '/opt/dmha/data/DAMENG/dm.ini' FULL TO BAK_INIT BACKUPSET '/opt/dmha/bak/BAK_INIT'\"" ||
  fail "主库脱机备份失败"
cp -a "${base}/primary/bak/BAK_INIT" "${base}/standby/bak/"
echo "[还原] 备库从主库备份还原"
dm_run_once "${base}/standby" "
  set -e
  ${DM_BIN}/dmrman CTLSTMT=\"RESTORE DATABASE '/opt/dmha/data/DAMENG/dm.ini' FROM BACKUPSET '/opt/dmha/bak/BAK_INIT'\"
  ${DM_BIN}/dmrman CTLSTMT=\"RECOVER DATABASE '/opt/dmha/data/DAMENG/dm.ini' FROM BACKUPSET '/opt/dmha/bak/BAK_INIT'\"
  ${DM_BIN}/dmrman CTLSTMT=\"RECOVER DATABASE '/opt/dmha/data/DAMENG/dm.ini' UPDATE DB_MAGIC\"" || fail "备库还原失败"

set_ini() { # 文件 参数 值：修改或追加 dm.ini 参数
  if grep -qE "^[[:space:]]*$2[[:space:]]*=" "$1"; then
    sed -i -E "s|^([[:space:]]*$2[[:space:]]*=[[:space:]]*)[^[:space:]#]*|\\1$3|" "$1"
  else
    printf '%s = %s\n' "$2" "$3" >>"$1"
  fi
}
for n in primary standby; do
  d="${base}/${n}/data/DAMENG"
  other=standby; [ "$n" = standby ] && other=primary
  for kv in ALTER_MODE_STATUS=0 ENABLE_OFFLINE_TS=2 MAL_INI=1 ARCH_INI=1 RLOG_SEND_THRESHOLD=0 RLOG_APPLY_THRESHOLD=0 DW_INACTIVE_INTERVAL=60; do
    set_ini "${d}/dm.ini" "${kv%%=*}" "${kv#*=}"
  done
  cat >"${d}/dmmal.ini" <<INI
MAL_CHECK_INTERVAL = 10
MAL_CONN_FAIL_INTERVAL = 10
[MAL_INST1]
MAL_INST_NAME = GRP1_RT_01
MAL_HOST = ${IP[primary]}
MAL_PORT = 61141
MAL_INST_HOST = ${IP[primary]}
MAL_INST_PORT = 5236
MAL_DW_PORT = 52141
MAL_INST_DW_PORT = 33141
[MAL_INST2]
MAL_INST_NAME = GRP1_RT_02
MAL_HOST = ${IP[standby]}
MAL_PORT = 61141
MAL_INST_HOST = ${IP[standby]}
MAL_INST_PORT = 5236
MAL_DW_PORT = 52141
MAL_INST_DW_PORT = 33141
INI
  cat >"${d}/dmarch.ini" <<INI
[ARCHIVE_REALTIME]
ARCH_TYPE = REALTIME
ARCH_DEST = ${INST[$other]}
[ARCHIVE_LOCAL1]
ARCH_TYPE = LOCAL
ARCH_DEST = /opt/dmha/arch
ARCH_FILE_SIZE = 128
ARCH_SPACE_LIMIT = 20480
INI
  cat >"${base}/${n}/dmwatcher.ini" <<INI
[GRP1]
DW_TYPE = GLOBAL
DW_MODE = AUTO
DW_ERROR_TIME = 10
INST_RECOVER_TIME = 60
INST_ERROR_TIME = 10
INST_OGUID = ${OGUID}
INST_INI = /opt/dmha/data/DAMENG/dm.ini
INST_AUTO_RESTART = 1
INST_STARTUP_CMD = /opt/dmdbms/bin/dmserver
RLOG_SEND_THRESHOLD = 0
RLOG_APPLY_THRESHOLD = 0
INI
done
cat >"${base}/monitor/dmmonitor.ini" <<INI
MON_DW_CONFIRM = 1
MON_LOG_PATH = /opt/dmha/log
MON_LOG_INTERVAL = 60
MON_LOG_FILE_SIZE = 32
MON_LOG_SPACE_LIMIT = 0
[GRP1]
MON_INST_OGUID = ${OGUID}
MON_DW_IP = ${IP[primary]}:52141
MON_DW_IP = ${IP[standby]}:52141
INI

start_node() { # 节点
  local n=$1 ports=()
  [ "$n" = monitor ] || ports=(-p "${HPORT[$n]}:5236")
  docker run -d --name "${CT[$n]}" --hostname "${CT[$n]}" --network "$NET" --ip "${IP[$n]}" \
    --restart unless-stopped --stop-timeout 60 "${ports[@]}" \
    -e LD_LIBRARY_PATH="$DM_BIN" -v "${base}/${n}:/opt/dmha" \
    --entrypoint /bin/bash "$DM_IMAGE" /opt/dmha/entry.sh "$([ "$n" = monitor ] && echo monitor || echo db)" >/dev/null
}
dmsql() { # 容器 SQL：口令经标准输入传给 disql
  printf 'conn SYSDBA/"%s"@127.0.0.1:5236\nset heading off\nset feedback off\nset timing off\n%s\nexit\n' "$DM_SYSDBA_PWD" "$2" |
    timeout 30 docker exec -i "$1" "${DM_BIN}/disql" /NOLOG 2>&1
}
inst_state() { # 容器 -> 例如 OPEN|PRIMARY
  dmsql "$1" "select 'STA'||'TE:'||status\$||'|'||mode\$ from v\$instance;" | grep -oE 'STATE:[A-Z]+\|[A-Z]+' | head -n1 | cut -d: -f2 || true
}
wait_state() { # 容器 期望的状态正则 秒数
  local t=0 st=""
  while [ "$t" -lt "$3" ]; do
    st=$(inst_state "$1")
    [[ "$st" =~ $2 ]] && return 0
    sleep 3
    t=$((t + 3))
  done
  echo "[超时] ${1} 当前状态：${st:-无法连接}"
  return 1
}

echo "[配置] 以 mount 方式启动实例并设置 OGUID 与主备模式"
for n in primary standby; do start_node "$n"; done
for n in primary standby; do wait_state "${CT[$n]}" '^MOUNT\|' 120 || fail "${CT[$n]} 未能以 mount 方式启动，请查看 ${base}/${n}/log"; done
dmsql dm-primary "SP_SET_PARA_VALUE(1, 'ALTER_MODE_STATUS', 1);
SP_SET_OGUID(${OGUID});
ALTER DATABASE PRIMARY;
SP_SET_PARA_VALUE(1, 'ALTER_MODE_STATUS', 0);" >/dev/null
dmsql dm-standby "SP_SET_PARA_VALUE(1, 'ALTER_MODE_STATUS', 1);
SP_SET_OGUID(${OGUID});
ALTER DATABASE STANDBY;
SP_SET_PARA_VALUE(1, 'ALTER_MODE_STATUS', 0);" >/dev/null
wait_state dm-primary '\|PRIMARY$' 30 || fail "主库模式设置失败"
wait_state dm-standby '\|STANDBY$' 30 || fail "备库模式设置失败"

echo "[启动] 守护进程与确认监视器"
touch "${base}/primary/ha_ready" "${base}/standby/ha_ready"
docker restart -t 60 dm-primary dm-standby >/dev/null
start_node monitor
wait_state dm-primary '^OPEN\|PRIMARY$' "$READY_TIMEOUT" || fail "主库未进入 OPEN 状态，请执行 dm_failover_diag.sh 诊断"
wait_state dm-standby '^OPEN\|STANDBY$' "$READY_TIMEOUT" || fail "备库未进入 OPEN 状态，请执行 dm_failover_diag.sh 诊断"
docker top dm-monitor 2>/dev/null | grep -q dmmonitor || fail "确认监视器未运行，请查看 ${base}/monitor/log"

addr=$(hostname -I 2>/dev/null | awk '{print $1}')
echo "==== 集群 ===="
printf '%-12s %-12s %-16s %-18s %s\n' "容器" "实例" "内部地址" "状态" "宿主机端口"
for n in primary standby; do
  printf '%-12s %-12s %-16s %-18s %s\n' "${CT[$n]}" "${INST[$n]}" "${IP[$n]}" "$(inst_state "${CT[$n]}")" "${HPORT[$n]}"
done
printf '%-12s %-12s %-16s %-18s %s\n' dm-monitor "-" "${IP[monitor]}" "确认监视器" "-"
echo "[完成] 主库 ${addr:-宿主机IP}:${DM_PRIMARY_PORT}，备库 ${addr:-宿主机IP}:${DM_STANDBY_PORT}；数据与日志在 ${base}"
echo "[提示] 应用请使用达梦的主备自动重连（dm_svc.conf 配置服务名指向两个端口），切换后无需改连接串"
