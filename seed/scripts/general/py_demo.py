#!/usr/bin/env python3
"""Python 示例：输出解释器版本、平台信息、命令行参数与 SERVICE_* 环境变量，用于确认目标机的 Python 环境。

用法：python py_demo.py a b c
只用标准库；退出码恒为 0。
"""
import argparse
import os
import platform
import sys


def main() -> int:
    if hasattr(sys.stdout, "reconfigure"):
        # Windows pipes default to the ANSI code page; the run log expects UTF-8.
        sys.stdout.reconfigure(encoding="utf-8")
    parser = argparse.ArgumentParser(description="Python 示例：打印解释器、平台、参数与 SERVICE_* 环境变量")
    parser.add_argument("args", nargs="*", help="任意参数，原样打印")
    ns = parser.parse_args()

    print("python", platform.python_version(), f"({sys.executable})")
    print("platform:", platform.platform())
    print("machine:", platform.machine(), "node:", platform.node())
    print("cwd:", os.getcwd())
    print("args:", ns.args)
    print("SAMPLE_VAR =", os.environ.get("SAMPLE_VAR", ""))
    services = sorted((k, v) for k, v in os.environ.items() if k.upper().startswith("SERVICE_"))
    if services:
        print("SERVICE_* 环境变量：")
        for key, value in services:
            print(f"  {key}={value}")
    else:
        print("未注入 SERVICE_* 环境变量（执行时选择目标服务即可注入）")
    return 0


if __name__ == "__main__":
    sys.exit(main())
