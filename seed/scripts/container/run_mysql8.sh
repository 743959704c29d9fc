#!/usr/bin/env bash
# MySQL 8 单机容器：以容器方式启动 MySQL 8（utf8mb4、持久化数据目录），等待服务就绪后输出连接信息。
# 同名容器已存在时先停止并删除后重建；宿主机数据目录保留。
# 用法：MYSQL_ROOT_PASSWORD=*** PORT=3306 DATA_DIR=/data/mysql8 bash run_mysql8.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NAME="${NAME:-mysql8}"
IMAGE="${IMAGE:-mysql:8.0}"
PORT="${PORT:-3306}"
DATA_DIR="${DATA_DIR:-/data/mysql8}"
MYSQL_ROOT_PASSWORD="${MYSQL_ROOT_PASSWORD:-}"
READY_TIMEOUT=300

# 初始化阶段的临时服务不监听端口（port: 0），只有正式服务的就绪日志带 3306
ready_check() {
  docker logs "$NAME" 2>&1 | grep -q 'ready for connections.*port: 3306' &&
    docker exec "$NAME" sh -c 'MYSQL_PWD="$MYSQL_ROOT_PASSWORD" mysqladmin -uroot -h127.0.0.1 ping' >/dev/null 2>&1
}
fail() { echo "[失败] $*" >&2; exit 1; }
if [ -z "$MYSQL_ROOT_PASSWORD" ]; then
  echo "[错误] 请通过 MYSQL_ROOT_PASSWORD 提供 root 口令（不提供则拒绝执行）" >&2
  exit 2
fi

if ! [[ "$NAME" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ ]]; then
  echo "[错误] 容器名不合法：${NAME}" >&2
  exit 2
fi
if ! [[ "$PORT" =~ ^[0-9]+$ ]] || [ "$PORT" -lt 1 ] || [ "$PORT" -gt 65535 ]; then
  echo "[错误] PORT 无效：${PORT}" >&2
  exit 2
fi
if [[ "$DATA_DIR" != /* ]] || [ "$DATA_DIR" = "/" ]; then
  echo "[错误] DATA_DIR 必须是根目录以外的绝对路径：$DATA_DIR" >&2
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
  echo "[提示] 已存在同名容器 ${NAME}（$(docker inspect -f '{{.State.Status}}' "$NAME")），将删除后重建，数据目录 $DATA_DIR 保留"
  docker rm -f "$NAME" >/dev/null
fi
if command -v ss >/dev/null 2>&1 && [ -n "$(ss -H -ltn "sport = :${PORT}" 2>/dev/null)" ]; then
  fail "宿主机端口 ${PORT} 已被其他进程占用，请换用其他 PORT"
fi
if ! docker image inspect "$IMAGE" >/dev/null 2>&1; then
  echo "[拉取] ${IMAGE}"
  docker pull "$IMAGE" || fail "拉取镜像 ${IMAGE} 失败；离线环境请先在本机执行 docker load -i 镜像包.tar"
fi
mkdir -p -- "$DATA_DIR"

echo "[启动] 容器 ${NAME}，镜像 ${IMAGE}，端口 ${PORT}"
export MYSQL_ROOT_PASSWORD
docker run -d --name "$NAME" --restart unless-stopped \
  -p "${PORT}:3306" -e MYSQL_ROOT_PASSWORD -e TZ=Asia/Shanghai \
  -v "${DATA_DIR}:/var/lib/mysql" \
  "$IMAGE" --character-set-server=utf8mb4 --collation-server=utf8mb4_0900_ai_ci \
  --max-connections=1000 --lower-case-table-names=1 >/dev/null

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
echo "连接：mysql -h ${addr:-宿主机IP} -P ${PORT} -uroot -p"
echo "数据目录：${DATA_DIR}；查看日志：docker logs -f ${NAME}"
