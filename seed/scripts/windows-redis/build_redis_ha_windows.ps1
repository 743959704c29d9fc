param([ValidateSet('master','replica')][string]$Role = 'master', [string]$MasterHost = '', [int]$Port = 6379)
# Installs the local node, then points a replica at its master.
$ErrorActionPreference = 'Stop'
& (Join-Path $PSScriptRoot 'install_redis_node.ps1') -Port $Port
if ($Role -eq 'replica') {
  if (-not $MasterHost) { Write-Error 'MasterHost is required for a replica'; exit 1 }
  & redis-cli -p $Port replicaof $MasterHost $Port
}
Write-Output "node ready as $Role"
