<#
.SYNOPSIS
  Windows 证书到期检查（只读）：检查本机证书存储中的证书，列出已过期与临近到期的证书。
.DESCRIPTION
  检查 LocalMachine 的 My（个人）、WebHosting、Remote Desktop 存储；有已过期或在 WarnDays 天内到期的证书时以退出码 1 结束。
#>
[CmdletBinding()]
param(
    [ValidateRange(1, 3650)][int]$WarnDays = 30
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$stores = @('Cert:\LocalMachine\My', 'Cert:\LocalMachine\WebHosting', 'Cert:\LocalMachine\Remote Desktop')
$now = Get-Date
$rows = @()
foreach ($store in $stores) {
    if (-not (Test-Path -LiteralPath $store)) { continue }
    foreach ($c in @(Get-ChildItem -LiteralPath $store)) {
        $left = [int][math]::Floor(($c.NotAfter - $now).TotalDays)
        $state = '正常'
        if ($left -lt 0) { $state = '已过期' } elseif ($left -le $WarnDays) { $state = '临近到期' }
        $name = $c.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
        $rows += [pscustomobject]@{
            '存储'   = ($store -replace '^Cert:\\LocalMachine\\', '')
            '名称'   = $name
            '颁发者'  = $c.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $true)
            '到期时间' = $c.NotAfter.ToString('yyyy-MM-dd')
            '剩余天数' = $left
            '私钥'   = $c.HasPrivateKey
            '状态'   = $state
            '指纹'   = $c.Thumbprint
        }
    }
}
Write-Output ("共检查证书 {0} 张，告警阈值 {1} 天" -f $rows.Count, $WarnDays)
if ($rows.Count -gt 0) {
    $rows | Sort-Object -Property '剩余天数' | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
}
$bad = @($rows | Where-Object { $_.'状态' -ne '正常' })
if ($bad.Count -gt 0) {
    Write-Output ("[告警] 已过期 {0} 张，临近到期 {1} 张" -f @($bad | Where-Object { $_.'状态' -eq '已过期' }).Count, @($bad | Where-Object { $_.'状态' -eq '临近到期' }).Count)
    exit 1
}
Write-Output '[正常] 没有已过期或临近到期的证书'
exit 0
