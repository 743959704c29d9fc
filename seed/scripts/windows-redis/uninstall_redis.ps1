<#
.SYNOPSIS
  Windows Redis 卸载（高危）：停止并删除 Redis 与 Sentinel 服务、青梭创建的防火墙规则、生成的配置；
  默认同时删除数据与日志目录（-KeepData 保留）。程序文件（redis-server.exe 等）保留。
.DESCRIPTION
  执行前先列出将要停止和删除的全部内容。需要管理员权限。
#>
[CmdletBinding()]
param(
    [string]$RedisHome = 'C:\Redis',
    [string]$ServiceName = 'Redis',
    [switch]$KeepData
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$SentinelService = 'RedisSentinel'

function Fail([string]$Message) {
    Write-Output "[失败] $Message"
    exit 1
}

$identity = [Security.Principal.WindowsIdentity]::GetCurrent()
if (-not (New-Object Security.Principal.WindowsPrincipal $identity).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Fail '卸载服务与防火墙规则需要管理员权限，请以管理员身份执行。'
}
if ($ServiceName -notmatch '^[A-Za-z0-9_.\-]+$') { Fail "服务名不合法：$ServiceName" }
if (-not (Test-Path -LiteralPath $RedisHome -PathType Container)) { Fail "Redis 目录不存在：$RedisHome" }
$root = (Resolve-Path -LiteralPath $RedisHome).ProviderPath.TrimEnd('\')
if ($root.Length -le 3) { Fail "拒绝把磁盘根目录 $root 当作 Redis 目录。" }
$exe = Join-Path $root 'redis-server.exe'

# ---- 收集将要处理的内容 ----
$services = @(@($ServiceName, $SentinelService) | Select-Object -Unique |
    ForEach-Object { Get-Service -Name $_ -ErrorAction SilentlyContinue } | Where-Object { $_ })
$processes = @(Get-Process -Name 'redis-server' -ErrorAction SilentlyContinue |
    Where-Object { $_.Path -and $_.Path.StartsWith($root + '\', [StringComparison]::OrdinalIgnoreCase) })
$rules = @(Get-NetFirewallRule -Group 'Tessaline Redis' -ErrorAction SilentlyContinue)
$files = @(Get-ChildItem -LiteralPath $root -File -ErrorAction SilentlyContinue |
    Where-Object { $_.Name -match '^(redis\.windows\.conf|sentinel\.conf)(\.bak-\d+)?$' })
$dirs = @()
if (-not $KeepData) {
    $dirs = @(@('data', 'logs') | ForEach-Object { Join-Path $root $_ } | Where-Object { Test-Path -LiteralPath $_ })
}

Write-Output '== 将执行以下操作'
foreach ($s in $services) { Write-Output "  停止并删除服务：$($s.Name)（当前 $($s.Status)）" }
foreach ($p in $processes) { Write-Output "  结束进程：redis-server PID $($p.Id)" }
foreach ($r in $rules) { Write-Output "  删除防火墙规则：$($r.DisplayName)" }
foreach ($f in $files) { Write-Output "  删除配置文件：$($f.FullName)" }
foreach ($d in $dirs) {
    $size = (Get-ChildItem -LiteralPath $d -Recurse -File -ErrorAction SilentlyContinue | Measure-Object -Property Length -Sum).Sum
    if (-not $size) { $size = 0 }
    Write-Output ("  删除目录（含数据/日志）：{0}（{1:N1} MB）" -f $d, ($size / 1MB))
}
if ($KeepData) { Write-Output "  保留数据与日志：$(Join-Path $root 'data')、$(Join-Path $root 'logs')" }
Write-Output "  保留程序文件：$root 下的 exe/dll"
if (($services.Count + $processes.Count + $rules.Count + $files.Count + $dirs.Count) -eq 0) {
    Write-Output '[完成] 没有发现需要卸载的内容'
    exit 0
}

# ---- 执行 ----
foreach ($s in $services) {
    if ($s.Status -ne 'Stopped') { Stop-Service -Name $s.Name -Force }
    if (Test-Path -LiteralPath $exe) { & $exe --service-uninstall --service-name $s.Name | Out-Null }
    if (Get-Service -Name $s.Name -ErrorAction SilentlyContinue) { & sc.exe delete $s.Name | Out-Null }
    if (Get-Service -Name $s.Name -ErrorAction SilentlyContinue) { Fail "服务 $($s.Name) 删除失败，请关闭“服务”管理窗口后重试。" }
    Write-Output "已删除服务 $($s.Name)"
}
foreach ($p in $processes) {
    Stop-Process -Id $p.Id -Force -ErrorAction SilentlyContinue
    Write-Output "已结束进程 $($p.Id)"
}
foreach ($r in $rules) {
    Remove-NetFirewallRule -Name $r.Name
    Write-Output "已删除防火墙规则 $($r.DisplayName)"
}
Start-Sleep -Seconds 1
foreach ($f in $files) {
    Remove-Item -LiteralPath $f.FullName -Force
    Write-Output "已删除 $($f.FullName)"
}
foreach ($d in $dirs) {
    Remove-Item -LiteralPath $d -Recurse -Force
    Write-Output "已删除目录 $d"
}
Write-Output '[完成] Redis 已卸载'
exit 0
