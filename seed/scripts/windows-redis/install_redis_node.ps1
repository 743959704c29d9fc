<#
.SYNOPSIS
  在本机安装一个 Redis 节点：生成 redis.windows.conf，注册为 Windows 服务并放行防火墙端口，启动后校验 PING。
.DESCRIPTION
  需要 Redis for Windows（5.0 及以上，目录中含 redis-server.exe）。口令必填；填写 -ReplicaOf 时本节点作为从节点。
  -NoService 时不注册服务与防火墙规则，以普通进程启动（免管理员；经 WinRM 执行时进程随会话结束，只适合本机测试）。
  可被 build_redis_ha_windows.ps1 从同一目录调用。
#>
[CmdletBinding()]
param(
    [string]$RedisHome = 'C:\Redis',
    [int]$Port = 6379,
    [string]$Password = '',
    [string]$ReplicaOf = '',
    [string]$MaxMemory = '2gb',
    [switch]$NoService
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

function Fail([string]$Message) {
    Write-Output "[失败] $Message"
    exit 1
}

function Test-Admin {
    $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
    return (New-Object Security.Principal.WindowsPrincipal $identity).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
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

# Stops and removes an existing service of this name so that it can be registered again.
function Remove-RedisService([string]$Name, [string]$Exe) {
    $svc = Get-Service -Name $Name -ErrorAction SilentlyContinue
    if (-not $svc) { return }
    Write-Output "已存在服务 $Name：停止并重新注册（数据目录保留）"
    if ($svc.Status -ne 'Stopped') { Stop-Service -Name $Name -Force }
    & $Exe --service-uninstall --service-name $Name | Out-Null
    if (Get-Service -Name $Name -ErrorAction SilentlyContinue) { & sc.exe delete $Name | Out-Null }
    Start-Sleep -Seconds 1
}

# ---- 参数校验 ----
if (-not $Password) { Fail '未提供 -Password：Redis 口令为必填项，拒绝在无口令的情况下安装节点。' }
if ($Password -match '[\s"\\]') { Fail '口令不能包含空白字符、双引号或反斜杠（redis.conf 无法原样表示）。' }
if ($Port -lt 1 -or $Port -gt 65535) { Fail "端口 $Port 不在 1-65535 范围内。" }
if ($MaxMemory -notmatch '^\d+(b|kb|mb|gb)?$') { Fail "MaxMemory 格式不正确：$MaxMemory（示例：2gb、512mb）。" }
$masterHost = ''
$masterPort = 0
if ($ReplicaOf) {
    if ($ReplicaOf -notmatch '^([A-Za-z0-9.\-]+):(\d{1,5})$') { Fail "ReplicaOf 应为 host:port，收到：$ReplicaOf" }
    $masterHost = $Matches[1]
    $masterPort = [int]$Matches[2]
}
$exe = Join-Path $RedisHome 'redis-server.exe'
if (-not (Test-Path -LiteralPath $exe)) { Fail "未找到 $exe，请先把 Redis for Windows 解压到 $RedisHome 或通过 -RedisHome 指定目录。" }
if (-not $NoService -and -not (Test-Admin)) { Fail '注册服务与防火墙规则需要管理员权限：请以管理员运行，或加 -NoService 以普通进程启动。' }

$role = '主节点'
if ($ReplicaOf) { $role = "从节点（主：$ReplicaOf）" }
Write-Output "== 安装 Redis 节点：端口 $Port，角色 $role，目录 $RedisHome"

# ---- 目录与配置 ----
$dataDir = Join-Path $RedisHome 'data'
$logDir = Join-Path $RedisHome 'logs'
foreach ($d in @($dataDir, $logDir)) {
    if (-not (Test-Path -LiteralPath $d)) { New-Item -ItemType Directory -Path $d | Out-Null }
}
if (-not $NoService) {
    # The service runs as NETWORK SERVICE (S-1-5-20); it must write data and logs.
    & icacls.exe $dataDir /grant '*S-1-5-20:(OI)(CI)M' /Q | Out-Null
    & icacls.exe $logDir /grant '*S-1-5-20:(OI)(CI)M' /Q | Out-Null
}

$conf = Join-Path $RedisHome 'redis.windows.conf'
if (Test-Path -LiteralPath $conf) {
    $backup = "$conf.bak-$(Get-Date -Format 'yyyyMMddHHmmss')"
    Copy-Item -LiteralPath $conf -Destination $backup
    Write-Output "已备份原配置到 $backup"
}
$lines = @(
    '# 由青梭 install_redis_node.ps1 生成',
    'bind 0.0.0.0',
    "port $Port",
    'protected-mode yes',
    'tcp-keepalive 60',
    'timeout 0',
    "requirepass `"$Password`"",
    "masterauth `"$Password`"",
    "dir `"$($dataDir.Replace('\', '/'))`"",
    'dbfilename dump.rdb',
    'save 900 1',
    'save 300 10',
    'appendonly yes',
    'appendfsync everysec',
    "maxmemory $MaxMemory",
    'maxmemory-policy volatile-lru',
    'replica-read-only yes',
    'repl-backlog-size 64mb',
    'loglevel notice',
    "logfile `"$((Join-Path $logDir 'redis.log').Replace('\', '/'))`""
)
if ($ReplicaOf) { $lines += "replicaof $masterHost $masterPort" }
[System.IO.File]::WriteAllLines($conf, [string[]]$lines, (New-Object System.Text.UTF8Encoding $false))
Write-Output "已写入配置 $conf"

# ---- 启动 ----
$serviceName = 'Redis'
if ($Port -ne 6379) { $serviceName = "Redis$Port" }
if ($NoService) {
    $running = Get-Process -Name 'redis-server' -ErrorAction SilentlyContinue |
        Where-Object { $_.Path -and $_.Path -eq $exe }
    if ($running) { Fail "已有 $exe 进程在运行（PID $(@($running)[0].Id)），请先停止后再安装。" }
    Start-Process -FilePath $exe -ArgumentList "`"$conf`"" -WorkingDirectory $RedisHome -WindowStyle Hidden | Out-Null
    Write-Output '已以普通进程启动 redis-server（未注册服务，未修改防火墙）'
} else {
    Remove-RedisService -Name $serviceName -Exe $exe
    & $exe --service-install $conf --service-name $serviceName | Out-Null
    if (-not (Get-Service -Name $serviceName -ErrorAction SilentlyContinue)) { Fail "服务 $serviceName 注册失败，请检查 Redis for Windows 版本是否支持 --service-install。" }
    Set-Service -Name $serviceName -StartupType Automatic
    Start-Service -Name $serviceName
    Write-Output "已注册并启动服务 $serviceName（自动启动）"
    $ruleName = "Tessaline Redis $Port"
    if (-not (Get-NetFirewallRule -DisplayName $ruleName -ErrorAction SilentlyContinue)) {
        New-NetFirewallRule -DisplayName $ruleName -Group 'Tessaline Redis' -Direction Inbound -Protocol TCP -LocalPort $Port -Action Allow | Out-Null
        Write-Output "已放行防火墙入站 TCP $Port（规则：$ruleName）"
    } else {
        Write-Output "防火墙规则 $ruleName 已存在"
    }
}

# ---- 校验 ----
$pong = $null
for ($i = 0; $i -lt 15 -and -not $pong; $i++) {
    Start-Sleep -Seconds 1
    try { $pong = Invoke-Redis '127.0.0.1' $Port $Password @('PING') } catch { $pong = $null }
}
if ($pong -ne 'PONG') { Fail "节点未在 15 秒内响应 PING，请查看日志 $(Join-Path $logDir 'redis.log')。" }
$info = Invoke-Redis '127.0.0.1' $Port $Password @('INFO', 'replication')
$roleLine = ($info -split "`r`n" | Where-Object { $_ -like 'role:*' } | Select-Object -First 1)
Write-Output "PING 正常：$pong；$roleLine"
Write-Output "[完成] Redis 节点已就绪：127.0.0.1:$Port"
exit 0
