<#
.SYNOPSIS
  Windows 磁盘使用率（只读）：列出本地磁盘的容量、可用空间与使用率，超过阈值时告警并以退出码 1 结束。
#>
[CmdletBinding()]
param(
    [ValidateRange(1, 100)][int]$WarnPercent = 85
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$disks = @(Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3')
if ($disks.Count -eq 0) {
    Write-Output '[失败] 未找到本地磁盘'
    exit 1
}
$warn = @()
$rows = foreach ($d in $disks) {
    $pct = 0.0
    if ($d.Size) { $pct = 100.0 * (1 - $d.FreeSpace / $d.Size) }
    $state = '正常'
    if ($pct -ge $WarnPercent) { $state = '告警'; $warn += $d.DeviceID }
    [pscustomobject]@{
        '盘符'      = $d.DeviceID
        '卷标'      = $d.VolumeName
        '容量(GB)'  = [math]::Round($d.Size / 1GB, 1)
        '已用(GB)'  = [math]::Round(($d.Size - $d.FreeSpace) / 1GB, 1)
        '可用(GB)'  = [math]::Round($d.FreeSpace / 1GB, 1)
        '使用率(%)' = [math]::Round($pct, 1)
        '状态'      = $state
    }
}
$rows | Format-Table -AutoSize | Out-String -Width 200 | Write-Output
if ($warn.Count -gt 0) {
    Write-Output ("[告警] {0} 使用率达到或超过 {1}%" -f ($warn -join '、'), $WarnPercent)
    exit 1
}
Write-Output ("[正常] 所有磁盘使用率低于 {0}%" -f $WarnPercent)
exit 0
