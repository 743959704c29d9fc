#!/usr/bin/env bash
# Docker 容器状态：版本、容器列表（含已退出）、资源占用、不健康/重启中/异常退出的容器与磁盘占用。
# 只读，不修改系统。
# 用法：bash docker_ps.sh
# 退出码：0 正常，1 有不健康或异常退出的容器，3 未安装 docker 或 docker 服务未运行
set -euo pipefail

if ! command -v docker >/dev/null 2>&1; then
  echo "[跳过] 未安装 docker"
  exit 3
fi
if ! timeout 15 docker info >/dev/null 2>&1; then
  echo "[跳过] docker 服务未运行或当前用户无权访问（需要 root 或 docker 组）"
  exit 3
fi

echo "==== Docker 版本 ===="
docker version --format '客户端 {{.Client.Version}} / 服务端 {{.Server.Version}}' 2>/dev/null || true
docker info --format '存储驱动 {{.Driver}}，数据目录 {{.DockerRootDir}}，容器 {{.Containers}}（运行 {{.ContainersRunning}}，停止 {{.ContainersStopped}}），镜像 {{.Images}}' 2>/dev/null || true

echo
echo "==== 容器列表 ===="
docker ps -a --format 'table {{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}'

echo
echo "==== 资源占用（运行中）===="
if [ -n "$(docker ps -q)" ]; then
  timeout 30 docker stats --no-stream --format 'table {{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.MemPerc}}\t{{.NetIO}}\t{{.BlockIO}}' || echo "获取资源占用超时"
else
  echo "没有运行中的容器"
fi

echo
echo "==== 异常容器 ===="
bad=0
unhealthy=$(docker ps -a --filter health=unhealthy --format '{{.Names}}（{{.Status}}）')
restarting=$(docker ps -a --filter status=restarting --format '{{.Names}}（{{.Status}}）')
exited=$(docker ps -a --filter status=exited --format '{{.Names}}（{{.Status}}）' | grep -v 'Exited (0)' || true)
if [ -n "$unhealthy" ]; then echo "不健康：${unhealthy//$'\n'/，}"; bad=1; fi
if [ -n "$restarting" ]; then echo "反复重启中：${restarting//$'\n'/，}"; bad=1; fi
if [ -n "$exited" ]; then echo "非零退出：${exited//$'\n'/，}"; bad=1; fi
[ "$bad" -eq 1 ] || echo "无"

echo
echo "==== 磁盘占用 ===="
docker system df 2>/dev/null || true

if [ "$bad" -eq 1 ]; then
  echo "[告警] 存在异常容器，可用 docker_logs.sh 查看日志"
  exit 1
fi
echo "[正常] 容器状态正常"
