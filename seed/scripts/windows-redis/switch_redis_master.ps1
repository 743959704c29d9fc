<#
.SYNOPSIS
  经 Sentinel 发起 Redis 主从切换（SENTINEL FAILOVER mymaster），等待新主节点就绪并输出切换前后的主节点地址。
.DESCRIPTION
  计划内切换：切换前检查当前主节点至少有一个链路正常的从节点；切换期间约有数秒不可写。
#>
[CmdletBinding()]
param(
    [string]$Password = '',
    [string]$SentinelHost = '127.0.0.1',
    [int]$SentinelPort = 26379
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$WaitSeconds = 60

function Fail([string]$Message) {
    Write-Output "[失败] $Message"
    exit 1
}

# Minimal RESP client, so that the password never appears on a command line.
function Send-RespCommand([System.IO.Stream]$Stream, [string[]]$Words) {
    $utf8 = New-Object System.Text.UTF8Encoding $false
    $sb = New-Object System.Text.StringBuilder
    [void]$sb.Append('*' + $Words.Length + "`r`n")
    foreach ($w in $Words) {
        [void]$sb.Append('$' + $utf8.GetByteCount($w) + "`r`n" + $w + "`r`n")
    }
    $bytes = $utf8.GetBytes($sb.ToString())
    $Stream.Write($bytes, 0, $bytes.Length)
    $Stream.Flush()
}

function Read-RespLine([System.IO.Stream]$Stream) {
    $buf = New-Object System.Collections.Generic.List[byte]
    while ($true) {
        $b = $Stream.ReadByte()
        if ($b -lt 0) { throw '连接被 Redis 关闭' }
        if ($b -eq 10 -and $buf.Count -gt 0 -and $buf[$buf.Count - 1] -eq 13) {
            $buf.RemoveAt($buf.Count - 1)
            return [System.Text.Encoding]::UTF8.GetString($buf.ToArray())
        }
        $buf.Add([byte]$b)
    }
}

function Read-RespValue([System.IO.Stream]$Stream) {
    $line = Read-RespLine $Stream
    if ($line.Length -lt 1) { throw 'Redis 应答为空' }
    $rest = $line.Substring(1)
    switch ($line.Substring(0, 1)) {
        '+' { return $rest }
        '-' { throw "Redis 返回错误：$rest" }
        ':' { return [long]$rest }
        '$' {
            $len = [int]$rest
            if ($len -lt 0) { return $null }
            $data = New-Object byte[] ($len + 2)
            $off = 0
            while ($off -lt $data.Length) {
                $n = $Stream.Read($data, $off, $data.Length - $off)
                if ($n -le 0) { throw '连接被 Redis 关闭' }
                $off += $n
            }
            return [System.Text.Encoding]::UTF8.GetString($data, 0, $len)
        }
        '*' {
            $count = [int]$rest
            if ($count -lt 0) { return $null }
            $items = New-Object object[] $count
            for ($i = 0; $i -lt $count; $i++) { $items[$i] = Read-RespValue $Stream }
            return , $items
        }
        default { throw "无法识别的 Redis 应答：$line" }
    }
}

function Invoke-Redis([string]$Server, [int]$RedisPort, [string]$Secret, [string[]]$Command, [int]$TimeoutMs = 3000) {
    $client = New-Object System.Net.Sockets.TcpClient
    try {
        $pending = $client.BeginConnect($Server, $RedisPort, $null, $null)
        if (-not $pending.AsyncWaitHandle.WaitOne($TimeoutMs)) { throw "连接 ${Server}:$RedisPort 超时" }
        $client.EndConnect($pending)
        $client.ReceiveTimeout = $TimeoutMs
        $client.SendTimeout = $TimeoutMs
        $stream = $client.GetStream()
        if ($Secret) {
            Send-RespCommand $stream @('AUTH', $Secret)
            [void](Read-RespValue $stream)
        }
        Send-RespCommand $stream $Command
        $reply = Read-RespValue $stream
        return , $reply
    } finally {
        $client.Close()
    }
}

function Get-InfoField([string]$Info, [string]$Name) {
    foreach ($line in ($Info -split "`r?`n")) {
        if ($line.StartsWith("${Name}:")) { return $line.Substring($Name.Length + 1).Trim() }
    }
    return ''
}

function Get-SentinelMaster {
    $addr = @(Invoke-Redis $SentinelHost $SentinelPort $Password @('SENTINEL', 'get-master-addr-by-name', 'mymaster'))
    if ($addr.Count -ne 2) { throw "Sentinel ${SentinelHost}:$SentinelPort 未监控 mymaster" }
    return "$($addr[0]):$($addr[1])"
}

if (-not $Password) { Fail '未提供 -Password：Redis 口令为必填项，拒绝执行。' }

try {
    $before = Get-SentinelMaster
} catch {
    Fail "无法从 Sentinel 获取当前主节点：$($_.Exception.Message)"
}
$bHost, $bPort = $before -split ':'
Write-Output "切换前主节点：$before"

try {
    $info = Invoke-Redis $bHost ([int]$bPort) $Password @('INFO', 'replication')
} catch {
    Fail "无法访问当前主节点 ${before}：$($_.Exception.Message)"
}
$goodReplicas = 0
foreach ($line in ($info -split "`r?`n")) {
    if ($line -match '^slave\d+:.*state=online') { $goodReplicas++ }
}
if ($goodReplicas -eq 0) { Fail "主节点 $before 没有在线的从节点，切换会导致不可用，已取消。" }
Write-Output "在线从节点数：$goodReplicas，发起切换 SENTINEL FAILOVER mymaster"

try {
    $reply = Invoke-Redis $SentinelHost $SentinelPort $Password @('SENTINEL', 'failover', 'mymaster')
    Write-Output "Sentinel 应答：$reply"
} catch {
    Fail "Sentinel 拒绝切换：$($_.Exception.Message)"
}

$watch = [System.Diagnostics.Stopwatch]::StartNew()
$after = $before
while ($watch.Elapsed.TotalSeconds -lt $WaitSeconds) {
    Start-Sleep -Seconds 1
    try { $after = Get-SentinelMaster } catch { continue }
    if ($after -ne $before) { break }
}
if ($after -eq $before) { Fail "$WaitSeconds 秒内 Sentinel 未报告新的主节点，请执行“Windows Redis 互备状态监控”排查。" }

$aHost, $aPort = $after -split ':'
$role = ''
while ($watch.Elapsed.TotalSeconds -lt $WaitSeconds -and $role -ne 'master') {
    try { $role = Get-InfoField (Invoke-Redis $aHost ([int]$aPort) $Password @('INFO', 'replication')) 'role' } catch { $role = '' }
    if ($role -ne 'master') { Start-Sleep -Seconds 1 }
}
if ($role -ne 'master') { Fail "Sentinel 报告新主节点 $after，但该节点角色仍为 $role。" }

Write-Output ("切换后主节点：{0}（耗时 {1:N1} 秒）" -f $after, $watch.Elapsed.TotalSeconds)
Write-Output "[完成] 主节点已由 $before 切换到 $after；原主节点将由 Sentinel 自动改为从节点。"
exit 0
