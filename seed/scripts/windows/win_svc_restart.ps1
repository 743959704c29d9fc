<#
.SYNOPSIS
  Windows 服务重启（变更）：重启指定服务（连同依赖它的服务），等待其进入运行状态并输出前后状态。
#>
[CmdletBinding()]
param(
    [string]$Name = '',
    [ValidateRange(5, 3600)][int]$TimeoutSec = 60
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

function Fail([string]$Message) {
    Write-Output "[失败] $Message"
    exit 1
}

if (-not $Name) { Fail '未提供 -Name：请指定要重启的服务名。' }
if ($Name -match '[*?\[]') { Fail '重启操作不接受通配符，请填写准确的服务名。' }
$svc = Get-Service -Name $Name -ErrorAction SilentlyContinue
if (-not $svc) { Fail "服务不存在：$Name" }
if ($svc.StartType -eq 'Disabled') { Fail "服务 $Name 已禁用，不能重启。" }

$dependents = @($svc.DependentServices | Where-Object { $_.Status -eq 'Running' })
Write-Output ("重启前：{0}（{1}）状态 {2}，启动类型 {3}" -f $svc.Name, $svc.DisplayName, $svc.Status, $svc.StartType)
if ($dependents.Count -gt 0) {
    Write-Output ("将一并重启依赖它且正在运行的服务：{0}" -f (($dependents | ForEach-Object { $_.Name }) -join '、'))
}

$watch = [System.Diagnostics.Stopwatch]::StartNew()
try {
    if ($svc.Status -eq 'Stopped') {
        Start-Service -Name $Name
    } else {
        Restart-Service -Name $Name -Force
    }
    $svc.WaitForStatus('Running', [TimeSpan]::FromSeconds($TimeoutSec))
} catch [System.ServiceProcess.TimeoutException] {
    $svc.Refresh()
    Fail "服务 $Name 在 $TimeoutSec 秒内未进入运行状态（当前 $($svc.Status)），请查看系统事件日志。"
} catch {
    Fail "重启服务 $Name 失败：$($_.Exception.Message)"
}
foreach ($d in $dependents) {
    $d.Refresh()
    if ($d.Status -ne 'Running') {
        Start-Service -Name $d.Name
        Write-Output "已启动依赖服务 $($d.Name)"
    }
}
$svc.Refresh()
$cim = Get-CimInstance Win32_Service -Filter ("Name='{0}'" -f $svc.Name.Replace("'", "''"))
Write-Output ("重启后：{0} 状态 {1}，进程号 {2}，耗时 {3:N1} 秒" -f $svc.Name, $svc.Status, $cim.ProcessId, $watch.Elapsed.TotalSeconds)
Write-Output '[完成] 服务已重启'
exit 0
