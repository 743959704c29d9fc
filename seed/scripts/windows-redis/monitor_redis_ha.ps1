<#
.SYNOPSIS
  Windows Redis 互备状态监控（只读）：逐个节点查询角色、复制链路、复制偏移差、内存与连接数，并查询 Sentinel 记录的主节点。
.DESCRIPTION
  只发送 INFO 与 SENTINEL get-master-addr-by-name，不修改任何数据或配置。发现异常时以退出码 1 结束，适合配置为定时任务。
#>
[CmdletBinding()]
param(
    [string[]]$Hosts = @('127.0.0.1'),
    [int]$Port = 6379,
    [string]$Password = '',
    [int]$SentinelPort = 26379
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# Replication lag above this many bytes counts as an anomaly.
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

if (-not $Password) { Fail '未提供 -Password：Redis 口令为必填项，拒绝执行。' }
# "-Hosts a,b" arrives as an array, a quoted "a,b" as one text: accept both.
$nodes = @($Hosts | ForEach-Object { $_ -split '[,;\s]+' } | Where-Object { $_ } | Select-Object -Unique)
if ($nodes.Count -eq 0) { Fail '未提供要检查的节点地址（-Hosts）。' }

$problems = New-Object System.Collections.Generic.List[string]
$rows = @()
$masters = @()
foreach ($node in $nodes) {
    try {
        $info = Invoke-Redis $node $Port $Password @('INFO')
    } catch {
        $problems.Add("节点 ${node}:$Port 无法访问：$($_.Exception.Message)")
        $rows += [pscustomobject]@{ '节点' = "${node}:$Port"; '角色' = '不可达'; '链路' = '-'; '偏移量' = '-'; '内存' = '-'; '连接数' = '-' }
        continue
    }
    $role = Get-InfoField $info 'role'
    $link = '-'
    if ($role -eq 'slave') {
        $link = Get-InfoField $info 'master_link_status'
        if ($link -ne 'up') { $problems.Add("从节点 ${node}:$Port 复制链路为 $link（主 $(Get-InfoField $info 'master_host'):$(Get-InfoField $info 'master_port')）") }
    } elseif ($role -eq 'master') {
        $masters += $node
        $slaves = [int](Get-InfoField $info 'connected_slaves')
        $master = [long](Get-InfoField $info 'master_repl_offset')
        if ($slaves -eq 0) { $problems.Add("主节点 ${node}:$Port 没有已连接的从节点") }
        for ($i = 0; $i -lt $slaves; $i++) {
            $entry = Get-InfoField $info "slave$i"
            if ($entry -match 'ip=([^,]+),port=(\d+),state=([^,]+),offset=(\d+)') {
                $lag = $master - [long]$Matches[4]
                Write-Output "  主 $node 的从节点 $($Matches[1]):$($Matches[2])：状态 $($Matches[3])，偏移差 $lag 字节"
                if ($lag -gt $LagLimit) { $problems.Add("从节点 $($Matches[1]) 落后主节点 $lag 字节，超过 $LagLimit") }
            }
        }
    }
    $rows += [pscustomobject]@{
        '节点'  = "${node}:$Port"
        '角色'  = $role
        '链路'  = $link
        '偏移量' = Get-InfoField $info 'master_repl_offset'
        '内存'  = Get-InfoField $info 'used_memory_human'
        '连接数' = Get-InfoField $info 'connected_clients'
    }
}

Write-Output '== 节点状态'
$rows | Format-Table -AutoSize | Out-String -Width 200 | Write-Output

if ($masters.Count -eq 0) { $problems.Add('没有找到主节点') }
if ($masters.Count -gt 1) { $problems.Add("发现多个主节点：$($masters -join ', ')（可能发生脑裂）") }

Write-Output '== Sentinel 视角'
$seen = @()
foreach ($node in $nodes) {
    try {
        $addr = @(Invoke-Redis $node $SentinelPort $Password @('SENTINEL', 'get-master-addr-by-name', 'mymaster'))
        if ($addr.Count -eq 2) {
            Write-Output "  Sentinel ${node}:$SentinelPort 认为主节点是 $($addr[0]):$($addr[1])"
            $seen += "$($addr[0]):$($addr[1])"
        } else {
            $problems.Add("Sentinel ${node}:$SentinelPort 未监控 mymaster")
        }
    } catch {
        $problems.Add("Sentinel ${node}:$SentinelPort 无法访问：$($_.Exception.Message)")
    }
}
$distinct = @($seen | Select-Object -Unique)
if ($distinct.Count -gt 1) { $problems.Add("各 Sentinel 记录的主节点不一致：$($distinct -join ' / ')") }

if ($problems.Count -gt 0) {
    Write-Output "== 发现 $($problems.Count) 项异常"
    foreach ($p in $problems) { Write-Output "  - $p" }
    exit 1
}
Write-Output '[正常] 所有节点与 Sentinel 状态正常'
exit 0
