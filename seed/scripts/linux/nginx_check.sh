#!/usr/bin/env bash
# nginx 配置与状态检查：版本与编译参数、配置语法检查（nginx -t）、进程、监听端口与错误日志末尾。
# 只读，不修改系统（nginx -t 只校验配置）。完整校验通常需要 root（读取证书与日志）。
# 用法：bash nginx_check.sh
# 退出码：0 正常，1 配置检查失败，3 未安装 nginx
set -euo pipefail

NGINX=$(command -v nginx 2>/dev/null || true)
for p in /usr/sbin/nginx /usr/local/nginx/sbin/nginx /usr/local/openresty/nginx/sbin/nginx; do
  [ -n "$NGINX" ] || { [ -x "$p" ] && NGINX=$p; }
done
if [ -z "$NGINX" ]; then
  echo "[跳过] 未安装 nginx（PATH 与常见安装目录中都没有找到）"
  exit 3
fi

echo "==== 版本与编译参数 ===="
"$NGINX" -V 2>&1 | sed 's/--/\n    --/g' | awk 'NR<=60'

echo
echo "==== 配置检查（nginx -t）===="
rc=0
out=$("$NGINX" -t 2>&1) || rc=$?
echo "$out"
[ "$(id -u)" -eq 0 ] || echo "[提示] 非 root 运行，nginx -t 可能因无权读取证书或日志而失败"

echo
echo "==== 进程 ===="
procs=$(pgrep -a nginx 2>/dev/null || true)
if [ -n "$procs" ]; then echo "$procs"; else echo "nginx 未在运行"; fi

echo
echo "==== 监听端口 ===="
if command -v ss >/dev/null 2>&1; then
  ss -H -ltnp 2>/dev/null | grep -F '"nginx"' | awk '{print $4}' | sort -u | grep . || echo "无（或无权查看进程信息）"
fi

echo
echo "==== 错误日志末尾 ===="
logs=$("$NGINX" -T 2>/dev/null | awk '$1=="error_log"{gsub(/;/,"",$2); print $2}' | sort -u || true)
[ -n "$logs" ] || logs=/var/log/nginx/error.log
shown=0
for f in $logs; do
  if [ -r "$f" ]; then
    echo "--- ${f}"
    tail -n 20 "$f"
    shown=1
  fi
done
[ "$shown" -eq 1 ] || echo "没有可读的错误日志"

if [ "$rc" -ne 0 ]; then
  echo "[失败] 配置检查未通过"
  exit 1
fi
echo "[正常] 配置检查通过"
