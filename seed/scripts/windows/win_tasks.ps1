<#
.SYNOPSIS
  Windows 计划任务清单（只读）：列出非系统内置的计划任务及其状态、运行账号、上次运行结果与下次运行时间，标出上次运行失败的任务。
#>
[CmdletBinding()]
param()

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# Result codes that mean "not a failure": success, still running, never run yet, queued.
$okResults = @(0, 0x41301, 0x41303, 0x41325)

$tasks = @(Get-ScheduledTask | Where-Object { $_.TaskPath -notlike '\Microsoft\*' })
Write-Output ("非系统计划任务共 {0} 个" -f $tasks.Count)
if ($tasks.Count -eq 0) { exit 0 }

$failed = @()
$rows = foreach ($t in $tasks) {
    $info = $null
    try { $info = Get-ScheduledTaskInfo -TaskName $t.TaskName -TaskPath $t.TaskPath } catch { $info = $null }
    $last = ''
    $next = ''
    $result = ''
    $mark = ''
    if ($info) {
        if ($info.LastRunTime -and $info.LastRunTime.Year -gt 2000) { $last = $info.LastRunTime.ToString('yyyy-MM-dd HH:mm') }
        if ($info.NextRunTime -and $info.NextRunTime.Year -gt 2000) { $next = $info.NextRunTime.ToString('yyyy-MM-dd HH:mm') }
        $result = '0x{0:X}' -f $info.LastTaskResult
        if ($last -and $okResults -notcontains [int64]$info.LastTaskResult) { $mark = '失败'; $failed += "$($t.TaskPath)$($t.TaskName)" }
    }
    [pscustomobject]@{
        '任务'   = "$($t.TaskPath)$($t.TaskName)"
        '状态'   = $t.State
        '运行账号' = $t.Principal.UserId
        '上次运行' = $last
        '结果'   = $result
        '下次运行' = $next
        '标记'   = $mark
    }
}
$rows | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
if ($failed.Count -gt 0) {
    Write-Output ("[告警] {0} 个任务上次运行失败：{1}" -f $failed.Count, ($failed -join '、'))
} else {
    Write-Output '[正常] 没有上次运行失败的任务'
}
exit 0
