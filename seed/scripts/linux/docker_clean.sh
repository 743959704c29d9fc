#!/usr/bin/env bash
# Docker 空间清理：清理已停止的容器、悬空镜像、未使用的网络与构建缓存，可选清理未使用的卷。
# 清理前列出将删除的对象与可回收空间；只清理创建早于 UNTIL 的对象（卷除外）。
# 用法：UNTIL=168h PRUNE_VOLUMES=0 bash docker_clean.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

UNTIL="${UNTIL:-168h}"
PRUNE_VOLUMES="${PRUNE_VOLUMES:-0}"

if ! [[ "$UNTIL" =~ ^[0-9]+[smh]$ ]]; then
  echo "[错误] UNTIL 格式应为数字加 s/m/h，例如 24h：${UNTIL}" >&2
  exit 2
fi
case "$PRUNE_VOLUMES" in 0|1) ;; *) echo "[错误] PRUNE_VOLUMES 只能是 0 或 1" >&2; exit 2 ;; esac
if ! command -v docker >/dev/null 2>&1; then
  echo "[错误] 未安装 docker" >&2
  exit 3
fi
if ! timeout 15 docker info >/dev/null 2>&1; then
  echo "[错误] docker 服务未运行或当前用户无权访问（需要 root 或 docker 组）" >&2
  exit 3
fi

echo "==== 清理前磁盘占用 ===="
docker system df

echo
echo "==== 将删除的对象（创建早于 ${UNTIL}）===="
echo "-- 已停止的容器："
docker ps -a --filter status=exited --filter status=created --filter status=dead \
  --format '  {{.Names}}  {{.Image}}  {{.Status}}  创建于 {{.CreatedAt}}' | grep . || echo "  无"
echo "-- 悬空镜像（无标签）："
docker images --filter dangling=true --format '  {{.ID}}  {{.Size}}  创建于 {{.CreatedAt}}' | grep . || echo "  无"
echo "-- 未使用的自定义网络：docker network prune 将删除没有容器连接的自定义网络"
echo "-- 构建缓存：全部未被引用的缓存"
if [ "$PRUNE_VOLUMES" = "1" ]; then
  echo "-- 未使用的匿名卷（数据不可恢复）："
  docker volume ls --filter dangling=true --format '  {{.Name}}' | grep . || echo "  无"
else
  echo "-- 卷：不清理（PRUNE_VOLUMES=0）"
fi

echo
fail=0
run() {
  echo "[执行] $*"
  "$@" || { echo "[失败] $*"; fail=1; }
}
run docker container prune -f --filter "until=${UNTIL}"
run docker image prune -f --filter "until=${UNTIL}"
run docker network prune -f --filter "until=${UNTIL}"
run docker builder prune -f --filter "until=${UNTIL}"
[ "$PRUNE_VOLUMES" != "1" ] || run docker volume prune -f

echo
echo "==== 清理后磁盘占用 ===="
docker system df
[ "$fail" -eq 0 ] || exit 1
echo "[完成] 清理完成"
