<#
.SYNOPSIS
  Windows Oracle 数据库初始化：以 sqlplus 连接本机实例，执行同目录的 init_oracle_tablespaces.sql，
  创建数据、索引与临时表空间和应用用户并授权，最后输出表空间清单。
.DESCRIPTION
  口令不出现在任何命令行上：sqlplus 以 /nolog 启动，连接语句经标准输入传入。
  多租户（CDB）实例中，若只有一个可读写的 PDB，则自动切换到该 PDB；否则停止并列出 PDB。
  重复执行是安全的：已存在的表空间与用户会被跳过（已存在用户的口令不会被修改）。
#>
[CmdletBinding()]
param(
    [string]$OracleSid = 'ORCL',
    [string]$SysPassword = '',
    [string]$AppUser = 'APP',
    [string]$AppPassword = '',
    [string]$DataDir = 'D:\oradata'
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

function Fail([string]$Message) {
    Write-Output "[失败] $Message"
    exit 1
}

# ---- 参数校验 ----
if (-not $SysPassword) { Fail '未提供 -SysPassword：SYS 口令为必填项，拒绝执行。' }
if (-not $AppPassword) { Fail '未提供 -AppPassword：应用用户口令为必填项，拒绝执行。' }
foreach ($pw in @($SysPassword, $AppPassword)) {
    if ($pw -match "[`"'&\s]") { Fail '口令不能包含引号、空白字符或 & 字符（sqlplus 无法原样传递）。' }
}
if ($OracleSid -notmatch '^[A-Za-z][A-Za-z0-9_]{0,29}$') { Fail "实例名不合法：$OracleSid" }
if ($AppUser -notmatch '^[A-Za-z][A-Za-z0-9_]{0,24}$') { Fail "应用用户名不合法：$AppUser（字母开头，仅字母数字下划线，最多 25 个字符）" }
if ($AppUser -match '^(SYS|SYSTEM|DBSNMP|OUTLN|XDB|AUDSYS)$') { Fail "不能使用系统账号 $AppUser 作为应用用户。" }
if (-not [System.IO.Path]::IsPathRooted($DataDir) -or $DataDir -match "['`"&]") { Fail "数据文件目录必须是不含引号和 & 的绝对路径：$DataDir" }
$AppUser = $AppUser.ToUpperInvariant()

$sqlplus = Get-Command sqlplus.exe -ErrorAction SilentlyContinue
if (-not $sqlplus) { Fail '未找到 sqlplus.exe：请确认已安装 Oracle 数据库或客户端，并把 %ORACLE_HOME%\bin 加入 PATH。' }
$sqlFile = Join-Path $PSScriptRoot 'init_oracle_tablespaces.sql'
if (-not (Test-Path -LiteralPath $sqlFile)) { Fail "缺少配套 SQL 文件 $sqlFile（应与本脚本位于同一目录）。" }

$svc = Get-Service -Name "OracleService$OracleSid" -ErrorAction SilentlyContinue
if ($svc -and $svc.Status -ne 'Running') { Fail "实例服务 OracleService$OracleSid 未运行（当前 $($svc.Status)），请先启动。" }

Write-Output "== 初始化 Oracle 实例 $OracleSid：应用用户 $AppUser，数据文件目录 $DataDir"
Write-Output "sqlplus：$($sqlplus.Path)"

if (-not (Test-Path -LiteralPath $DataDir)) {
    New-Item -ItemType Directory -Path $DataDir | Out-Null
    Write-Output "已创建目录 $DataDir"
}

# sqlplus rejects a byte-order mark in front of the first command; hand it a copy without one.
$bytes = [System.IO.File]::ReadAllBytes($sqlFile)
$runFile = $sqlFile
if ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) {
    $runFile = Join-Path ([System.IO.Path]::GetTempPath()) "tess_init_oracle_$PID.sql"
    [System.IO.File]::WriteAllBytes($runFile, [byte[]]$bytes[3..($bytes.Length - 1)])
}

$env:ORACLE_SID = $OracleSid
$env:NLS_LANG = 'AMERICAN_AMERICA.AL32UTF8'
$OutputEncoding = New-Object System.Text.UTF8Encoding $false
$commands = @(
    'WHENEVER SQLERROR EXIT SQL.SQLCODE',
    "CONNECT sys/`"$SysPassword`" AS SYSDBA",
    "@`"$runFile`" `"$($DataDir.TrimEnd('\'))`" $AppUser `"$AppPassword`"",
    'EXIT'
) -join "`r`n"

# A failed CONNECT is not a SQL error, so success also needs the marker that the SQL file
# prints as its very last step.
$completed = $false
$errors = 0
try {
    $commands | & $sqlplus.Path -S -L /nolog | ForEach-Object {
        if ($_ -match '^TESS_INIT_OK$') {
            $completed = $true
        } else {
            if ($_ -match '^(ORA|SP2)-\d+') { $errors++ }
            Write-Output $_
        }
    }
    $code = $LASTEXITCODE
} finally {
    if ($runFile -ne $sqlFile) { Remove-Item -LiteralPath $runFile -Force -ErrorAction SilentlyContinue }
}

if ($code -ne 0) { Fail "sqlplus 以退出码 $code 结束（ORA 错误号取模 256），请根据上方输出排查。" }
if (-not $completed) { Fail "SQL 脚本未执行完成（发现 $errors 条 ORA/SP2 错误），常见原因：SYS 口令错误、实例未启动或 ORACLE_SID 不正确。" }
Write-Output "[完成] 实例 $OracleSid 初始化完成，应用用户 $AppUser 可用表空间 ${AppUser}_DATA / ${AppUser}_IDX / ${AppUser}_TEMP"
exit 0
