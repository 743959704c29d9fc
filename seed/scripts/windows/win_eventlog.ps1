<#
.SYNOPSIS
  Windows 事件日志检索（只读）：检索指定日志最近若干小时内的错误与警告事件，按来源汇总并列出最新事件。
#>
[CmdletBinding()]
param(
    [string]$LogName = 'System',
    [ValidateRange(1, 8760)][int]$Hours = 24
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$Latest = 20
$since = (Get-Date).AddHours(-$Hours)
if (-not (Get-WinEvent -ListLog $LogName -ErrorAction SilentlyContinue)) {
    Write-Output "[失败] 日志不存在或无权读取：$LogName（常用：System、Application、Security）"
    exit 1
}

# Level 1 = critical, 2 = error, 3 = warning.
$events = @()
try {
    $events = @(Get-WinEvent -FilterHashtable @{ LogName = $LogName; Level = 1, 2, 3; StartTime = $since } -ErrorAction Stop)
} catch {
    if ($_.FullyQualifiedErrorId -notmatch 'NoMatchingEventsFound') {
        Write-Output "[失败] 读取日志 $LogName 失败：$($_.Exception.Message)"
        exit 1
    }
}

Write-Output ("日志 {0}，最近 {1} 小时（自 {2:yyyy-MM-dd HH:mm}）" -f $LogName, $Hours, $since)
$errors = @($events | Where-Object { $_.Level -le 2 }).Count
$warnings = @($events | Where-Object { $_.Level -eq 3 }).Count
Write-Output ("严重/错误 {0} 条，警告 {1} 条" -f $errors, $warnings)
if ($events.Count -eq 0) {
    Write-Output '[正常] 没有错误或警告事件'
    exit 0
}

Write-Output ''
Write-Output '== 按来源汇总'
$events | Group-Object -Property ProviderName | Sort-Object -Property Count -Descending | ForEach-Object {
    [pscustomobject]@{
        '来源'   = $_.Name
        '条数'   = $_.Count
        '错误'   = @($_.Group | Where-Object { $_.Level -le 2 }).Count
        '事件ID' = (($_.Group | Select-Object -ExpandProperty Id -Unique | Select-Object -First 5) -join ',')
    }
} | Format-Table -AutoSize | Out-String -Width 200 | Write-Output

Write-Output "== 最新 $Latest 条"
$events | Sort-Object -Property TimeCreated -Descending | Select-Object -First $Latest | ForEach-Object {
    $msg = ''
    if ($_.Message) { $msg = ($_.Message -split "`r?`n")[0] }
    if ($msg.Length -gt 120) { $msg = $msg.Substring(0, 120) + '…' }
    [pscustomobject]@{
        '时间' = $_.TimeCreated.ToString('MM-dd HH:mm:ss')
        '级别' = $_.LevelDisplayName
        '来源' = $_.ProviderName
        'ID' = $_.Id
        '消息' = $msg
    }
} | Format-Table -AutoSize -Wrap | Out-String -Width 250 | Write-Output
exit 0
