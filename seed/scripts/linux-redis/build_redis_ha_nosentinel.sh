#!/usr/bin/env bash
# Redis 主从搭建（无 Sentinel）。在两台主机上各执行一次（可批量执行，参数相同）：
# 按本机 IP 识别角色（MASTER_IP 为主、SLAVE_IP 为从），生成 redis.conf，以 systemd 服务 redis-ha-<端口> 运行，
# 从节点只读复制主节点。没有自动切换：主节点故障时用 redis_manual_switch.sh（MODE=promote）在从节点上手动提升。
# 注意：会停止本机同端口的旧实例并清空 REDIS_DIR。
# 用法：MASTER_IP=10.0.0.11 SLAVE_IP=10.0.0.12 REDIS_PASSWORD=*** bash build_redis_ha_nosentinel.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

MASTER_IP="${MASTER_IP:-}"
SLAVE_IP="${SLAVE_IP:-}"
REDIS_PASSWORD="${REDIS_PASSWORD:-}"
REDIS_PORT="${REDIS_PORT:-6379}"
REDIS_DIR="${REDIS_DIR:-/data/redis}"

err() { echo "[错误] $*" >&2; }
if [ -z "$MASTER_IP" ] || [ -z "$SLAVE_IP" ]; then err "请提供 MASTER_IP 与 SLAVE_IP"; exit 2; fi
[ "$MASTER_IP" != "$SLAVE_IP" ] || { err "MASTER_IP 与 SLAVE_IP 不能相同"; exit 2; }
for ip in "$MASTER_IP" "$SLAVE_IP"; do
  [[ "$ip" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || { err "IP 地址格式无效：${ip}"; exit 2; }
done
[ -n "$REDIS_PASSWORD" ] || { err "请通过 REDIS_PASSWORD 提供口令（不提供则拒绝执行）"; exit 2; }
[[ "$REDIS_PASSWORD" =~ ^[A-Za-z0-9@%+=_.,:^~!-]{8,}$ ]] || { err "口令至少 8 位，只能包含字母、数字与 @%+=_.,:^~!-（配置文件不便转义空白与引号）"; exit 2; }
if ! [[ "$REDIS_PORT" =~ ^[0-9]+$ ]] || [ "$REDIS_PORT" -lt 1 ] || [ "$REDIS_PORT" -gt 65535 ]; then err "端口无效：${REDIS_PORT}"; exit 2; fi
real_dir=$(readlink -m -- "$REDIS_DIR")
if [[ "$real_dir" != /* ]] || [[ "$real_dir" =~ ^/[^/]*$ ]]; then
  err "REDIS_DIR 必须是至少两级的绝对路径（如 /data/redis）：${REDIS_DIR}"; exit 2
fi

[ "$(id -u)" -eq 0 ] || { err "需要 root 权限（写入 systemd 服务与数据目录）"; exit 3; }
[ -d /run/systemd/system ] || { err "本机未以 systemd 启动，无法注册服务"; exit 3; }
SERVER=$(command -v redis-server || true)
CLI=$(command -v redis-cli || true)
if [ -z "$SERVER" ] || [ -z "$CLI" ]; then
  err "未安装 Redis（Debian/Ubuntu：apt-get install redis-server；RHEL：yum install redis）"
  exit 3
fi
ver=$("$SERVER" --version | grep -o 'v=[0-9.]*' | cut -d= -f2)
major=${ver%%.*}
[ "${major:-0}" -ge 5 ] || { err "需要 Redis 5 及以上版本（当前 ${ver}），replicaof 配置项依赖 5.0+"; exit 3; }

local_ips=$(ip -o -4 addr show 2>/dev/null | awk '{split($4, a, "/"); print a[1]}')
if grep -qx "$MASTER_IP" <<<"$local_ips"; then role=master; my_ip=$MASTER_IP
elif grep -qx "$SLAVE_IP" <<<"$local_ips"; then role=replica; my_ip=$SLAVE_IP
else
  err "本机地址（${local_ips//$'\n'/ }）既不是 MASTER_IP 也不是 SLAVE_IP"
  exit 2
fi
echo "[角色] 本机 ${my_ip} 作为 ${role}（Redis ${ver}）"

unit="redis-ha-${REDIS_PORT}"
run_user=root
id redis >/dev/null 2>&1 && run_user=redis

echo "==== 将清理的内容 ===="
echo "停止并覆盖服务：${unit}"
echo "清空目录：${real_dir}（$(du -sh -- "$real_dir" 2>/dev/null | awk '{print $1}' || echo 不存在)）"
systemctl stop "$unit" 2>/dev/null || true
# REDIS_PORT 已校验为纯数字
for p in $REDIS_PORT; do
  holder=$(ss -H -ltnp "sport = :${p}" 2>/dev/null | grep -o 'users:(("[^"]*"' | head -n1 | cut -d'"' -f2 || true)
  if [ -n "$holder" ]; then
    if [ "$holder" = "redis-server" ] || [ "$holder" = "redis-sentinel" ]; then
      for svc in redis-server redis redis-sentinel; do
        if systemctl is-active --quiet "$svc" 2>/dev/null; then
          echo "[处理] 端口 ${p} 被系统自带的 ${svc} 服务占用，停止并禁用它"
          systemctl disable --now "$svc" >/dev/null 2>&1 || true
        fi
      done
    fi
    sleep 1
    if [ -n "$(ss -H -ltn "sport = :${p}" 2>/dev/null)" ]; then
      err "端口 ${p} 仍被 ${holder} 占用，请先停止该进程"
      exit 1
    fi
  fi
done
rm -rf -- "${real_dir:?}"
mkdir -p "${real_dir}"/{conf,data,log}

conf="${real_dir}/conf/redis.conf"
cat >"$conf" <<CONF
# 由 build_redis_ha_nosentinel.sh 生成：${role} 节点
bind ${my_ip} 127.0.0.1
protected-mode yes
port ${REDIS_PORT}
daemonize no
supervised no
pidfile ${real_dir}/redis.pid
logfile ${real_dir}/log/redis.log
dir ${real_dir}/data
requirepass ${REDIS_PASSWORD}
masterauth ${REDIS_PASSWORD}
save 900 1
save 300 100
save 60 10000
appendonly yes
appendfsync everysec
replica-read-only yes
replica-serve-stale-data yes
repl-diskless-sync yes
replica-priority 100
maxmemory-policy noeviction
tcp-keepalive 60
timeout 0
CONF
if [ "$role" = replica ]; then
  echo "replicaof ${MASTER_IP} ${REDIS_PORT}" >>"$conf"
fi

chown -R "$run_user": "$real_dir"
chmod 750 "$real_dir" "${real_dir}/conf"
chmod 640 "$conf"

cat >"/etc/systemd/system/${unit}.service" <<UNIT
[Unit]
Description=Redis HA node on port ${REDIS_PORT}
After=network-online.target
Wants=network-online.target

[Service]
User=${run_user}
ExecStart=${SERVER} ${conf}
Restart=on-failure
RestartSec=3
LimitNOFILE=65535
TimeoutStopSec=60

[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable --now "$unit" >/dev/null
export REDISCLI_AUTH="$REDIS_PASSWORD"
rcli() { timeout 5 "$CLI" --no-auth-warning -h 127.0.0.1 "$@"; }
ok=0
for _ in $(seq 1 20); do
  [ "$(rcli -p "$REDIS_PORT" PING 2>/dev/null)" = "PONG" ] && { ok=1; break; }
  sleep 1
done
[ "$ok" -eq 1 ] || { echo "[失败] Redis 未能启动，日志："; tail -n 30 "${real_dir}/log/redis.log" || true; exit 1; }

if [ "$role" = replica ]; then
  echo "[等待] 与主节点 ${MASTER_IP}:${REDIS_PORT} 建立复制"
  link=""
  for _ in $(seq 1 30); do
    link=$(rcli -p "$REDIS_PORT" INFO replication | tr -d '\r' | awk -F: '$1=="master_link_status"{print $2}')
    [ "$link" = "up" ] && break
    sleep 2
  done
  if [ "$link" != "up" ]; then
    echo "[失败] 复制链路未建立（${link:-未知}），请确认主节点已先完成搭建、防火墙放行 ${REDIS_PORT}、口令一致"
    exit 1
  fi
fi

echo "==== 复制状态 ===="
rcli -p "$REDIS_PORT" INFO replication | tr -d '\r' | grep -E '^(role|connected_slaves|slave[0-9]+|master_host|master_link_status)' || true
if [ "$(sysctl -n vm.overcommit_memory 2>/dev/null || echo 1)" != "1" ]; then
  echo "[建议] vm.overcommit_memory 不为 1，后台保存可能失败：echo 'vm.overcommit_memory = 1' >> /etc/sysctl.conf && sysctl -p"
fi
echo "[完成] ${role} 节点搭建完成：服务 ${unit}，目录 ${real_dir}"
