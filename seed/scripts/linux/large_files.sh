#!/usr/bin/env bash
# 大文件查找：在指定目录（不跨文件系统）查找超过指定大小的文件，按大小倒序输出。
# 只读，不修改系统。
# 用法：SEARCH_DIR=/var MIN_SIZE=200M TOP_N=20 bash large_files.sh
# 退出码：0 正常，2 参数无效
set -euo pipefail

SEARCH_DIR="${SEARCH_DIR:-/var}"
MIN_SIZE="${MIN_SIZE:-100M}"
TOP_N="${TOP_N:-20}"

if [ ! -d "$SEARCH_DIR" ]; then
  echo "[错误] 目录不存在：${SEARCH_DIR}" >&2
  exit 2
fi
if ! [[ "$MIN_SIZE" =~ ^[0-9]+[kMG]?$ ]]; then
  echo "[错误] MIN_SIZE 格式无效：${MIN_SIZE}（示例：500k、100M、1G）" >&2
  exit 2
fi
if ! [[ "$TOP_N" =~ ^[0-9]+$ ]] || [ "$TOP_N" -lt 1 ]; then
  echo "[错误] TOP_N 必须是正整数：${TOP_N}" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "[提示] 非 root 运行，无权读取的目录会被跳过"
fi

echo "在 ${SEARCH_DIR} 中查找大于 ${MIN_SIZE} 的文件（不跨文件系统），最多列出 ${TOP_N} 个："
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
# find 遇到无权读取的目录会返回非零，这里只关心找到的结果
find "$SEARCH_DIR" -xdev -type f -size +"$MIN_SIZE" -printf '%s\t%TY-%Tm-%Td %TH:%TM\t%u\t%p\n' 2>/dev/null >"$tmp" || true
count=$(wc -l <"$tmp")
if [ "$count" -eq 0 ]; then
  echo "[结果] 没有大于 ${MIN_SIZE} 的文件"
  exit 0
fi
printf '%10s  %-16s  %-10s  %s\n' "大小" "修改时间" "属主" "路径"
sort -t $'\t' -k1,1nr "$tmp" | awk -F '\t' -v n="$TOP_N" 'NR<=n{
  s=$1; split("B K M G T",u," "); i=1; while (s>=1024 && i<5){s/=1024; i++}
  printf "%9.1f%s  %-16s  %-10s  %s\n", s, u[i], $2, $3, $4}'
total=$(awk -F '\t' '{t+=$1} END{printf "%.1f", t/1024/1024/1024}' "$tmp")
echo "[结果] 共 ${count} 个文件，合计 ${total} GiB"
echo "[提示] 已删除但仍被进程占用的文件不会出现在这里，可用：lsof +L1"
