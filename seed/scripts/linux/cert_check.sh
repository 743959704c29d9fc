#!/usr/bin/env bash
# 证书有效期检查：连接一组 host:port 读取 TLS 证书，输出主题、签发者、到期时间与剩余天数，临近到期时告警。
# 只读，不修改系统。
# 用法：CERT_TARGETS=www.example.com:443,10.0.0.5:8443 WARN_DAYS=30 bash cert_check.sh
# 退出码：0 正常，1 有证书临近到期、已过期或无法获取，2 参数无效，3 缺少 openssl
set -euo pipefail

CERT_TARGETS="${CERT_TARGETS:-127.0.0.1:443}"
WARN_DAYS="${WARN_DAYS:-30}"
TIMEOUT="${TIMEOUT:-5}"

for v in WARN_DAYS TIMEOUT; do
  if ! [[ "${!v}" =~ ^[0-9]+$ ]]; then
    echo "[错误] ${v} 必须是整数：${!v}" >&2
    exit 2
  fi
done
if ! command -v openssl >/dev/null 2>&1; then
  echo "[跳过] 未安装 openssl，无法检查证书"
  exit 3
fi

IFS=',' read -ra list <<<"$CERT_TARGETS"
bad=0
now=$(date +%s)
for t in "${list[@]}"; do
  t=$(echo "$t" | tr -d '[:space:]')
  [ -n "$t" ] || continue
  if [[ "$t" =~ ^\[([0-9A-Fa-f:.]+)\]:([0-9]+)$ ]] || [[ "$t" =~ ^([A-Za-z0-9._-]+):([0-9]+)$ ]]; then
    host=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[2]}
  else
    echo "[错误] 目标格式应为 host:port：${t}" >&2
    exit 2
  fi
  connect="${host}:${port}"
  [[ "$host" == *:* ]] && connect="[${host}]:${port}"
  sni=()
  # IP 地址不发送 SNI
  if ! [[ "$host" =~ ^[0-9.]+$ || "$host" == *:* ]]; then sni=(-servername "$host"); fi
  echo "==== ${t} ===="
  pem=$(timeout "$TIMEOUT" openssl s_client -connect "$connect" "${sni[@]}" </dev/null 2>/dev/null | openssl x509 2>/dev/null || true)
  if [ -z "$pem" ]; then
    echo "[失败] 无法建立 TLS 连接或读取证书"
    bad=$((bad + 1))
    continue
  fi
  info=$(openssl x509 -noout -subject -issuer -enddate -ext subjectAltName <<<"$pem" 2>/dev/null || openssl x509 -noout -subject -issuer -enddate <<<"$pem")
  while IFS= read -r line; do echo "  ${line}"; done <<<"$info"
  end=$(openssl x509 -noout -enddate <<<"$pem" | cut -d= -f2)
  end_s=$(date -d "$end" +%s 2>/dev/null || echo 0)
  days=$(((end_s - now) / 86400))
  if [ "$end_s" -le "$now" ]; then
    echo "[告警] 证书已过期"
    bad=$((bad + 1))
  elif [ "$days" -lt "$WARN_DAYS" ]; then
    echo "[告警] 剩余 ${days} 天，低于 ${WARN_DAYS} 天"
    bad=$((bad + 1))
  else
    echo "[正常] 剩余 ${days} 天"
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "[结果] ${bad} 个目标需要处理"
  exit 1
fi
echo "[结果] 全部证书有效期正常"
