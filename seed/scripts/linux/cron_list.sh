#!/usr/bin/env bash
# 定时任务清单：系统 crontab、/etc/cron.d、cron.{hourly,daily,weekly,monthly}、各用户 crontab 与 systemd 定时器。
# 只读，不修改系统。
# 用法：bash cron_list.sh
# 退出码：0 正常
set -euo pipefail

show_file() {
  local f=$1
  [ -f "$f" ] || return 0
  echo "--- ${f}"
  if [ -r "$f" ]; then
    grep -Ev '^[[:space:]]*(#|$)' "$f" || echo "（无有效条目）"
  else
    echo "（无权读取，请以 root 运行）"
  fi
}

echo "==== 系统 crontab ===="
show_file /etc/crontab
if [ -d /etc/cron.d ]; then
  for f in /etc/cron.d/*; do show_file "$f"; done
fi

echo
echo "==== 周期目录 ===="
for d in /etc/cron.hourly /etc/cron.daily /etc/cron.weekly /etc/cron.monthly; do
  [ -d "$d" ] || continue
  items=$(find "$d" -mindepth 1 -maxdepth 1 ! -name '.placeholder' -printf '%f ' 2>/dev/null || true)
  echo "${d}: ${items:-（空）}"
done

echo
echo "==== 用户 crontab ===="
found=0
for d in /var/spool/cron/crontabs /var/spool/cron; do
  [ -d "$d" ] || continue
  if [ ! -r "$d" ] || [ ! -x "$d" ]; then
    echo "${d}：无权读取，请以 root 运行"
    continue
  fi
  for f in "$d"/*; do
    [ -f "$f" ] || continue
    found=1
    echo "--- 用户 $(basename "$f")"
    grep -Ev '^[[:space:]]*(#|$)' "$f" 2>/dev/null || echo "（无有效条目）"
  done
done
[ "$found" -eq 1 ] || echo "没有用户 crontab"
if ! command -v crontab >/dev/null 2>&1 && ! command -v crond >/dev/null 2>&1 && ! command -v cron >/dev/null 2>&1; then
  echo "[提示] 本机未安装 cron 服务，上面的 crontab 条目不会被执行"
fi

echo
echo "==== systemd 定时器 ===="
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl list-timers --all --no-pager 2>/dev/null || true
else
  echo "本机未以 systemd 启动，无定时器信息"
fi
