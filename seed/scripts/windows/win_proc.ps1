<#
.SYNOPSIS
  Windows 进程占用排行（只读）：输出 CPU 时间与内存占用最高的各 15 个进程（含进程号、路径与启动时间）。
#>
[CmdletBinding()]
param()

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$Top = 15

function Format-Proc($p) {
    $path = ''
    $start = ''
    $cpu = 0
    # Protected processes refuse these properties; show them empty instead of failing.
    try { if ($p.Path) { $path = $p.Path } } catch { $path = '' }
    try { $start = $p.StartTime.ToString('yyyy-MM-dd HH:mm') } catch { $start = '' }
    try { if ($p.CPU) { $cpu = [math]::Round($p.CPU, 1) } } catch { $cpu = 0 }
    [pscustomobject]@{
        'PID'       = $p.Id
        '进程'        = $p.ProcessName
        'CPU时间(秒)' = $cpu
        '内存(MB)'    = [math]::Round($p.WorkingSet64 / 1MB, 1)
        '句柄'        = $p.HandleCount
        '启动时间'      = $start
        '路径'        = $path
    }
}

$all = @(Get-Process)
$totalMb = ($all | Measure-Object -Property WorkingSet64 -Sum).Sum / 1MB
Write-Output ("进程总数：{0}，工作集合计 {1:N0} MB" -f $all.Count, $totalMb)

Write-Output ''
Write-Output "== CPU 时间最高的 $Top 个进程"
$all | Sort-Object -Property { try { [double]$_.CPU } catch { 0 } } -Descending | Select-Object -First $Top |
    ForEach-Object { Format-Proc $_ } | Format-Table -AutoSize | Out-String -Width 250 | Write-Output

Write-Output "== 内存占用最高的 $Top 个进程"
$all | Sort-Object -Property WorkingSet64 -Descending | Select-Object -First $Top |
    ForEach-Object { Format-Proc $_ } | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
exit 0
