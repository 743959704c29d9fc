#!/usr/bin/env bash
# Redis 手动主从切换。
#   MODE=sentinel：经本机 Sentinel 发起 SENTINEL FAILOVER，等待新主节点就绪（在任一节点执行）。
#   MODE=promote ：无 Sentinel 时在从节点上执行，把本机提升为主节点（REPLICAOF NO ONE 并写回配置），
#                  然后提示如何把原主节点降为从节点。
# 口令经 REDISCLI_AUTH 传给 redis-cli，不出现在进程参数中。
# 用法：REDIS_PASSWORD=*** MODE=sentinel bash redis_manual_switch.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

REDIS_PASSWORD="${REDIS_PASSWORD:-}"
REDIS_PORT="${REDIS_PORT:-6379}"
SENTINEL_PORT="${SENTINEL_PORT:-26379}"
MASTER_NAME="${MASTER_NAME:-mymaster}"
MODE="${MODE:-sentinel}"
WAIT_SECONDS=60

err() { echo "[错误] $*" >&2; }
[ -n "$REDIS_PASSWORD" ] || { err "请通过 REDIS_PASSWORD 提供口令（不提供则拒绝执行）"; exit 2; }
case "$MODE" in sentinel|promote) ;; *) err "MODE 只能是 sentinel 或 promote：${MODE}"; exit 2 ;; esac
for p in "$REDIS_PORT" "$SENTINEL_PORT"; do
  if ! [[ "$p" =~ ^[0-9]+$ ]] || [ "$p" -lt 1 ] || [ "$p" -gt 65535 ]; then err "端口无效：${p}"; exit 2; fi
done
command -v redis-cli >/dev/null 2>&1 || { err "未安装 redis-cli"; exit 3; }
export REDISCLI_AUTH="$REDIS_PASSWORD"
rcli() { timeout 10 redis-cli --no-auth-warning "$@" | tr -d '\r'; }
field() { awk -F: -v k="$1" '$1==k{print $2; exit}'; }

if [ "$MODE" = sentinel ]; then
  [ "$(rcli -h 127.0.0.1 -p "$SENTINEL_PORT" PING 2>/dev/null || true)" = "PONG" ] ||
    { err "无法连接本机 Sentinel 127.0.0.1:${SENTINEL_PORT}（未运行或口令错误）"; exit 3; }
  old=$(rcli -h 127.0.0.1 -p "$SENTINEL_PORT" SENTINEL get-master-addr-by-name "$MASTER_NAME" | paste -sd: -)
  [ -n "$old" ] || { err "Sentinel 没有监控名为 ${MASTER_NAME} 的主节点"; exit 1; }
  replicas=$(rcli -h 127.0.0.1 -p "$SENTINEL_PORT" SENTINEL replicas "$MASTER_NAME" 2>/dev/null | awk 'p=="flags"{print} {p=$0}' || true)
  echo "[切换前] 主节点 ${old}；从节点状态：${replicas//$'\n'/，}"
  if [ -z "$replicas" ] || ! grep -qv -e 's_down' -e 'disconnected' <<<"$replicas"; then
    err "没有健康的从节点可供切换"
    exit 1
  fi
  echo "[执行] SENTINEL FAILOVER ${MASTER_NAME}"
  res=$(rcli -h 127.0.0.1 -p "$SENTINEL_PORT" SENTINEL FAILOVER "$MASTER_NAME" 2>&1 || true)
  [ "$res" = "OK" ] || { echo "[失败] Sentinel 拒绝切换：${res}"; exit 1; }
  start=$(date +%s)
  new=$old
  while [ $(($(date +%s) - start)) -lt "$WAIT_SECONDS" ]; do
    sleep 1
    new=$(rcli -h 127.0.0.1 -p "$SENTINEL_PORT" SENTINEL get-master-addr-by-name "$MASTER_NAME" | paste -sd: -)
    [ "$new" != "$old" ] && break
  done
  if [ "$new" = "$old" ]; then
    echo "[失败] ${WAIT_SECONDS} 秒内主节点未变化，请查看 Sentinel 日志"
    exit 1
  fi
  role=$(rcli -h "${new%:*}" -p "${new##*:}" INFO replication | field role || true)
  echo "[切换后] 新主节点 ${new}（角色 ${role:-未知}），耗时 $(($(date +%s) - start)) 秒；原主节点 ${old} 将由 Sentinel 重新配置为从节点"
  [ "$role" = master ] || { echo "[失败] 新主节点角色不是 master"; exit 1; }
  echo "[完成] 切换成功"
  exit 0
fi

# MODE=promote
info=$(rcli -h 127.0.0.1 -p "$REDIS_PORT" INFO replication 2>&1) || { err "无法连接本机 Redis 127.0.0.1:${REDIS_PORT}：${info}"; exit 3; }
role=$(field role <<<"$info")
if [ "$role" = master ]; then
  echo "[结果] 本机已是主节点，无需切换"
  exit 0
fi
old="$(field master_host <<<"$info"):$(field master_port <<<"$info")"
link=$(field master_link_status <<<"$info")
echo "[切换前] 本机为从节点，主节点 ${old}，复制链路 ${link}，偏移 $(field slave_repl_offset <<<"$info")"
[ "$link" = up ] || echo "[提示] 复制链路已断开（原主节点可能故障），提升后可能丢失最后的少量写入"
echo "[执行] REPLICAOF NO ONE"
[ "$(rcli -h 127.0.0.1 -p "$REDIS_PORT" REPLICAOF NO ONE)" = "OK" ] || { echo "[失败] 提升失败"; exit 1; }
if [ "$(rcli -h 127.0.0.1 -p "$REDIS_PORT" CONFIG REWRITE 2>&1)" != "OK" ]; then
  echo "[提示] CONFIG REWRITE 失败，重启后可能恢复为从节点，请手动删除配置文件中的 replicaof 行"
fi
role=$(rcli -h 127.0.0.1 -p "$REDIS_PORT" INFO replication | field role)
[ "$role" = master ] || { echo "[失败] 提升后角色为 ${role}"; exit 1; }
my_ip=$(ip -o -4 route get "${old%:*}" 2>/dev/null | grep -o 'src [0-9.]*' | cut -d' ' -f2 || true)
echo "[完成] 本机已提升为主节点；请将业务连接切到本机"
echo "原主节点恢复后，在其上执行以下命令降为从节点（口令经环境变量传入）："
echo "  REDISCLI_AUTH=*** redis-cli -p ${REDIS_PORT} REPLICAOF ${my_ip:-<本机IP>} ${REDIS_PORT} && REDISCLI_AUTH=*** redis-cli -p ${REDIS_PORT} CONFIG REWRITE"
