<#
.SYNOPSIS
  Windows 补丁清单（只读）：列出已安装的补丁（KB 号、说明、安装时间），并给出距最近一次安装补丁的天数。
#>
[CmdletBinding()]
param()

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# Older than this many days since the last update is reported as a warning (exit code stays 0).
$StaleDays = 60

$fixes = @(Get-HotFix | ForEach-Object {
        $installed = $null
        try { $installed = [datetime]$_.InstalledOn } catch { $installed = $null }
        [pscustomobject]@{
            'KB'   = $_.HotFixID
            '说明'   = $_.Description
            '安装时间' = $installed
            '安装者'  = $_.InstalledBy
        }
    })
$os = Get-CimInstance Win32_OperatingSystem
Write-Output ("{0} {1}，已安装补丁 {2} 个" -f $os.Caption.Trim(), $os.Version, $fixes.Count)
if ($fixes.Count -eq 0) {
    Write-Output '[告警] 未查询到任何补丁记录'
    exit 0
}
$fixes | Sort-Object -Property '安装时间' -Descending |
    Select-Object 'KB', '说明', @{ Name = '安装时间'; Expression = { if ($_.'安装时间') { $_.'安装时间'.ToString('yyyy-MM-dd') } else { '未知' } } }, '安装者' |
    Format-Table -AutoSize | Out-String -Width 200 | Write-Output

$dated = @($fixes | Where-Object { $_.'安装时间' })
if ($dated.Count -gt 0) {
    $last = ($dated | Sort-Object -Property '安装时间' -Descending | Select-Object -First 1).'安装时间'
    $days = [int]((Get-Date) - $last).TotalDays
    Write-Output ("最近一次安装补丁：{0:yyyy-MM-dd}，距今 {1} 天" -f $last, $days)
    if ($days -gt $StaleDays) { Write-Output "[告警] 已超过 $StaleDays 天未安装补丁，请检查 Windows 更新" }
}
exit 0
