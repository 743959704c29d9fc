#!/usr/bin/env bash
# nginx 容器：以容器方式启动 nginx，只读挂载宿主机网页目录（目录为空时写入默认首页），等待 HTTP 200 后输出访问地址。
# 同名容器已存在时先停止并删除后重建；宿主机数据目录保留。
# 用法：PORT=8080 HTML_DIR=/data/nginx/html bash run_nginx.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NAME="${NAME:-nginx}"
IMAGE="${IMAGE:-nginx:stable}"
PORT="${PORT:-8080}"
HTML_DIR="${HTML_DIR:-/data/nginx/html}"
READY_TIMEOUT=60

ready_check() {
  if command -v curl >/dev/null 2>&1; then
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:${PORT}/")" = "200" ]
  else
    # shellcheck disable=SC2016
    timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1' _ "$PORT" 2>/dev/null
  fi
}
fail() { echo "[失败] $*" >&2; exit 1; }

if ! [[ "$NAME" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ ]]; then
  echo "[错误] 容器名不合法：${NAME}" >&2
  exit 2
fi
if ! [[ "$PORT" =~ ^[0-9]+$ ]] || [ "$PORT" -lt 1 ] || [ "$PORT" -gt 65535 ]; then
  echo "[错误] PORT 无效：${PORT}" >&2
  exit 2
fi
if [[ "$HTML_DIR" != /* ]] || [ "$HTML_DIR" = "/" ]; then
  echo "[错误] HTML_DIR 必须是根目录以外的绝对路径：$HTML_DIR" >&2
  exit 2
fi
if ! command -v docker >/dev/null 2>&1; then
  echo "[错误] 未安装 docker" >&2
  exit 3
fi
if ! timeout 15 docker info >/dev/null 2>&1; then
  echo "[错误] docker 服务未运行或当前用户无权访问（需要 root 或 docker 组）" >&2
  exit 3
fi

if docker inspect "$NAME" >/dev/null 2>&1; then
  echo "[提示] 已存在同名容器 ${NAME}（$(docker inspect -f '{{.State.Status}}' "$NAME")），将删除后重建，数据目录 $HTML_DIR 保留"
  docker rm -f "$NAME" >/dev/null
fi
if command -v ss >/dev/null 2>&1 && [ -n "$(ss -H -ltn "sport = :${PORT}" 2>/dev/null)" ]; then
  fail "宿主机端口 ${PORT} 已被其他进程占用，请换用其他 PORT"
fi
if ! docker image inspect "$IMAGE" >/dev/null 2>&1; then
  echo "[拉取] ${IMAGE}"
  docker pull "$IMAGE" || fail "拉取镜像 ${IMAGE} 失败；离线环境请先在本机执行 docker load -i 镜像包.tar"
fi
mkdir -p -- "$HTML_DIR"
if [ -z "$(find "$HTML_DIR" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  echo "[提示] ${HTML_DIR} 为空，写入默认首页 index.html"
  printf '<!doctype html>\n<html lang="zh-CN"><head><meta charset="utf-8"><title>%s</title></head>\n<body><h1>%s 运行中</h1></body></html>\n' "$NAME" "$NAME" >"${HTML_DIR}/index.html"
fi
echo "[启动] 容器 ${NAME}，镜像 ${IMAGE}，端口 ${PORT}"
docker run -d --name "$NAME" --restart unless-stopped \
  -p "${PORT}:80" -v "${HTML_DIR}:/usr/share/nginx/html:ro" \
  "$IMAGE" >/dev/null

echo "[等待] 服务就绪（最长 ${READY_TIMEOUT} 秒）"
ready=0
for _ in $(seq 1 $((READY_TIMEOUT / 3))); do
  state=$(docker inspect -f '{{.State.Status}}' "$NAME" 2>/dev/null || echo missing)
  if [ "$state" != "running" ]; then
    echo "[失败] 容器状态为 ${state}，最近日志："
    docker logs --tail 40 "$NAME" 2>&1 || true
    exit 1
  fi
  if ready_check; then ready=1; break; fi
  sleep 3
done
if [ "$ready" -ne 1 ]; then
  echo "[失败] ${READY_TIMEOUT} 秒内服务未就绪，最近日志："
  docker logs --tail 40 "$NAME" 2>&1 || true
  exit 1
fi

addr=$(hostname -I 2>/dev/null | awk '{print $1}')
echo "[完成] ${NAME} 已就绪"
echo "访问：http://${addr:-宿主机IP}:${PORT}/"
echo "网页目录：${HTML_DIR}（只读挂载）；查看日志：docker logs -f ${NAME}"
