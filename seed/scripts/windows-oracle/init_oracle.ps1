param([string]$Sid = 'ORCL')
# Runs the tablespace script that ships beside this file as SYSDBA.
$ErrorActionPreference = 'Stop'
$env:ORACLE_SID = $Sid
$sql = Join-Path $PSScriptRoot 'init_oracle_tablespaces.sql'
& sqlplus -S '/ as sysdba' "@$sql"
exit $LASTEXITCODE
