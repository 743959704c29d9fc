<#
.SYNOPSIS
  Windows 监听端口清单（只读）：列出所有 TCP 监听端口与 UDP 端点及其所属进程。
#>
[CmdletBinding()]
param()

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$procs = @{}
foreach ($p in @(Get-Process)) { $procs[[int]$p.Id] = $p.ProcessName }
$svcByPid = @{}
foreach ($s in @(Get-CimInstance Win32_Service -Filter 'ProcessId > 0')) {
    $key = [int]$s.ProcessId
    if ($svcByPid.ContainsKey($key)) { $svcByPid[$key] += ',' + $s.Name } else { $svcByPid[$key] = $s.Name }
}

function Get-Owner([int]$ProcId) {
    $name = '?'
    if ($procs.ContainsKey($ProcId)) { $name = $procs[$ProcId] }
    if ($svcByPid.ContainsKey($ProcId)) {
        $svc = $svcByPid[$ProcId]
        if ($svc.Length -gt 60) { $svc = $svc.Substring(0, 60) + '…' }
        $name = "$name（服务 $svc）"
    }
    return $name
}

$tcp = @(Get-NetTCPConnection -State Listen | Sort-Object -Property 'LocalPort', 'LocalAddress')
Write-Output "== TCP 监听端口：$($tcp.Count) 个"
$tcp | ForEach-Object {
    [pscustomobject]@{ '地址' = $_.LocalAddress; '端口' = $_.LocalPort; 'PID' = $_.OwningProcess; '进程' = Get-Owner $_.OwningProcess }
} | Format-Table -AutoSize | Out-String -Width 250 | Write-Output

$udp = @(Get-NetUDPEndpoint | Sort-Object -Property 'LocalPort', 'LocalAddress')
Write-Output "== UDP 端点：$($udp.Count) 个"
$udp | ForEach-Object {
    [pscustomobject]@{ '地址' = $_.LocalAddress; '端口' = $_.LocalPort; 'PID' = $_.OwningProcess; '进程' = Get-Owner $_.OwningProcess }
} | Format-Table -AutoSize | Out-String -Width 250 | Write-Output

$exposed = @($tcp | Where-Object { $_.LocalAddress -in @('0.0.0.0', '::') } | Select-Object -ExpandProperty LocalPort -Unique)
Write-Output ("对所有地址监听的 TCP 端口：{0}" -f ($exposed -join ', '))
exit 0
