#!/usr/bin/env bash
# 防火墙规则检查：依次检查 firewalld、ufw、nftables、iptables 的状态与规则，并列出对外监听的端口供比对。
# 只读，不修改系统。查看规则需要 root。
# 用法：bash sec_firewall.sh
# 退出码：0 正常
set -euo pipefail

have() { command -v "$1" >/dev/null 2>&1; }
found=0
if [ "$(id -u)" -ne 0 ]; then
  echo "[提示] 非 root 运行，多数防火墙规则无权读取"
fi

if have firewall-cmd; then
  found=1
  echo "==== firewalld ===="
  state=$(firewall-cmd --state 2>&1 || true)
  echo "状态：${state}"
  if [ "$state" = "running" ]; then
    firewall-cmd --get-active-zones 2>/dev/null || true
    firewall-cmd --list-all 2>/dev/null || true
  fi
fi
if have ufw; then
  found=1
  echo "==== ufw ===="
  ufw status verbose 2>&1 || true
fi
if have nft; then
  found=1
  echo "==== nftables ===="
  rules=$(nft list ruleset 2>&1 || true)
  echo "${rules:-（规则集为空）}"
fi
if have iptables; then
  found=1
  echo "==== iptables（IPv4）===="
  iptables -S 2>&1 || true
  if have ip6tables; then
    echo "==== ip6tables（IPv6）===="
    ip6tables -S 2>&1 || true
  fi
fi
if [ "$found" -eq 0 ]; then
  echo "[提示] 未检测到 firewalld、ufw、nftables 或 iptables，主机可能未启用本机防火墙（请确认上层安全组/网络防火墙）"
fi

echo
echo "==== 对外监听的端口（不含仅本机回环）===="
if have ss; then
  ss -H -tulpn 2>/dev/null | awk '{l=$5; if (l ~ /^(127\.|\[::1\]|::1)/) next; p=(NF>=7)?$7:""; printf "%-5s %-32s %s\n", $1, l, p}' || true
else
  echo "未安装 ss，跳过"
fi
