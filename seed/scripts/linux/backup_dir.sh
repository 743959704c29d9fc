#!/usr/bin/env bash
# 目录打包备份：把目录打包为带时间戳的 tar.gz，校验压缩包并写入 SHA-256，按保留份数删除最旧的同名备份。
# 用法：SRC_DIR=/etc BACKUP_DIR=/data/backup KEEP=7 bash backup_dir.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

SRC_DIR="${SRC_DIR:-/etc}"
BACKUP_DIR="${BACKUP_DIR:-/data/backup}"
KEEP="${KEEP:-7}"

if [ ! -d "$SRC_DIR" ]; then
  echo "[错误] 源目录不存在：${SRC_DIR}" >&2
  exit 2
fi
if ! [[ "$KEEP" =~ ^[0-9]+$ ]] || [ "$KEEP" -lt 1 ]; then
  echo "[错误] KEEP 必须是不小于 1 的整数：${KEEP}" >&2
  exit 2
fi
if [[ "$BACKUP_DIR" != /* ]]; then
  echo "[错误] BACKUP_DIR 必须是绝对路径：${BACKUP_DIR}" >&2
  exit 2
fi
for c in tar gzip sha256sum; do
  command -v "$c" >/dev/null 2>&1 || { echo "[错误] 缺少命令：${c}" >&2; exit 3; }
done

src=$(readlink -f -- "$SRC_DIR")
dst=$(readlink -m -- "$BACKUP_DIR")
if [ "$src" = "/" ]; then
  echo "[错误] 不支持备份整个根目录" >&2
  exit 2
fi
case "$dst/" in
  "$src"/*) echo "[错误] 备份目录 ${dst} 位于源目录 ${src} 之内，会把备份打进备份" >&2; exit 2 ;;
esac
mkdir -p -- "$dst" || { echo "[错误] 无法创建备份目录：${dst}" >&2; exit 3; }

tag=$(sed 's|^/||; s|/|_|g; s|[^A-Za-z0-9._-]|_|g' <<<"$src")
stamp=$(date +%Y%m%d_%H%M%S)
name="backup_${tag}_${stamp}.tar.gz"
need_kb=$(du -sk -- "$src" 2>/dev/null | awk '{print $1}' || echo 0)
free_kb=$(df -Pk -- "$dst" | awk 'NR==2{print $4}')
echo "源目录    : ${src}（约 $((need_kb / 1024)) MiB，压缩前）"
echo "备份目录  : ${dst}（可用 $((free_kb / 1024)) MiB）"
if [ "$need_kb" -gt "$free_kb" ]; then
  echo "[提示] 可用空间小于源目录大小，压缩后通常更小，继续执行"
fi

tmp="${dst}/.${name}.part"
trap 'rm -f -- "$tmp"' EXIT
echo "[打包] ${name}"
rc=0
tar -czf "$tmp" -C "$(dirname -- "$src")" -- "$(basename -- "$src")" || rc=$?
if [ "$rc" -eq 1 ]; then
  echo "[提示] 打包期间有文件发生变化（tar 退出码 1），备份仍然可用"
elif [ "$rc" -ne 0 ]; then
  echo "[失败] tar 打包失败（退出码 ${rc}），常见原因：无权读取部分文件或空间不足"
  exit 1
fi
if ! gzip -t "$tmp" || ! tar -tzf "$tmp" >/dev/null; then
  echo "[失败] 压缩包校验失败"
  exit 1
fi
mv -- "$tmp" "${dst}/${name}"
(cd "$dst" && sha256sum -- "$name" >"${name}.sha256")
size=$(du -h -- "${dst}/${name}" | awk '{print $1}')
echo "[完成] ${dst}/${name}（${size}），SHA-256：$(cut -d' ' -f1 "${dst}/${name}.sha256")"

mapfile -t old < <(find "$dst" -maxdepth 1 -type f -name "backup_${tag}_????????_??????.tar.gz" -printf '%f\n' | sort -r | awk -v k="$KEEP" 'NR>k')
for f in "${old[@]}"; do
  echo "[轮转] 删除超出保留份数（${KEEP}）的旧备份：${f}"
  rm -f -- "${dst:?}/${f}" "${dst:?}/${f}.sha256"
done
echo "[结果] 当前保留 $(find "$dst" -maxdepth 1 -type f -name "backup_${tag}_*.tar.gz" | wc -l) 份备份"
