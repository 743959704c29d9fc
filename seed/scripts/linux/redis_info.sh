#!/usr/bin/env bash
# Redis 运行状态：版本、角色与复制、内存、持久化、连接数、命中率与慢日志。
# 只读，不修改系统。口令经 REDISCLI_AUTH 环境变量传给 redis-cli，不出现在进程参数中。
# 用法：REDIS_HOST=127.0.0.1 REDIS_PORT=6379 REDIS_PASSWORD=*** bash redis_info.sh
# 退出码：0 正常，1 无法连接或认证失败，2 缺少口令，3 未安装 redis-cli
set -euo pipefail

REDIS_HOST="${REDIS_HOST:-127.0.0.1}"
REDIS_PORT="${REDIS_PORT:-6379}"
REDIS_PASSWORD="${REDIS_PASSWORD:-}"

if [ -z "$REDIS_PASSWORD" ]; then
  echo "[错误] 请通过 REDIS_PASSWORD 提供访问口令（不提供则拒绝执行）" >&2
  exit 2
fi
if ! [[ "$REDIS_PORT" =~ ^[0-9]+$ ]] || [ "$REDIS_PORT" -lt 1 ] || [ "$REDIS_PORT" -gt 65535 ]; then
  echo "[错误] REDIS_PORT 无效：${REDIS_PORT}" >&2
  exit 2
fi
if ! command -v redis-cli >/dev/null 2>&1; then
  echo "[跳过] 未安装 redis-cli（Debian/Ubuntu：apt-get install redis-tools；RHEL：yum install redis）"
  exit 3
fi
export REDISCLI_AUTH="$REDIS_PASSWORD"
rcli() { timeout 10 redis-cli --no-auth-warning -h "$REDIS_HOST" -p "$REDIS_PORT" "$@"; }

pong=$(rcli PING 2>&1 || true)
if [ "$pong" != "PONG" ]; then
  echo "[失败] 无法连接 ${REDIS_HOST}:${REDIS_PORT} 或认证失败：${pong}"
  exit 1
fi

info=$(rcli INFO | tr -d '\r')
get() { awk -F: -v k="$1" '$1==k{print $2; exit}' <<<"$info"; }

echo "==== 基本信息 ===="
echo "版本        : $(get redis_version)（$(get redis_mode) 模式）"
echo "运行时间    : $(( $(get uptime_in_seconds) / 86400 )) 天"
echo "配置文件    : $(get config_file)"
echo
echo "==== 连接 ===="
echo "客户端连接数: $(get connected_clients)（阻塞 $(get blocked_clients)）"
echo "拒绝连接数  : $(get rejected_connections)"
echo
echo "==== 内存 ===="
echo "已用内存    : $(get used_memory_human)（峰值 $(get used_memory_peak_human)）"
echo "最大内存    : $(get maxmemory_human)，淘汰策略 $(get maxmemory_policy)"
echo "碎片率      : $(get mem_fragmentation_ratio)"
echo
echo "==== 持久化 ===="
echo "RDB 上次保存: $(get rdb_last_bgsave_status)，距今 $(( $(date +%s) - $(get rdb_last_save_time) )) 秒"
echo "AOF         : $( [ "$(get aof_enabled)" = "1" ] && echo "开启，上次重写 $(get aof_last_bgrewrite_status)" || echo "关闭")"
echo
echo "==== 复制 ===="
echo "角色        : $(get role)"
if [ "$(get role)" = "master" ]; then
  echo "从节点数    : $(get connected_slaves)"
  grep -E '^slave[0-9]+:' <<<"$info" || true
else
  echo "主节点      : $(get master_host):$(get master_port)，链路 $(get master_link_status)"
  echo "复制偏移    : $(get slave_repl_offset)"
fi
echo
echo "==== 命中率与吞吐 ===="
hits=$(get keyspace_hits); misses=$(get keyspace_misses)
awk -v h="$hits" -v m="$misses" 'BEGIN{ if (h+m>0) printf "命中率      : %.2f%%（命中 %d，未命中 %d）\n", h*100/(h+m), h, m; else print "命中率      : 暂无访问" }'
echo "当前 QPS    : $(get instantaneous_ops_per_sec)"
echo "过期/淘汰键 : $(get expired_keys) / $(get evicted_keys)"
grep -E '^db[0-9]+:' <<<"$info" | sed 's/^/键空间      : /' || true
echo
echo "==== 慢日志（最近 10 条）===="
rcli SLOWLOG GET 10 2>/dev/null || echo "无法读取（可能被 rename-command 禁用）"
echo "[正常] 查询完成"
