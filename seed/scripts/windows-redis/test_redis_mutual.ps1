<#
.SYNOPSIS
  Windows Redis 互备检测（只读）：一主一从、从节点指向主节点、复制链路 up、偏移差在阈值内、两节点端口可达。
.DESCRIPTION
  只发送 INFO 命令并做 TCP 连接测试，不写入任何数据。任一检查不通过时以退出码 1 结束。
#>
[CmdletBinding()]
param(
    [string]$NodeA = '',
    [string]$NodeB = '',
    [int]$Port = 6379,
    [string]$Password = ''
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# Largest replication lag in bytes that still passes.
$LagLimit = 1048576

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

function Resolve-IPv4([string]$Name) {
    $ip = $null
    if ([System.Net.IPAddress]::TryParse($Name, [ref]$ip)) { return @($ip.ToString()) }
    try {
        return @([System.Net.Dns]::GetHostAddresses($Name) |
            Where-Object { $_.AddressFamily -eq 'InterNetwork' } | ForEach-Object { $_.ToString() })
    } catch {
        return @()
    }
}

if (-not $NodeA -or -not $NodeB) { Fail '必须同时提供 -NodeA 与 -NodeB。' }
if (-not $Password) { Fail '未提供 -Password：Redis 口令为必填项，拒绝执行。' }

$results = New-Object System.Collections.Generic.List[object]
function Add-Check([string]$Name, [bool]$Passed, [string]$Detail) {
    $status = '不通过'
    if ($Passed) { $status = '通过' }
    $results.Add([pscustomobject]@{ '检查项' = $Name; '结果' = $status; '说明' = $Detail })
}

# ---- 端口可达 ----
$infos = @{}
foreach ($node in @($NodeA, $NodeB)) {
    $client = New-Object System.Net.Sockets.TcpClient
    $watch = [System.Diagnostics.Stopwatch]::StartNew()
    $reachable = $false
    try {
        $pending = $client.BeginConnect($node, $Port, $null, $null)
        $reachable = $pending.AsyncWaitHandle.WaitOne(3000) -and $client.Connected
    } catch {
        $reachable = $false
    } finally {
        $client.Close()
    }
    Add-Check "端口 ${node}:$Port 可达" $reachable ("{0} ms" -f $watch.ElapsedMilliseconds)
    if ($reachable) {
        try {
            $infos[$node] = Invoke-Redis $node $Port $Password @('INFO', 'replication')
        } catch {
            Add-Check "登录 ${node}:$Port" $false $_.Exception.Message
        }
    }
}

# ---- 角色与复制 ----
if ($infos.Count -eq 2) {
    $roleA = Get-InfoField $infos[$NodeA] 'role'
    $roleB = Get-InfoField $infos[$NodeB] 'role'
    $pairOk = ($roleA -eq 'master' -and $roleB -eq 'slave') -or ($roleA -eq 'slave' -and $roleB -eq 'master')
    Add-Check '一主一从' $pairOk "NodeA=$roleA，NodeB=$roleB"
    if ($pairOk) {
        $master = $NodeA
        $replica = $NodeB
        if ($roleA -eq 'slave') { $master = $NodeB; $replica = $NodeA }
        $mi = $infos[$master]
        $ri = $infos[$replica]
        $pointsTo = Get-InfoField $ri 'master_host'
        $masterIps = @(Resolve-IPv4 $master) + $master
        Add-Check '从节点指向主节点' (($masterIps -contains $pointsTo) -and (Get-InfoField $ri 'master_port') -eq "$Port") "从节点 $replica 的主为 ${pointsTo}:$(Get-InfoField $ri 'master_port')"
        $link = Get-InfoField $ri 'master_link_status'
        Add-Check '复制链路' ($link -eq 'up') "master_link_status=$link"
        $lag = [long](Get-InfoField $mi 'master_repl_offset') - [long](Get-InfoField $ri 'slave_repl_offset')
        Add-Check '复制偏移差' ($lag -le $LagLimit) "$lag 字节（阈值 $LagLimit）"
    }
} else {
    Add-Check '角色与复制' $false '有节点无法访问，跳过角色检查'
}

$results | Format-Table -AutoSize | Out-String -Width 200 | Write-Output
$failed = @($results | Where-Object { $_.'结果' -ne '通过' }).Count
if ($failed -gt 0) {
    Write-Output "[失败] $failed 项检查未通过"
    exit 1
}
Write-Output '[通过] 两节点互备关系正常'
exit 0
