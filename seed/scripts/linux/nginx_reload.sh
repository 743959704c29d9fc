#!/usr/bin/env bash
# nginx 配置热加载：先执行 nginx -t 校验配置，通过后平滑重载；校验失败则不重载并输出错误。
# 用法：bash nginx_reload.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NGINX=$(command -v nginx 2>/dev/null || true)
for p in /usr/sbin/nginx /usr/local/nginx/sbin/nginx /usr/local/openresty/nginx/sbin/nginx; do
  [ -n "$NGINX" ] || { [ -x "$p" ] && NGINX=$p; }
done
if [ -z "$NGINX" ]; then
  echo "[错误] 未安装 nginx" >&2
  exit 3
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "[错误] 重载 nginx 需要 root 权限" >&2
  exit 3
fi

echo "[校验] ${NGINX} -t"
if ! "$NGINX" -t; then
  echo "[失败] 配置校验未通过，未执行重载"
  exit 1
fi

master=$(pgrep -o -f 'nginx: master' 2>/dev/null || true)
if [ -z "$master" ]; then
  echo "[失败] nginx 未在运行，无需重载；请先启动 nginx"
  exit 1
fi
before=$(pgrep -P "$master" 2>/dev/null | sort | tr '\n' ' ' || true)

if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ] && systemctl is-active --quiet nginx 2>/dev/null; then
  echo "[执行] systemctl reload nginx"
  systemctl reload nginx
else
  echo "[执行] ${NGINX} -s reload"
  "$NGINX" -s reload
fi

changed=0
for _ in $(seq 1 10); do
  sleep 1
  after=$(pgrep -P "$master" 2>/dev/null | sort | tr '\n' ' ' || true)
  if [ -n "$after" ] && [ "$after" != "$before" ]; then changed=1; break; fi
done
if ! kill -0 "$master" 2>/dev/null; then
  echo "[失败] 重载后 nginx 主进程 ${master} 已退出，请检查错误日志"
  exit 1
fi
if [ "$changed" -eq 1 ]; then
  echo "[完成] 重载成功，主进程 ${master}，工作进程已更新为：${after}"
else
  echo "[提示] 主进程 ${master} 仍在运行，但 10 秒内未观察到工作进程更替，请查看错误日志确认"
fi
