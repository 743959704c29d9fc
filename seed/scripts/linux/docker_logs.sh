#!/usr/bin/env bash
# 容器日志查看：输出指定容器最近的日志；未指定容器时输出所有运行中容器的末尾日志。
# 只读，不修改系统。
# 用法：CONTAINER=mysql8 LINES=200 bash docker_logs.sh
# 退出码：0 正常，2 参数无效，3 未安装 docker、服务未运行或容器不存在
set -euo pipefail

CONTAINER="${CONTAINER:-}"
LINES="${LINES:-100}"

if ! [[ "$LINES" =~ ^[0-9]+$ ]] || [ "$LINES" -lt 1 ]; then
  echo "[错误] LINES 必须是正整数：${LINES}" >&2
  exit 2
fi
if [ -n "$CONTAINER" ] && ! [[ "$CONTAINER" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ ]]; then
  echo "[错误] 容器名不合法：${CONTAINER}" >&2
  exit 2
fi
if ! command -v docker >/dev/null 2>&1; then
  echo "[跳过] 未安装 docker"
  exit 3
fi
if ! timeout 15 docker info >/dev/null 2>&1; then
  echo "[跳过] docker 服务未运行或当前用户无权访问（需要 root 或 docker 组）"
  exit 3
fi

show() {
  local c=$1 n=$2
  local st
  st=$(docker inspect -f '{{.State.Status}}，重启 {{.RestartCount}} 次，启动于 {{.State.StartedAt}}' "$c" 2>/dev/null || true)
  echo "==== ${c}：${st} ===="
  docker logs --timestamps --tail "$n" "$c" 2>&1 || true
}

if [ -n "$CONTAINER" ]; then
  if ! docker inspect "$CONTAINER" >/dev/null 2>&1; then
    echo "[跳过] 容器不存在：${CONTAINER}"
    exit 3
  fi
  show "$CONTAINER" "$LINES"
  exit 0
fi

mapfile -t names < <(docker ps --format '{{.Names}}')
if [ "${#names[@]}" -eq 0 ]; then
  echo "[结果] 没有运行中的容器"
  exit 0
fi
per=$LINES
[ "${#names[@]}" -le 1 ] || per=$(((LINES + ${#names[@]} - 1) / ${#names[@]}))
[ "$per" -ge 20 ] || per=20
echo "共 ${#names[@]} 个运行中的容器，每个输出末尾 ${per} 行"
for c in "${names[@]}"; do show "$c" "$per"; done
