#!/usr/bin/env bash
# 达梦切换历史查询：从集群目录中的监视器、守护进程与实例日志里提取主备切换、接管、故障确认、
# 实例启动/停止与自动拉起等记录，按时间排序输出。直接读取宿主机上的日志文件，不需要口令。
# 只读，不修改系统。
# 用法：DM_BASE_DIR=/data/dmha MAX_LINES=100 bash dm_switch_history.sh
# 退出码：0 正常，2 参数无效，3 集群目录或日志不存在
set -euo pipefail

DM_BASE_DIR="${DM_BASE_DIR:-/data/dmha}"
MAX_LINES="${MAX_LINES:-100}"

if ! [[ "$MAX_LINES" =~ ^[0-9]+$ ]] || [ "$MAX_LINES" -lt 1 ]; then
  echo "[错误] MAX_LINES 必须是正整数：${MAX_LINES}" >&2
  exit 2
fi
if [ ! -d "$DM_BASE_DIR" ]; then
  echo "[跳过] 集群目录不存在：${DM_BASE_DIR}（请确认与 build_dm_cluster.sh 的 DM_BASE_DIR 一致）"
  exit 3
fi

mapfile -t logs < <(find "$DM_BASE_DIR" -maxdepth 3 -path '*/log/*' -type f -name '*.log' 2>/dev/null | sort)
if [ "${#logs[@]}" -eq 0 ]; then
  echo "[跳过] ${DM_BASE_DIR} 下没有日志文件（primary/standby/monitor 的 log 目录）"
  exit 3
fi
echo "读取 ${#logs[@]} 个日志文件："
printf '  %s\n' "${logs[@]}"

pat='switchover|takeover|failover|ALTER DATABASE (PRIMARY|STANDBY|MOUNT|OPEN)|SYSTEM IS READY|SYSTEM SHUTDOWN|shutdown|restart|startup|confirm|recover|split|detach|接管|切换|故障|重启|拉起|确认|脑裂|分离'
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for f in "${logs[@]}"; do
  node=$(basename "$(dirname "$(dirname "$f")")")
  # 日志行以“YYYY-MM-DD HH:MM:SS”开头；没有时间的续行跳过
  grep -aEi -- "$pat" "$f" 2>/dev/null | grep -aE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' |
    awk -v n="$node" '{ts=$1" "substr($2,1,8); $1=""; $2=""; sub(/^ +/, ""); printf "%s\t%-8s\t%s\n", ts, n, substr($0, 1, 300)}' >>"$tmp" || true
done

total=$(wc -l <"$tmp")
if [ "$total" -eq 0 ]; then
  echo "[结果] 日志中没有切换或故障相关的记录"
  exit 0
fi
echo "==== 最近 ${MAX_LINES} 条（共 ${total} 条，按时间）===="
printf '%-19s  %-8s  %s\n' "时间" "节点" "记录"
sort -t $'\t' -k1,1 "$tmp" | tail -n "$MAX_LINES" | awk -F '\t' '{printf "%-19s  %-8s  %s\n", $1, $2, $3}'
echo "==== 按节点统计 ===="
awk -F '\t' '{gsub(/ /, "", $2); c[$2]++} END{for (k in c) printf "%-8s %d 条\n", k, c[k]}' "$tmp"
