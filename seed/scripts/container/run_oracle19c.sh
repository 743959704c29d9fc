#!/usr/bin/env bash
# Oracle 19c 单机容器：以容器方式启动 Oracle 19c（镜像需按 Oracle 官方 docker-images 仓库自行构建），等待建库完成后输出连接信息；首次建库约需 10-20 分钟。
# 同名容器已存在时先停止并删除后重建；宿主机数据目录保留。
# 用法：ORACLE_PWD=*** PORT=1521 DATA_DIR=/data/oracle19c bash run_oracle19c.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NAME="${NAME:-oracle19c}"
IMAGE="${IMAGE:-oracle/database:19.3.0-ee}"
PORT="${PORT:-1521}"
DATA_DIR="${DATA_DIR:-/data/oracle19c}"
ORACLE_PWD="${ORACLE_PWD:-}"
READY_TIMEOUT=2400

ready_check() {
  docker logs "$NAME" 2>&1 | grep -q 'DATABASE IS READY TO USE'
}
fail() { echo "[失败] $*" >&2; exit 1; }
if [ -z "$ORACLE_PWD" ]; then
  echo "[错误] 请通过 ORACLE_PWD 提供 SYS/SYSTEM/PDBADMIN 口令（不提供则拒绝执行）" >&2
  exit 2
fi
if [ "${#ORACLE_PWD}" -lt 8 ]; then
  echo "[错误] Oracle 口令至少 8 位，且建议包含大写、小写字母与数字" >&2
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
# 镜像以 oracle（UID 54321）运行，数据目录需要它可写
chown 54321:54321 "$DATA_DIR" 2>/dev/null || echo "[提示] 无法修改 ${DATA_DIR} 的属主为 54321，如建库失败请以 root 执行"
echo "[启动] 容器 ${NAME}，镜像 ${IMAGE}，端口 ${PORT}"
export ORACLE_PWD
docker run -d --name "$NAME" --restart unless-stopped --shm-size=2g \
  -p "${PORT}:1521" -e ORACLE_PWD -e ORACLE_SID=ORCLCDB -e ORACLE_PDB=ORCLPDB1 \
  -e ORACLE_CHARACTERSET=AL32UTF8 -e INIT_SGA_SIZE=2048 -e INIT_PGA_SIZE=512 \
  -v "${DATA_DIR}:/opt/oracle/oradata" \
  "$IMAGE" >/dev/null
echo "[提示] 首次启动需建库，约 10-20 分钟，可另开窗口执行 docker logs -f ${NAME} 观察进度"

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
echo "连接：sqlplus system/<口令>@//${addr:-宿主机IP}:${PORT}/ORCLPDB1（CDB 服务名 ORCLCDB）"
echo "数据目录：${DATA_DIR}；查看日志：docker logs -f ${NAME}"
