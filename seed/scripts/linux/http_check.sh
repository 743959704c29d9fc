#!/usr/bin/env bash
# HTTP 接口检查：用 curl 请求 URL（跟随最多 5 次重定向），输出状态码、DNS/连接/TLS/首字节/总耗时，并与期望状态码比对。
# 只读，不修改系统。
# 用法：URL=https://host/health EXPECT_STATUS=200 TIMEOUT=10 bash http_check.sh
# 退出码：0 符合期望，1 请求失败或状态码不符，2 参数无效，3 缺少 curl
set -euo pipefail

URL="${URL:-http://127.0.0.1:50001/api/meta}"
EXPECT_STATUS="${EXPECT_STATUS:-200}"
TIMEOUT="${TIMEOUT:-10}"

if ! [[ "$URL" =~ ^https?://[^[:space:]]+$ ]]; then
  echo "[错误] URL 必须以 http:// 或 https:// 开头且不含空白：${URL}" >&2
  exit 2
fi
if ! [[ "$EXPECT_STATUS" =~ ^[1-5][0-9][0-9]$ ]]; then
  echo "[错误] EXPECT_STATUS 不是有效的 HTTP 状态码：${EXPECT_STATUS}" >&2
  exit 2
fi
if ! [[ "$TIMEOUT" =~ ^[0-9]+$ ]] || [ "$TIMEOUT" -lt 1 ]; then
  echo "[错误] TIMEOUT 必须是正整数秒：${TIMEOUT}" >&2
  exit 2
fi
if ! command -v curl >/dev/null 2>&1; then
  echo "[跳过] 未安装 curl，无法检查"
  exit 3
fi

fmt='%{http_code}|%{time_namelookup}|%{time_connect}|%{time_appconnect}|%{time_starttransfer}|%{time_total}|%{size_download}|%{url_effective}|%{remote_ip}'
err=$(mktemp)
trap 'rm -f "$err"' EXIT
rc=0
res=$(curl -sS -o /dev/null -L --max-redirs 5 --max-time "$TIMEOUT" -w "$fmt" -- "$URL" 2>"$err") || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "[失败] 请求 ${URL} 出错（curl 退出码 ${rc}）：$(cat "$err")"
  exit 1
fi
IFS='|' read -r code dns conn tls ttfb total size final ip <<<"$res"
ms() { awk -v s="$1" 'BEGIN{printf "%.0fms", s*1000}'; }
echo "URL        : ${URL}"
[ "$final" = "$URL" ] || echo "最终地址   : ${final}"
echo "服务器地址 : ${ip:-未知}"
echo "状态码     : ${code}（期望 ${EXPECT_STATUS}）"
echo "DNS 解析   : $(ms "$dns")"
echo "TCP 连接   : $(ms "$conn")"
[ "$tls" = "0.000000" ] || echo "TLS 握手   : $(ms "$tls")"
echo "首字节     : $(ms "$ttfb")"
echo "总耗时     : $(ms "$total")"
echo "响应大小   : ${size} 字节"
if [ "$code" != "$EXPECT_STATUS" ]; then
  echo "[失败] 状态码 ${code} 与期望 ${EXPECT_STATUS} 不符"
  exit 1
fi
echo "[通过] 状态码符合期望"
