#!/usr/bin/env bash
# Redis 故障切换测试（需 Sentinel）：经本机 Sentinel 找到当前主节点，写入测试键后关闭主节点（SHUTDOWN NOSAVE），
# 计时等待 Sentinel 选出新主节点，校验测试键仍在且新主节点可写，输出切换耗时。
# 会中断主节点服务；原主节点需在其主机上手动拉起（systemctl start redis-ha-<端口>），之后自动作为从节点加入。
# 口令经 REDISCLI_AUTH 传给 redis-cli，不出现在进程参数中。
# 用法：REDIS_PASSWORD=*** WAIT_SECONDS=60 bash redis_failover_test.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

REDIS_PASSWORD="${REDIS_PASSWORD:-}"
SENTINEL_PORT="${SENTINEL_PORT:-26379}"
MASTER_NAME="${MASTER_NAME:-mymaster}"
WAIT_SECONDS="${WAIT_SECONDS:-60}"

err() { echo "[错误] $*" >&2; }
[ -n "$REDIS_PASSWORD" ] || { err "请通过 REDIS_PASSWORD 提供口令（不提供则拒绝执行）"; exit 2; }
if ! [[ "$SENTINEL_PORT" =~ ^[0-9]+$ ]]; then err "SENTINEL_PORT 无效：${SENTINEL_PORT}"; exit 2; fi
if ! [[ "$WAIT_SECONDS" =~ ^[0-9]+$ ]] || [ "$WAIT_SECONDS" -lt 10 ]; then err "WAIT_SECONDS 必须是不小于 10 的整数"; exit 2; fi
command -v redis-cli >/dev/null 2>&1 || { err "未安装 redis-cli"; exit 3; }
export REDISCLI_AUTH="$REDIS_PASSWORD"
rcli() { timeout 5 redis-cli --no-auth-warning "$@" | tr -d '\r'; }
sent() { rcli -h 127.0.0.1 -p "$SENTINEL_PORT" "$@"; }
master_addr() { sent SENTINEL get-master-addr-by-name "$MASTER_NAME" 2>/dev/null | paste -sd: - || true; }

[ "$(sent PING 2>/dev/null || true)" = "PONG" ] || { err "无法连接本机 Sentinel 127.0.0.1:${SENTINEL_PORT}（未运行或口令错误）"; exit 3; }
old=$(master_addr)
[ -n "$old" ] || { err "Sentinel 没有监控名为 ${MASTER_NAME} 的主节点"; exit 1; }
oh=${old%:*}; op=${old##*:}
nrep=$(sent SENTINEL master "$MASTER_NAME" | awk 'p=="num-slaves"{print; exit} {p=$0}')
nsent=$(sent SENTINEL master "$MASTER_NAME" | awk 'p=="num-other-sentinels"{print; exit} {p=$0}')
echo "[现状] 主节点 ${old}，从节点 ${nrep:-0} 个，其他 Sentinel ${nsent:-0} 个"
[ "${nrep:-0}" -ge 1 ] || { echo "[失败] 没有从节点，无法进行切换测试"; exit 1; }

key="tessaline:failover:$(date +%s)"
[ "$(rcli -h "$oh" -p "$op" SET "$key" ok EX 3600)" = "OK" ] || { echo "[失败] 无法向主节点写入测试键"; exit 1; }
echo "[写入] 测试键 ${key}"
# 没有从节点确认收到写入时不做故障：此时切换必然丢数据，测试也没有意义
# WAIT 自身最多阻塞 5 秒，redis-cli 的时限须比它长；拿不到数字一律视为没有从节点确认
acked=$(timeout 10 redis-cli --no-auth-warning -h "$oh" -p "$op" WAIT 1 5000 2>/dev/null | tr -d '\r' || true)
if ! [[ "$acked" =~ ^[0-9]+$ ]] || [ "$acked" -lt 1 ]; then
  echo "[失败] 5 秒内没有从节点确认收到测试键（复制未同步或从节点尚未重新指向主节点），未关闭主节点"
  exit 1
fi
echo "[复制] ${acked} 个从节点已确认收到测试键"

echo "[故障] 即将关闭主节点 ${old} 的 Redis 进程（SHUTDOWN NOSAVE），该节点需手动重新拉起"
rcli -h "$oh" -p "$op" SHUTDOWN NOSAVE >/dev/null 2>&1 || true
start=$(date +%s%N)
new=$old
while [ $((($(date +%s%N) - start) / 1000000000)) -lt "$WAIT_SECONDS" ]; do
  sleep 1
  new=$(master_addr)
  [ -n "$new" ] && [ "$new" != "$old" ] && break
done
ms=$((($(date +%s%N) - start) / 1000000))
if [ -z "$new" ] || [ "$new" = "$old" ]; then
  echo "[失败] ${WAIT_SECONDS} 秒内没有完成切换。常见原因：只有两个 Sentinel 且其一随主节点宕机、从节点复制断开、quorum 设置过大"
  exit 1
fi
nh=${new%:*}; np=${new##*:}
echo "[切换] 新主节点 ${new}，耗时 $((ms / 1000)).$((ms % 1000 / 100)) 秒"
role=""
for _ in $(seq 1 10); do
  role=$(rcli -h "$nh" -p "$np" INFO replication 2>/dev/null | awk -F: '$1=="role"{print $2}' || true)
  [ "$role" = master ] && break
  sleep 1
done
[ "$role" = master ] || { echo "[失败] 新主节点角色为 ${role:-未知}"; exit 1; }
val=$(rcli -h "$nh" -p "$np" GET "$key" || true)
if [ "$val" = ok ]; then echo "[校验] 测试键已复制到新主节点"; else echo "[失败] 新主节点上找不到测试键"; exit 1; fi
[ "$(rcli -h "$nh" -p "$np" SET "${key}:after" ok EX 3600)" = "OK" ] || { echo "[失败] 新主节点不可写"; exit 1; }
echo "[校验] 新主节点可写"
echo "[完成] 故障切换测试通过；请在 ${oh} 上执行 systemctl start redis-ha-${op} 拉起原主节点，它会作为从节点加入"
