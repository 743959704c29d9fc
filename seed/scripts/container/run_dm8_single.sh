#!/usr/bin/env bash
# 达梦 DM8 单机容器：以容器方式启动 DM8 单机实例，数据目录持久化到宿主机，等待实例就绪后输出连接信息。
# 同名容器已存在时先停止并删除后重建；宿主机数据目录保留。
# 用法：SYSDBA_PWD=*** PORT=5236 DATA_DIR=/data/dm8 bash run_dm8_single.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NAME="${NAME:-dm8}"
IMAGE="${IMAGE:-dm8_single:dm8_20230808_rev197096_x86_rh6_64}"
PORT="${PORT:-5236}"
DATA_DIR="${DATA_DIR:-/data/dm8}"
SYSDBA_PWD="${SYSDBA_PWD:-}"
READY_TIMEOUT=300

ready_check() {
  docker logs "$NAME" 2>&1 | grep -q 'SYSTEM IS READY' || return 1
  # shellcheck disable=SC2016
  timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1' _ "$PORT" 2>/dev/null
}
fail() { echo "[失败] $*" >&2; exit 1; }
if [ -z "$SYSDBA_PWD" ]; then
  echo "[错误] 请通过 SYSDBA_PWD 提供 SYSDBA 口令（不提供则拒绝执行）" >&2
  exit 2
fi
if [ "${#SYSDBA_PWD}" -lt 9 ] || [ "${#SYSDBA_PWD}" -gt 48 ]; then
  echo "[错误] SYSDBA 口令长度需为 9-48 位" >&2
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
# 口令以 -e 变量名 的形式从本进程环境传入，不出现在命令行参数中
export SYSDBA_PWD
docker run -d --name "$NAME" --restart unless-stopped \
  -p "${PORT}:5236" \
  -e PAGE_SIZE=16 -e EXTENT_SIZE=32 -e LOG_SIZE=1024 -e UNICODE_FLAG=1 -e LENGTH_IN_CHAR=1 -e CASE_SENSITIVE=1 \
  -e INSTANCE_NAME="$NAME" -e SYSDBA_PWD -e LD_LIBRARY_PATH=/opt/dmdbms/bin \
  -v "${DATA_DIR}:/opt/dmdbms/data" \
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
echo "连接：disql SYSDBA/<口令>@${addr:-宿主机IP}:${PORT}"
echo "数据目录：${DATA_DIR}；查看日志：docker logs -f ${NAME}"
echo "[提示] 较早的镜像版本不识别 SYSDBA_PWD，初始口令为镜像默认值，请登录后立即用 ALTER USER 修改"
