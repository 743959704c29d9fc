<#
.SYNOPSIS
  Windows 服务状态（只读）：按名称查询服务；不指定名称时列出设为自动启动但未在运行的服务。
.DESCRIPTION
  指定名称时（可用通配符，匹配服务名或显示名）有服务未运行则以退出码 1 结束；
  未指定时，存在“自动启动却已停止”的服务（延迟启动与触发启动的服务除外）则以退出码 1 结束。
#>
[CmdletBinding()]
param(
    [string]$Name = ''
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

function Show-Services($list) {
    $list | ForEach-Object {
        [pscustomobject]@{
            '服务名'  = $_.Name
            '显示名'  = $_.DisplayName
            '状态'   = $_.State
            '启动类型' = $_.StartMode
            '进程号'  = $_.ProcessId
            '运行账号' = $_.StartName
        }
    } | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
}

$all = @(Get-CimInstance Win32_Service)
if ($Name) {
    $found = @($all | Where-Object { $_.Name -like $Name -or $_.DisplayName -like $Name })
    if ($found.Count -eq 0) {
        Write-Output "[失败] 没有名称或显示名匹配 $Name 的服务"
        exit 1
    }
    Write-Output "== 匹配 $Name 的服务：$($found.Count) 个"
    Show-Services $found
    $stopped = @($found | Where-Object { $_.State -ne 'Running' })
    if ($stopped.Count -gt 0) {
        Write-Output ("[告警] {0} 个服务未在运行：{1}" -f $stopped.Count, (($stopped | ForEach-Object { $_.Name }) -join '、'))
        exit 1
    }
    Write-Output '[正常] 匹配的服务均在运行'
    exit 0
}

# Delayed-start and trigger-start services are often stopped by design.
$triggered = @{}
foreach ($key in @(Get-ChildItem 'HKLM:\SYSTEM\CurrentControlSet\Services' -ErrorAction SilentlyContinue)) {
    if (Test-Path -LiteralPath (Join-Path $key.PSPath 'TriggerInfo')) { $triggered[$key.PSChildName] = $true }
}
$auto = @($all | Where-Object { $_.StartMode -eq 'Auto' })
$bad = @($auto | Where-Object {
        $_.State -ne 'Running' -and -not $triggered.ContainsKey($_.Name) -and
        -not ($_.PSObject.Properties.Name -contains 'DelayedAutoStart' -and $_.DelayedAutoStart)
    })
Write-Output ("自动启动服务共 {0} 个，其中未运行（排除延迟/触发启动）{1} 个" -f $auto.Count, $bad.Count)
if ($bad.Count -gt 0) {
    Show-Services $bad
    Write-Output '[告警] 存在设为自动启动但未运行的服务'
    exit 1
}
Write-Output '[正常] 所有自动启动服务均在运行'
exit 0
