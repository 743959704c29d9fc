<#
.SYNOPSIS
  Windows 端口连通性检查（只读）：从本机检查一组 host:port 的 TCP 连通性与耗时，有不通时以退出码 1 结束。
#>
[CmdletBinding()]
param(
    [string[]]$Targets = @('127.0.0.1:3389'),
    [ValidateRange(100, 60000)][int]$TimeoutMs = 3000
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# "-Targets a:1,b:2" arrives as an array, a quoted "a:1,b:2" as one text: accept both.
$list = @($Targets | ForEach-Object { $_ -split '[,;\s]+' } | Where-Object { $_ })
if ($list.Count -eq 0) {
    Write-Output '[失败] 未提供检查目标（-Targets host:port,host:port）'
    exit 1
}

$failed = 0
$rows = foreach ($t in $list) {
    $state = ''
    $ms = ''
    # host:port, or [IPv6]:port
    if ($t -notmatch '^\[?([^\[\]]+?)\]?:(\d{1,5})$') {
        $failed++
        [pscustomobject]@{ '目标' = $t; '结果' = '格式错误'; '耗时(ms)' = ''; '说明' = '应为 host:port' }
        continue
    }
    $server = $Matches[1]
    $port = [int]$Matches[2]
    $client = New-Object System.Net.Sockets.TcpClient
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    $detail = ''
    try {
        $pending = $client.BeginConnect($server, $port, $null, $null)
        if ($pending.AsyncWaitHandle.WaitOne($TimeoutMs)) {
            $client.EndConnect($pending)
            $state = '通'
        } else {
            $state = '超时'
            $detail = "超过 $TimeoutMs ms 未建立连接"
        }
    } catch {
        $state = '不通'
        $inner = $_.Exception
        while ($inner.InnerException) { $inner = $inner.InnerException }
        $detail = $inner.Message
    } finally {
        $client.Close()
    }
    $ms = $watch.ElapsedMilliseconds
    if ($state -ne '通') { $failed++ }
    [pscustomobject]@{ '目标' = "${server}:$port"; '结果' = $state; '耗时(ms)' = $ms; '说明' = $detail }
}
$rows | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
if ($failed -gt 0) {
    Write-Output ("[失败] {0} 个目标中有 {1} 个不通" -f $list.Count, $failed)
    exit 1
}
Write-Output ("[正常] {0} 个目标全部连通" -f $list.Count)
exit 0
