#!/usr/bin/env bash
# 监听端口清单：列出所有 TCP/UDP 监听端口及所属进程，区分仅本机与对外监听。查看其他用户的进程名需要 root。
# 只读，不修改系统。
# 用法：bash net_listen.sh
# 退出码：0 正常，3 缺少 ss/netstat
set -euo pipefail

if command -v ss >/dev/null 2>&1; then
  rows=$(ss -H -tulpn 2>/dev/null | awk '{p=(NF>=7)?$7:"-"; gsub(/users:\(\(/,"",p); gsub(/\)\)/,"",p); print $1, $5, p}')
elif command -v netstat >/dev/null 2>&1; then
  rows=$(netstat -tulpn 2>/dev/null | awk '$1 ~ /^(tcp|udp)/ {p=$NF; if ($1 ~ /^udp/) p=$6; print $1, $4, p}')
else
  echo "[跳过] 未找到 ss 或 netstat（iproute2 / net-tools 软件包）"
  exit 3
fi

printf '%-6s %-40s %-8s %s\n' "协议" "监听地址" "范围" "进程"
n=0
while read -r proto addr proc; do
  [ -n "${proto:-}" ] || continue
  scope="对外"
  case "$addr" in 127.*|\[::1\]*|::1*|localhost*) scope="仅本机" ;; esac
  printf '%-6s %-40s %-8s %s\n' "$proto" "$addr" "$scope" "${proc:--}"
  n=$((n + 1))
done < <(sort -k1,1 -k2,2 <<<"$rows")
echo "[结果] 共 ${n} 个监听端点"
[ "$(id -u)" -eq 0 ] || echo "[提示] 非 root 运行，其他用户进程的名称不可见"
