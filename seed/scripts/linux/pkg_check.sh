#!/usr/bin/env bash
# 部署前依赖包检查：检查软件包是否已安装并输出版本（dpkg 或 rpm 系统），缺失时给出安装命令，不做任何安装。
# 只读，不修改系统。
# 用法：PACKAGES=curl,openssl,tar bash pkg_check.sh
# 退出码：0 全部已安装，1 有缺失，2 参数无效，3 不支持的包管理器
set -euo pipefail

PACKAGES="${PACKAGES:-curl,openssl,tar}"

if command -v dpkg-query >/dev/null 2>&1; then
  pm=dpkg
  install_hint="apt-get install -y"
elif command -v rpm >/dev/null 2>&1; then
  pm=rpm
  install_hint="yum install -y"
  command -v dnf >/dev/null 2>&1 && install_hint="dnf install -y"
else
  echo "[跳过] 未找到 dpkg 或 rpm，无法检查软件包"
  exit 3
fi

IFS=',' read -ra list <<<"$PACKAGES"
missing=()
printf '%-32s %-10s %s\n' "软件包" "状态" "版本"
for p in "${list[@]}"; do
  p=$(echo "$p" | tr -d '[:space:]')
  [ -n "$p" ] || continue
  if ! [[ "$p" =~ ^[A-Za-z0-9][A-Za-z0-9.+_:-]*$ ]]; then
    echo "[错误] 软件包名不合法：${p}" >&2
    exit 2
  fi
  ver=""
  if [ "$pm" = dpkg ]; then
    st=$(dpkg-query -W -f='${db:Status-Abbrev}\t${Version}' "$p" 2>/dev/null || true)
    if [[ "$st" == ii* ]]; then ver=${st#*$'\t'}; fi
  else
    ver=$(rpm -q --qf '%{VERSION}-%{RELEASE}' "$p" 2>/dev/null || true)
    [[ "$ver" == *"not installed"* ]] && ver=""
  fi
  if [ -n "$ver" ]; then
    printf '%-32s %-10s %s\n' "$p" "已安装" "$ver"
  else
    printf '%-32s %-10s %s\n' "$p" "缺失" "-"
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[缺失] ${#missing[@]} 个软件包未安装，可执行：${install_hint} ${missing[*]}"
  exit 1
fi
echo "[正常] 所列软件包均已安装"
