<#
.SYNOPSIS
  在两台 Windows 主机上搭建 Redis 主从互备与 Sentinel（两台主机各执行一次，参数相同）。
.DESCRIPTION
  按本机地址识别角色：本机是 NodeA 时安装为主节点，是 NodeB 时安装为 NodeA 的从节点。
  节点由同目录的 install_redis_node.ps1 安装；随后在本机安装 Sentinel（端口 26379，服务 RedisSentinel），
  监控名 mymaster，法定票数 2。两台 Sentinel 都存活时才能完成自动切换；整机宕机场景请再部署第三个 Sentinel。
#>
[CmdletBinding()]
param(
    [string]$NodeA = '',
    [string]$NodeB = '',
    [int]$Port = 6379,
    [string]$Password = '',
    [string]$RedisHome = 'C:\Redis',
    [switch]$NoService
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$SentinelPort = 26379
$SentinelService = 'RedisSentinel'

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

# IPv4 addresses of a host name or address; an address stands for itself.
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

# ---- 参数校验 ----
if (-not $NodeA -or -not $NodeB) { Fail '必须同时提供 -NodeA（初始主节点）与 -NodeB（初始从节点）。' }
if (-not $Password) { Fail '未提供 -Password：Redis 口令为必填项，拒绝在无口令的情况下搭建互备。' }
$installer = Join-Path $PSScriptRoot 'install_redis_node.ps1'
if (-not (Test-Path -LiteralPath $installer)) { Fail "缺少配套脚本 $installer（应与本脚本位于同一目录）。" }

$ipA = @(Resolve-IPv4 $NodeA)
$ipB = @(Resolve-IPv4 $NodeB)
if ($ipA.Count -eq 0) { Fail "无法解析 NodeA 地址：$NodeA" }
if ($ipB.Count -eq 0) { Fail "无法解析 NodeB 地址：$NodeB" }
$local = @(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction SilentlyContinue | ForEach-Object { $_.IPAddress })
$isA = @($ipA | Where-Object { $local -contains $_ }).Count -gt 0
$isB = @($ipB | Where-Object { $local -contains $_ }).Count -gt 0
if ($isA -and $isB) { Fail 'NodeA 与 NodeB 都指向本机：互备需要两台不同的主机。' }
if (-not $isA -and -not $isB) { Fail "本机地址（$($local -join ', ')）既不是 NodeA（$NodeA）也不是 NodeB（$NodeB），请在这两台主机上执行。" }
$masterIp = $ipA[0]

# ---- 安装本机 Redis 节点 ----
$installArgs = @{
    RedisHome = $RedisHome
    Port      = $Port
    Password  = $Password
}
if ($NoService) { $installArgs['NoService'] = $true }
if ($isA) {
    Write-Output "== 本机为 NodeA：安装为主节点"
} else {
    Write-Output "== 本机为 NodeB：安装为 NodeA（${masterIp}:$Port）的从节点"
    $installArgs['ReplicaOf'] = "${masterIp}:$Port"
}
& $installer @installArgs
if ($LASTEXITCODE -ne 0) { Fail "节点安装脚本返回 $LASTEXITCODE，已停止搭建。" }

# ---- Sentinel ----
$exe = Join-Path $RedisHome 'redis-server.exe'
$dataDir = Join-Path $RedisHome 'data'
$logDir = Join-Path $RedisHome 'logs'
$sentinelConf = Join-Path $RedisHome 'sentinel.conf'
if (Test-Path -LiteralPath $sentinelConf) {
    $backup = "$sentinelConf.bak-$(Get-Date -Format 'yyyyMMddHHmmss')"
    Copy-Item -LiteralPath $sentinelConf -Destination $backup
    Write-Output "已备份原 Sentinel 配置到 $backup"
}
$lines = @(
    '# 由青梭 build_redis_ha_windows.ps1 生成；Sentinel 运行时会改写本文件',
    'bind 0.0.0.0',
    "port $SentinelPort",
    'protected-mode yes',
    "requirepass `"$Password`"",
    "dir `"$($dataDir.Replace('\', '/'))`"",
    "logfile `"$((Join-Path $logDir 'sentinel.log').Replace('\', '/'))`"",
    "sentinel monitor mymaster $masterIp $Port 2",
    "sentinel auth-pass mymaster `"$Password`"",
    'sentinel down-after-milliseconds mymaster 5000',
    'sentinel failover-timeout mymaster 30000',
    'sentinel parallel-syncs mymaster 1'
)
[System.IO.File]::WriteAllLines($sentinelConf, [string[]]$lines, (New-Object System.Text.UTF8Encoding $false))
Write-Output "已写入 Sentinel 配置 $sentinelConf（监控 ${masterIp}:$Port，法定票数 2）"

if ($NoService) {
    Start-Process -FilePath $exe -ArgumentList "`"$sentinelConf`" --sentinel" -WorkingDirectory $RedisHome -WindowStyle Hidden | Out-Null
    Write-Output '已以普通进程启动 Sentinel（未注册服务，未修改防火墙）'
} else {
    # Sentinel rewrites its configuration file, so NETWORK SERVICE needs write access to it.
    & icacls.exe $sentinelConf /grant '*S-1-5-20:M' /Q | Out-Null
    $svc = Get-Service -Name $SentinelService -ErrorAction SilentlyContinue
    if ($svc) {
        Write-Output "已存在服务 $SentinelService：停止并重新注册"
        if ($svc.Status -ne 'Stopped') { Stop-Service -Name $SentinelService -Force }
        & $exe --service-uninstall --service-name $SentinelService | Out-Null
        if (Get-Service -Name $SentinelService -ErrorAction SilentlyContinue) { & sc.exe delete $SentinelService | Out-Null }
        Start-Sleep -Seconds 1
    }
    & $exe --service-install $sentinelConf --sentinel --service-name $SentinelService | Out-Null
    if (-not (Get-Service -Name $SentinelService -ErrorAction SilentlyContinue)) { Fail "Sentinel 服务 $SentinelService 注册失败。" }
    Set-Service -Name $SentinelService -StartupType Automatic
    Start-Service -Name $SentinelService
    Write-Output "已注册并启动服务 $SentinelService"
    $ruleName = "Tessaline Redis Sentinel $SentinelPort"
    if (-not (Get-NetFirewallRule -DisplayName $ruleName -ErrorAction SilentlyContinue)) {
        New-NetFirewallRule -DisplayName $ruleName -Group 'Tessaline Redis' -Direction Inbound -Protocol TCP -LocalPort $SentinelPort -Action Allow | Out-Null
        Write-Output "已放行防火墙入站 TCP $SentinelPort"
    }
}

# ---- 校验 ----
$deadline = (Get-Date).AddSeconds(60)
$linkOk = $isA
$info = ''
do {
    Start-Sleep -Seconds 2
    try { $info = Invoke-Redis '127.0.0.1' $Port $Password @('INFO', 'replication') } catch { $info = '' }
    if (-not $isA -and (Get-InfoField $info 'master_link_status') -eq 'up') { $linkOk = $true }
} while (-not $linkOk -and (Get-Date) -lt $deadline)

Write-Output "本机角色：$(Get-InfoField $info 'role')，已连接从节点：$(Get-InfoField $info 'connected_slaves')"
if (-not $isA) { Write-Output "复制链路：$(Get-InfoField $info 'master_link_status')（主 $(Get-InfoField $info 'master_host'):$(Get-InfoField $info 'master_port')）" }

$sentinelMaster = ''
for ($i = 0; $i -lt 10 -and -not $sentinelMaster; $i++) {
    try {
        $addr = @(Invoke-Redis '127.0.0.1' $SentinelPort $Password @('SENTINEL', 'get-master-addr-by-name', 'mymaster'))
        if ($addr.Count -eq 2) { $sentinelMaster = "$($addr[0]):$($addr[1])" }
    } catch {
        Start-Sleep -Seconds 1
    }
}
if ($sentinelMaster) { Write-Output "Sentinel 记录的主节点：$sentinelMaster" } else { Fail "本机 Sentinel（端口 $SentinelPort）未响应，请查看 $(Join-Path $logDir 'sentinel.log')。" }

if (-not $linkOk) {
    Fail '从节点 60 秒内未与主节点建立复制链路。配置已就位，主节点就绪后会自动同步；请确认 NodeA 已执行本脚本且端口互通，然后执行“Windows Redis 互备检测”。'
}
Write-Output '[完成] 本机节点与 Sentinel 已就绪。两台主机都执行完成后，请执行“Windows Redis 互备检测”确认互备关系。'
exit 0
