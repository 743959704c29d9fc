#!/usr/bin/env bash
# 临时文件清理：删除指定目录中超过 N 天未修改的普通文件与空目录（不跨文件系统，不动套接字等特殊文件）。
# 先列出待删除清单与总大小，再删除。DRY_RUN=1 时只列出。
# 用法：CLEAN_DIRS=/tmp,/var/tmp DAYS=7 bash clean_tmp.sh
# 退出码：0 正常，1 执行失败，2 缺少参数，3 环境不具备（缺少命令/服务或权限不足）
set -euo pipefail

CLEAN_DIRS="${CLEAN_DIRS:-/tmp,/var/tmp}"
DAYS="${DAYS:-7}"
DRY_RUN="${DRY_RUN:-0}"

if ! [[ "$DAYS" =~ ^[0-9]+$ ]] || [ "$DAYS" -lt 1 ]; then
  echo "[错误] DAYS 必须是不小于 1 的整数：${DAYS}" >&2
  exit 2
fi
case "$DRY_RUN" in 0|1) ;; *) echo "[错误] DRY_RUN 只能是 0 或 1" >&2; exit 2 ;; esac

# 防止误填系统目录：顶层目录本身，以及系统文件、软件包与数据库所在的整棵目录树都不清理
protected='^/($|bin|boot|dev|etc|lib|lib32|lib64|libx32|proc|root|run|sbin|sys|usr|var|home|opt|srv|data|mnt|media)/?$'
protected_tree='^/(bin|boot|dev|etc|lib|lib32|lib64|libx32|proc|sbin|sys|usr|var/lib|var/spool|var/cache/apt)(/|$)'
dirs=()
IFS=',' read -ra raw <<<"$CLEAN_DIRS"
for d in "${raw[@]}"; do
  d=$(echo "$d" | sed 's/^[[:space:]]*//;s/[[:space:]]*$//')
  [ -n "$d" ] || continue
  if [[ "$d" != /* ]]; then echo "[错误] 必须使用绝对路径：${d}" >&2; exit 2; fi
  if [ ! -d "$d" ]; then echo "[跳过] 目录不存在：${d}"; continue; fi
  real=$(readlink -f -- "$d")
  if [[ "$real" =~ $protected ]] || [[ "$real" =~ $protected_tree ]]; then
    echo "[错误] 拒绝清理系统目录：${d}（${real}）" >&2
    exit 2
  fi
  dirs+=("$real")
done
if [ "${#dirs[@]}" -eq 0 ]; then
  echo "[结果] 没有可清理的目录"
  exit 0
fi

list=$(mktemp)
trap 'rm -f "$list"' EXIT
for d in "${dirs[@]}"; do
  # 跳过 systemd 私有临时目录与 X11/ICE 套接字目录
  find "$d" -xdev -mindepth 1 \( -path "$d/systemd-private-*" -o -path "$d/.X11-unix" -o -path "$d/.ICE-unix" \) -prune \
    -o -type f -mtime +"$DAYS" -printf '%s\t%TY-%Tm-%Td\t%p\n' 2>/dev/null >>"$list" || true
done
count=$(wc -l <"$list")
size=$(awk -F '\t' '{t+=$1} END{printf "%.1f", t/1024/1024}' "$list")
echo "==== 将删除 ${DAYS} 天前修改的文件：${count} 个，合计 ${size} MiB ===="
echo "目录：${dirs[*]}"
awk -F '\t' 'NR<=200{printf "%10d  %s  %s\n", $1, $2, $3}' "$list"
[ "$count" -le 200 ] || echo "……其余 $((count - 200)) 个文件未逐一列出"

if [ "$DRY_RUN" = "1" ]; then
  echo "[预演] DRY_RUN=1，未删除任何文件"
  exit 0
fi
if [ "$count" -eq 0 ]; then
  echo "[结果] 没有需要清理的文件"
  exit 0
fi

deleted=0
failed=0
while IFS=$'\t' read -r _ _ path; do
  if rm -f -- "$path" 2>/dev/null; then deleted=$((deleted + 1)); else failed=$((failed + 1)); fi
done <"$list"
for d in "${dirs[@]}"; do
  find "$d" -xdev -mindepth 1 \( -path "$d/systemd-private-*" -o -path "$d/.X11-unix" -o -path "$d/.ICE-unix" \) -prune \
    -o -type d -empty -mtime +"$DAYS" -print -delete 2>/dev/null | sed 's/^/[删除空目录] /' || true
done
echo "[完成] 已删除 ${deleted} 个文件，释放约 ${size} MiB；失败 ${failed} 个"
[ "$failed" -eq 0 ] || { echo "[提示] 删除失败的文件多为权限不足，请以 root 运行"; exit 1; }
