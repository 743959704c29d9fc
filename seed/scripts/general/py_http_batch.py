#!/usr/bin/env python3
"""HTTP 批量检查：依次请求多个 URL，输出状态码、耗时、响应大小与失败原因。

用法：python py_http_batch.py -Urls http://127.0.0.1:50001/api/meta,https://host/health -Timeout 10 -Expect 200
参数也可由同名环境变量 Urls、Timeout、Expect 提供（Linux 目标的参数表以环境变量传入）。
跟随重定向并校验 HTTPS 证书；任一地址请求失败或状态码不符时以退出码 1 结束。只用 Python 标准库。
"""
import argparse
import os
import sys
import time
import urllib.error
import urllib.request

# Only this much of each body is read; the size column says "≥" when the body was longer.
READ_LIMIT = 1024 * 1024


def check(url: str, timeout: float, expect: int):
    """Returns (ok, status, milliseconds, size text, note)."""
    request = urllib.request.Request(url, headers={"User-Agent": "tessaline-http-batch/1.0"})
    started = time.monotonic()
    status, body, note = 0, b"", ""
    try:
        with urllib.request.urlopen(request, timeout=timeout) as resp:
            status = resp.status
            body = resp.read(READ_LIMIT + 1)
    except urllib.error.HTTPError as exc:
        status = exc.code
        try:
            body = exc.read(READ_LIMIT + 1)
        except OSError:
            body = b""
        note = exc.reason if isinstance(exc.reason, str) else ""
    except urllib.error.URLError as exc:
        note = f"连接失败：{exc.reason}"
    except (TimeoutError, OSError) as exc:
        note = f"请求失败：{exc}"
    elapsed = (time.monotonic() - started) * 1000
    size = f"≥{READ_LIMIT}" if len(body) > READ_LIMIT else str(len(body))
    ok = status == expect
    if status and not ok:
        note = f"期望 {expect}，实际 {status}" + (f"（{note}）" if note else "")
    return ok, status, elapsed, size, note


def main() -> int:
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(encoding="utf-8")
    parser = argparse.ArgumentParser(description="HTTP 批量检查")
    parser.add_argument("-Urls", "--urls", dest="urls", default=os.environ.get("Urls") or "http://127.0.0.1:50001/api/meta",
                        help="要检查的 URL，逗号分隔")
    parser.add_argument("-Timeout", "--timeout", dest="timeout", type=float, default=os.environ.get("Timeout") or "10",
                        help="单个请求超时秒数，默认 10")
    parser.add_argument("-Expect", "--expect", dest="expect", type=int, default=os.environ.get("Expect") or "200",
                        help="期望的 HTTP 状态码，默认 200")
    ns = parser.parse_args()

    urls = [u.strip() for u in ns.urls.replace(";", ",").split(",") if u.strip()]
    if not urls:
        print("[失败] 没有要检查的 URL（-Urls）")
        return 1
    if ns.timeout <= 0:
        print("[失败] Timeout 必须大于 0")
        return 1

    failed = 0
    print(f"共 {len(urls)} 个地址，期望状态码 {ns.expect}，超时 {ns.timeout:g} 秒")
    for url in urls:
        if not url.lower().startswith(("http://", "https://")):
            failed += 1
            print(f"[失败] {url}  不是 http/https 地址")
            continue
        ok, status, ms, size, note = check(url, ns.timeout, ns.expect)
        if not ok:
            failed += 1
        tag = "[通过]" if ok else "[失败]"
        shown = status if status else "-"
        line = f"{tag} {url}  状态={shown}  耗时={ms:.0f}ms  字节={size}"
        print(line + (f"  {note}" if note else ""))
    print(f"[汇总] 共 {len(urls)} 个地址，失败 {failed}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
