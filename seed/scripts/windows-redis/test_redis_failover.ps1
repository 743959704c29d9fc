<#
.SYNOPSIS
  Windows Redis 故障切换测试（高危）：写入测试键后关闭当前主节点，计时等待 Sentinel 完成切换并校验数据。
.DESCRIPTION
  在互备中任一台主机上执行，通过本机 Sentinel 找到主节点。主节点在本机且以服务运行时停止该服务，
  否则向主节点发送 SHUTDOWN NOSAVE。原主节点不会自动启动，测试后请手动恢复（启动服务后它会以从节点身份加入）。
#>
[CmdletBinding()]
param(
    [string]$Password = '',
    [int]$SentinelPort = 26379,
    [int]$WaitSeconds = 60
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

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
    $addr = @(Invoke-Redis '127.0.0.1' $SentinelPort $Password @('SENTINEL', 'get-master-addr-by-name', 'mymaster'))
    if ($addr.Count -ne 2) { throw '本机 Sentinel 未监控 mymaster' }
    return "$($addr[0]):$($addr[1])"
}

if (-not $Password) { Fail '未提供 -Password：Redis 口令为必填项，拒绝执行。' }
if ($WaitSeconds -lt 5) { Fail 'WaitSeconds 至少为 5 秒。' }

try {
    $before = Get-SentinelMaster
} catch {
    Fail "无法从本机 Sentinel（端口 $SentinelPort）获取主节点：$($_.Exception.Message)"
}
$mHost, $mPort = $before -split ':'
$mPort = [int]$mPort
Write-Output "当前主节点：$before"

$info = Invoke-Redis $mHost $mPort $Password @('INFO', 'replication')
if ([int](Get-InfoField $info 'connected_slaves') -lt 1) { Fail "主节点 $before 没有已连接的从节点，切换无法完成，已取消测试。" }

# ---- 写入测试键 ----
$key = "tessaline:failover:$(Get-Date -Format 'yyyyMMddHHmmss')"
$value = [guid]::NewGuid().ToString()
[void](Invoke-Redis $mHost $mPort $Password @('SET', $key, $value, 'EX', '3600'))
$acked = Invoke-Redis $mHost $mPort $Password @('WAIT', '1', '5000') -TimeoutMs 8000
Write-Output "已写入测试键 $key（1 小时后过期），已同步到 $acked 个从节点"

# ---- 关闭主节点 ----
$local = @(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction SilentlyContinue | ForEach-Object { $_.IPAddress }) + '127.0.0.1'
$service = $null
if ($local -contains $mHost) {
    $service = Get-CimInstance Win32_Service -Filter "Name LIKE 'Redis%'" |
        Where-Object { $_.State -eq 'Running' -and $_.PathName -notmatch '--sentinel' -and $_.PathName -match 'redis-server' } |
        Select-Object -First 1
}
if ($service) {
    Write-Output "[高危] 将停止本机主节点服务 $($service.Name)（${before}），测试结束后不会自动启动"
} else {
    Write-Output "[高危] 将向主节点 $before 发送 SHUTDOWN NOSAVE，关闭其 Redis 进程（未持久化的数据将丢失），测试结束后不会自动启动"
}
$watch = [System.Diagnostics.Stopwatch]::StartNew()
if ($service) {
    Stop-Service -Name $service.Name -Force
} else {
    try {
        [void](Invoke-Redis $mHost $mPort $Password @('SHUTDOWN', 'NOSAVE'))
    } catch {
        # The server closes the connection without a reply when it shuts down.
        if ($_.Exception.Message -notmatch '关闭') { Fail "关闭主节点失败：$($_.Exception.Message)" }
    }
}
Write-Output '主节点已关闭，等待 Sentinel 切换...'

# ---- 等待切换 ----
$after = $before
while ($watch.Elapsed.TotalSeconds -lt $WaitSeconds) {
    Start-Sleep -Milliseconds 500
    try { $after = Get-SentinelMaster } catch { continue }
    if ($after -ne $before) { break }
}
if ($after -eq $before) { Fail "$WaitSeconds 秒内未完成切换。请检查两台 Sentinel 是否都在运行（需多数 Sentinel 同意）。原主节点仍处于关闭状态。" }
$switchSec = $watch.Elapsed.TotalSeconds
$nHost, $nPort = $after -split ':'
$nPort = [int]$nPort

$role = ''
while ($watch.Elapsed.TotalSeconds -lt $WaitSeconds -and $role -ne 'master') {
    try { $role = Get-InfoField (Invoke-Redis $nHost $nPort $Password @('INFO', 'replication')) 'role' } catch { $role = '' }
    if ($role -ne 'master') { Start-Sleep -Milliseconds 500 }
}
if ($role -ne 'master') { Fail "Sentinel 报告新主节点 $after，但其角色为 $role。" }

$got = Invoke-Redis $nHost $nPort $Password @('GET', $key)
if ($got -ne $value) { Fail "新主节点 $after 上测试键 $key 的值不一致：切换可能丢失了数据。" }
[void](Invoke-Redis $nHost $nPort $Password @('DEL', $key))

Write-Output ("Sentinel 报告新主节点 {0}，切换耗时 {1:N1} 秒，可写耗时 {2:N1} 秒" -f $after, $switchSec, $watch.Elapsed.TotalSeconds)
Write-Output '测试键校验一致，已删除测试键'
if ($service) {
    Write-Output "[提示] 原主节点服务 $($service.Name) 仍为停止状态；恢复时执行 Start-Service $($service.Name)，它会以从节点身份重新加入。"
} else {
    Write-Output "[提示] 原主节点 $before 的 Redis 仍为关闭状态；在该主机启动 Redis 服务后，它会以从节点身份重新加入。"
}
Write-Output '[完成] 故障切换测试通过'
exit 0
