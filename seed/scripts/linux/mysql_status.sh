#!/usr/bin/env bash
# MySQL 运行状态：版本、运行时间、连接数、QPS/TPS、InnoDB 缓冲池命中率、复制状态与长事务。
# 只读，不修改系统。口令写入仅当前用户可读的临时选项文件传给 mysql，不出现在进程参数中。
# 用法：MYSQL_HOST=127.0.0.1 MYSQL_USER=monitor MYSQL_PASSWORD=*** bash mysql_status.sh
# 退出码：0 正常，1 无法连接或复制异常，2 缺少口令，3 未安装 mysql 客户端
set -euo pipefail

MYSQL_HOST="${MYSQL_HOST:-127.0.0.1}"
MYSQL_PORT="${MYSQL_PORT:-3306}"
MYSQL_USER="${MYSQL_USER:-root}"
MYSQL_PASSWORD="${MYSQL_PASSWORD:-}"

if [ -z "$MYSQL_PASSWORD" ]; then
  echo "[错误] 请通过 MYSQL_PASSWORD 提供口令（不提供则拒绝执行）" >&2
  exit 2
fi
if ! [[ "$MYSQL_PORT" =~ ^[0-9]+$ ]]; then
  echo "[错误] MYSQL_PORT 无效：${MYSQL_PORT}" >&2
  exit 2
fi
if ! command -v mysql >/dev/null 2>&1; then
  echo "[跳过] 未安装 mysql 客户端（Debian：apt-get install default-mysql-client；RHEL：yum install mysql）"
  exit 3
fi

cnf=$(mktemp)
chmod 600 "$cnf"
trap 'rm -f "$cnf"' EXIT
esc_pw=${MYSQL_PASSWORD//\\/\\\\}
esc_pw=${esc_pw//\"/\\\"}
printf '[client]\nuser="%s"\npassword="%s"\nhost="%s"\nport=%s\nconnect-timeout=10\n' \
  "$MYSQL_USER" "$esc_pw" "$MYSQL_HOST" "$MYSQL_PORT" >"$cnf"
q() { mysql --defaults-extra-file="$cnf" -N -B -e "$1"; }

if ! ver=$(q "SELECT VERSION()" 2>&1); then
  echo "[失败] 无法连接 ${MYSQL_USER}@${MYSQL_HOST}:${MYSQL_PORT}：${ver}"
  exit 1
fi
status=$(q "SHOW GLOBAL STATUS")
vars=$(q "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('max_connections','innodb_buffer_pool_size','read_only','log_bin')")
st() { awk -v k="$1" '$1==k{print $2; exit}' <<<"$status"; }
va() { awk -v k="$1" '$1==k{print $2; exit}' <<<"$vars"; }

up=$(st Uptime)
echo "==== 基本信息 ===="
echo "版本        : ${ver}"
echo "运行时间    : $((up / 86400)) 天 $((up % 86400 / 3600)) 小时"
echo "只读        : $(va read_only)，binlog：$(va log_bin)"
echo
echo "==== 连接 ===="
echo "当前连接    : $(st Threads_connected) / 最大 $(va max_connections)（历史峰值 $(st Max_used_connections)）"
echo "运行中线程  : $(st Threads_running)"
echo "中断连接    : $(st Aborted_connects)"
echo
echo "==== 吞吐（自启动以来平均）===="
awk -v qs="$(st Questions)" -v c="$(st Com_commit)" -v r="$(st Com_rollback)" -v u="$up" \
  'BEGIN{ if (u>0) printf "QPS %.1f，TPS %.1f\n", qs/u, (c+r)/u }'
echo "慢查询数    : $(st Slow_queries)"
echo
echo "==== InnoDB 缓冲池 ===="
awk -v rr="$(st Innodb_buffer_pool_read_requests)" -v r="$(st Innodb_buffer_pool_reads)" -v sz="$(va innodb_buffer_pool_size)" \
  'BEGIN{ printf "大小 %.0f MiB，", sz/1048576; if (rr>0) printf "命中率 %.2f%%\n", (1-r/rr)*100; else print "命中率 暂无" }'

echo
echo "==== 复制状态 ===="
bad=0
repl=$(q "SHOW REPLICA STATUS\\G" 2>/dev/null || q "SHOW SLAVE STATUS\\G" 2>/dev/null || true)
if [ -z "$repl" ]; then
  echo "本实例不是从库"
else
  grep -E '^\s*(Source_Host|Master_Host|Replica_IO_Running|Slave_IO_Running|Replica_SQL_Running|Slave_SQL_Running|Seconds_Behind_Source|Seconds_Behind_Master|Last_IO_Error|Last_SQL_Error):' <<<"$repl" || true
  io=$(awk -F': ' '/(Replica|Slave)_IO_Running:/{print $2; exit}' <<<"$repl")
  sql=$(awk -F': ' '/(Replica|Slave)_SQL_Running:/{print $2; exit}' <<<"$repl")
  if [ "$io" != "Yes" ] || [ "$sql" != "Yes" ]; then
    echo "[告警] 复制线程未全部运行（IO=${io}，SQL=${sql}）"
    bad=1
  fi
fi

echo
echo "==== 运行超过 60 秒的事务 ===="
long=$(q "SELECT trx_mysql_thread_id, trx_started, TIMESTAMPDIFF(SECOND, trx_started, NOW()), LEFT(IFNULL(trx_query,''), 120) FROM information_schema.innodb_trx WHERE trx_started < NOW() - INTERVAL 60 SECOND ORDER BY trx_started" 2>/dev/null || true)
if [ -n "$long" ]; then
  printf '%s\n' "线程ID  开始时间  持续秒数  语句" "$long"
else
  echo "无"
fi

[ "$bad" -eq 0 ] || exit 1
echo "[正常] 查询完成"
