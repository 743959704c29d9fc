#!/usr/bin/env bash
# SQL Server 2019 Express 容器（中文排序）：以容器方式启动 SQL Server 2019 Express 版，服务器排序规则 Chinese_PRC_CI_AS，适合中文业务测试库。
# 同名容器已存在时先停止并删除后重建；宿主机数据目录保留。
# 用法：SA_PASSWORD=*** PORT=1434 DATA_DIR=/data/mssql-express bash run_mssql2019_express.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NAME="${NAME:-mssql-express}"
IMAGE="${IMAGE:-mcr.microsoft.com/mssql/server:2019-latest}"
PORT="${PORT:-1434}"
DATA_DIR="${DATA_DIR:-/data/mssql-express}"
SA_PASSWORD="${SA_PASSWORD:-}"
READY_TIMEOUT=240

# 用 SQLCMDPASSWORD 传口令，避免出现在进程参数中；新版镜像的 sqlcmd 位于 mssql-tools18 且需 -C
ready_check() {
  docker logs "$NAME" 2>&1 | grep -q 'SQL Server is now ready for client connections' || return 1
  # shellcheck disable=SC2016
  docker exec "$NAME" sh -c '
    if [ -x /opt/mssql-tools18/bin/sqlcmd ]; then s="/opt/mssql-tools18/bin/sqlcmd -C"; else s=/opt/mssql-tools/bin/sqlcmd; fi
    SQLCMDPASSWORD="$MSSQL_SA_PASSWORD" $s -S 127.0.0.1 -U sa -l 5 -b -Q "SELECT 1" >/dev/null' 2>/dev/null
}
fail() { echo "[失败] $*" >&2; exit 1; }
if [ -z "$SA_PASSWORD" ]; then
  echo "[错误] 请通过 SA_PASSWORD 提供 sa 口令（不提供则拒绝执行）" >&2
  exit 2
fi
classes=0
[[ "$SA_PASSWORD" =~ [a-z] ]] && classes=$((classes + 1))
[[ "$SA_PASSWORD" =~ [A-Z] ]] && classes=$((classes + 1))
[[ "$SA_PASSWORD" =~ [0-9] ]] && classes=$((classes + 1))
[[ "$SA_PASSWORD" =~ [^a-zA-Z0-9] ]] && classes=$((classes + 1))
if [ "${#SA_PASSWORD}" -lt 8 ] || [ "$classes" -lt 3 ]; then
  echo "[错误] sa 口令不满足复杂度：至少 8 位，且包含大写、小写、数字、符号中的三类" >&2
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
# 镜像以 mssql（UID 10001）运行，数据目录需要它可写
chown 10001:0 "$DATA_DIR" 2>/dev/null || echo "[提示] 无法修改 ${DATA_DIR} 的属主为 10001，如启动失败请以 root 执行"
echo "[启动] 容器 ${NAME}，镜像 ${IMAGE}，端口 ${PORT}"
export MSSQL_SA_PASSWORD="$SA_PASSWORD"
# 排序规则只在首次初始化 master 库时生效；已有数据目录时沿用原排序规则
docker run -d --name "$NAME" --restart unless-stopped \
  -p "${PORT}:1433" -e ACCEPT_EULA=Y -e MSSQL_SA_PASSWORD -e MSSQL_PID=Express \
  -e MSSQL_COLLATION=Chinese_PRC_CI_AS -e TZ=Asia/Shanghai \
  -v "${DATA_DIR}:/var/opt/mssql" \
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
echo "连接：sqlcmd -S ${addr:-宿主机IP},${PORT} -U sa（Express 版：单库 10 GB、1 路 CPU 上限）"
echo "数据目录：${DATA_DIR}；查看日志：docker logs -f ${NAME}"
