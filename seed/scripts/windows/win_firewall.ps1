<#
.SYNOPSIS
  Windows 防火墙检查（只读）：输出域/专用/公用配置文件的开关与默认策略，以及启用的入站允许规则及端口。
.DESCRIPTION
  有配置文件处于关闭状态时以退出码 1 结束。
#>
[CmdletBinding()]
param()

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

Write-Output '== 配置文件'
$profiles = @(Get-NetFirewallProfile)
$profiles | ForEach-Object {
    [pscustomobject]@{
        '配置文件'   = $_.Name
        '启用'     = $_.Enabled
        '默认入站'   = $_.DefaultInboundAction
        '默认出站'   = $_.DefaultOutboundAction
        '记录阻止'   = $_.LogBlocked
        '日志文件'   = $_.LogFileName
    }
} | Format-Table -AutoSize | Out-String -Width 200 | Write-Output

$active = @(Get-NetConnectionProfile -ErrorAction SilentlyContinue)
foreach ($a in $active) { Write-Output ("当前网络：{0}（{1}），类别 {2}" -f $a.Name, $a.InterfaceAlias, $a.NetworkCategory) }

Write-Output ''
Write-Output '== 启用的入站允许规则'
$rules = @(Get-NetFirewallRule -Direction Inbound -Enabled True -Action Allow)
$ports = @{}
foreach ($pf in @($rules | Get-NetFirewallPortFilter)) { $ports[$pf.InstanceID] = $pf }
$addrs = @{}
foreach ($af in @($rules | Get-NetFirewallAddressFilter)) { $addrs[$af.InstanceID] = $af }
$rows = foreach ($r in $rules) {
    $pf = $ports[$r.Name]
    $af = $addrs[$r.Name]
    $proto = ''
    $port = ''
    $remote = ''
    if ($pf) { $proto = $pf.Protocol; $port = (@($pf.LocalPort) -join ',') }
    if ($af) { $remote = (@($af.RemoteAddress) -join ',') }
    [pscustomobject]@{
        '规则'   = $r.DisplayName
        '配置文件' = $r.Profile
        '协议'   = $proto
        '本地端口' = $port
        '远程地址' = $remote
    }
}
$rows | Sort-Object -Property '协议', '本地端口' | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
$anyOpen = @($rows | Where-Object { $_.'本地端口' -eq 'Any' -and $_.'远程地址' -eq 'Any' -and $_.'协议' -ne 'Any' -and $_.'协议' -ne '' })
Write-Output ("启用的入站允许规则 {0} 条，其中对任意地址开放任意端口的 {1} 条" -f $rules.Count, $anyOpen.Count)

$off = @($profiles | Where-Object { -not $_.Enabled })
if ($off.Count -gt 0) {
    Write-Output ("[告警] 以下配置文件的防火墙已关闭：{0}" -f (($off | ForEach-Object { $_.Name }) -join '、'))
    exit 1
}
Write-Output '[正常] 所有配置文件的防火墙均已启用'
exit 0
