#!/usr/bin/env bash
# 账号安全审计：可登录账号、UID 为 0 的账号、空口令账号、口令过期策略、sudo 权限、最近登录与登录失败记录。
# 只读，不修改系统。空口令、口令策略与 sudoers 的检查需要 root。
# 用法：bash sec_users.sh
# 退出码：0 未发现高风险项，1 发现高风险项（UID 0 的非 root 账号或空口令）
set -euo pipefail

risk=0
is_root=0
[ "$(id -u)" -eq 0 ] && is_root=1

echo "==== 可登录账号（shell 非 nologin/false）===="
printf '%-20s %-8s %-24s %s\n' "账号" "UID" "主目录" "Shell"
getent passwd | awk -F: '$7 !~ /(nologin|false|sync|shutdown|halt)$/ {printf "%-20s %-8s %-24s %s\n", $1, $3, $6, $7}'

echo
echo "==== UID 为 0 的账号 ===="
uid0=$(getent passwd | awk -F: '$3==0{print $1}')
echo "$uid0"
if [ -n "$(grep -vx root <<<"$uid0" || true)" ]; then
  echo "[高风险] 存在 root 以外 UID 为 0 的账号"
  risk=1
fi

echo
echo "==== 空口令账号 ===="
if [ "$is_root" -eq 1 ] && [ -r /etc/shadow ]; then
  empty=$(awk -F: '$2==""{print $1}' /etc/shadow)
  if [ -n "$empty" ]; then
    echo "$empty"
    echo "[高风险] 以上账号口令为空，可无口令登录"
    risk=1
  else
    echo "无"
  fi
else
  echo "（需要 root 读取 /etc/shadow，已跳过）"
fi

echo
echo "==== 口令策略 ===="
if [ -r /etc/login.defs ]; then
  grep -E '^[[:space:]]*PASS_(MAX_DAYS|MIN_DAYS|MIN_LEN|WARN_AGE)' /etc/login.defs || echo "login.defs 未设置口令期限"
fi
if [ "$is_root" -eq 1 ] && command -v chage >/dev/null 2>&1; then
  while IFS=: read -r name _ uid _ _ _ shell; do
    case "$shell" in *nologin|*false) continue ;; esac
    if [ "$uid" -ge 1000 ] || [ "$uid" -eq 0 ]; then
      exp=$(chage -l "$name" 2>/dev/null | awk -F': ' '/^(Password expires|密码过期时间)/{print $2}' || true)
      echo "${name}: 口令过期时间 ${exp:-未知}"
    fi
  done < <(getent passwd)
fi

echo
echo "==== sudo 权限 ===="
for g in sudo wheel admin; do
  line=$(getent group "$g" || true)
  [ -n "$line" ] && echo "组 ${g} 成员：$(cut -d: -f4 <<<"$line")"
done
if [ "$is_root" -eq 1 ]; then
  for f in /etc/sudoers /etc/sudoers.d/*; do
    [ -f "$f" ] || continue
    grep -HEv '^[[:space:]]*(#|$|Defaults)' "$f" 2>/dev/null || true
  done | sed 's/^/  /'
  nopw=$(grep -hE 'NOPASSWD' /etc/sudoers /etc/sudoers.d/* 2>/dev/null | grep -Ev '^[[:space:]]*#' || true)
  [ -z "$nopw" ] || echo "[提示] 存在免密 sudo 规则：${nopw}"
else
  echo "（读取 sudoers 需要 root，已跳过）"
fi

echo
echo "==== 最近登录 ===="
if command -v last >/dev/null 2>&1; then
  out=$(last -n 10 -w 2>/dev/null | awk 'NF && $1 != "wtmp"' || true)
  echo "${out:-无记录}"
fi
echo
echo "==== 最近登录失败 ===="
if [ "$is_root" -eq 1 ] && command -v lastb >/dev/null 2>&1; then
  out=$(lastb -n 10 -w 2>/dev/null | awk 'NF && $1 != "btmp"' || true)
  echo "${out:-无记录}"
else
  echo "（需要 root 与 lastb，已跳过）"
fi

if [ "$risk" -ne 0 ]; then
  echo "[结论] 发现高风险项，请尽快处理"
  exit 1
fi
echo "[结论] 未发现高风险项"
