param([int]$Port = 6379)
# Registers redis-server as a Windows service listening on $Port.
$ErrorActionPreference = 'Stop'
$exe = Join-Path $PSScriptRoot 'redis-server.exe'
if (-not (Test-Path $exe)) { Write-Error "redis-server.exe not found next to the script"; exit 1 }
$name = "Redis$Port"
& $exe --service-install --service-name $name --port $Port
Start-Service $name
Write-Output "service $name started on port $Port"
