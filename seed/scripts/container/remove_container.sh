#!/usr/bin/env bash
# 删除容器：停止并删除指定容器，可选同时删除其匿名卷与宿主机数据目录。执行前列出容器信息与将删除的内容。
# 用法：NAME=mysql8 REMOVE_VOLUMES=0 DATA_DIR=/data/mysql8 bash remove_container.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

NAME="${NAME:-}"
REMOVE_VOLUMES="${REMOVE_VOLUMES:-0}"
DATA_DIR="${DATA_DIR:-}"

if [ -z "$NAME" ]; then
  echo "[错误] 请通过 NAME 指定要删除的容器名" >&2
  exit 2
fi
if ! [[ "$NAME" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ ]]; then
  echo "[错误] 容器名不合法：${NAME}" >&2
  exit 2
fi
case "$REMOVE_VOLUMES" in 0|1) ;; *) echo "[错误] REMOVE_VOLUMES 只能是 0 或 1" >&2; exit 2 ;; esac
if [ -n "$DATA_DIR" ]; then
  if [[ "$DATA_DIR" != /* ]]; then
    echo "[错误] DATA_DIR 必须是绝对路径：${DATA_DIR}" >&2
    exit 2
  fi
  real=$(readlink -m -- "$DATA_DIR")
  # 防止误删系统目录：数据目录至少两级，且不能是系统目录本身
  if [[ "$real" =~ ^/(bin|boot|dev|etc|lib|lib32|lib64|proc|root|run|sbin|sys|usr|var|home|opt|srv|data|mnt|media|tmp)?/?$ ]] ||
    [[ "$real" =~ ^/(bin|boot|dev|etc|lib|lib64|proc|sbin|sys|usr)(/|$) ]]; then
    echo "[错误] 拒绝删除系统目录：${DATA_DIR}（${real}）" >&2
    exit 2
  fi
fi
if ! command -v docker >/dev/null 2>&1; then
  echo "[错误] 未安装 docker" >&2
  exit 3
fi
if ! timeout 15 docker info >/dev/null 2>&1; then
  echo "[错误] docker 服务未运行或当前用户无权访问（需要 root 或 docker 组）" >&2
  exit 3
fi

exists=1
docker inspect "$NAME" >/dev/null 2>&1 || exists=0
echo "==== 将删除的内容 ===="
if [ "$exists" -eq 1 ]; then
  docker inspect -f '容器：{{.Name}}  镜像：{{.Config.Image}}  状态：{{.State.Status}}  创建于：{{.Created}}' "$NAME"
  echo "挂载："
  docker inspect -f '{{range .Mounts}}  {{.Type}} {{if .Name}}{{.Name}} {{end}}{{.Source}} -> {{.Destination}}{{println}}{{end}}' "$NAME"
  if [ "$REMOVE_VOLUMES" = "1" ]; then
    echo "同时删除容器的匿名卷（命名卷不受影响）"
  fi
else
  echo "容器 ${NAME} 不存在"
fi
if [ -n "$DATA_DIR" ]; then
  if [ -d "$real" ]; then
    echo "宿主机数据目录：${real}（$(du -sh -- "$real" 2>/dev/null | awk '{print $1}')，数据不可恢复）"
  else
    echo "宿主机数据目录 ${real} 不存在，无需删除"
  fi
fi

if [ "$exists" -eq 1 ]; then
  echo "[执行] 停止并删除容器 ${NAME}"
  docker stop -t 30 "$NAME" >/dev/null 2>&1 || true
  if [ "$REMOVE_VOLUMES" = "1" ]; then
    docker rm -f -v "$NAME" >/dev/null || { echo "[失败] 删除容器失败"; exit 1; }
  else
    docker rm -f "$NAME" >/dev/null || { echo "[失败] 删除容器失败"; exit 1; }
  fi
fi
if [ -n "$DATA_DIR" ] && [ -d "$real" ]; then
  # 数据目录仍被其他容器挂载时不删
  users=$(docker ps -aq | xargs -r docker inspect -f '{{.Name}} {{range .Mounts}}{{.Source}} {{end}}' 2>/dev/null |
    awk -v d="$real" '{for (i = 2; i <= NF; i++) if ($i == d || index($i, d "/") == 1) {sub(/^\//, "", $1); print $1; break}}' || true)
  if [ -n "$users" ]; then
    echo "[失败] 数据目录仍被容器 ${users//$'\n'/、} 挂载，未删除"
    exit 1
  fi
  echo "[执行] 删除数据目录 ${real}"
  rm -rf -- "${real:?}" || { echo "[失败] 删除数据目录失败（权限不足？）"; exit 1; }
fi
echo "[完成] 删除完成"
