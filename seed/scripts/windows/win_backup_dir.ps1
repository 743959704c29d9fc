<#
.SYNOPSIS
  Windows 目录压缩备份（变更）：把指定目录压缩为带时间戳的 zip 存入备份目录，写入 SHA-256 校验值，按保留份数删除最旧的备份。
.DESCRIPTION
  备份文件名：<目录名>_yyyyMMdd_HHmmss.zip，旁边的 .sha256 文件保存校验值。
  清理只涉及备份目录中同一目录名前缀的 zip 与其 .sha256 文件，删除前逐个列出。
#>
[CmdletBinding()]
param(
    [string]$Source = 'C:\inetpub',
    [string]$Destination = 'D:\backup',
    [ValidateRange(1, 1000)][int]$Keep = 7
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

function Fail([string]$Message) {
    Write-Output "[失败] $Message"
    exit 1
}

if (-not (Test-Path -LiteralPath $Source -PathType Container)) { Fail "源目录不存在：$Source" }
$src = (Resolve-Path -LiteralPath $Source).ProviderPath.TrimEnd('\')
if (-not (Test-Path -LiteralPath $Destination)) {
    New-Item -ItemType Directory -Path $Destination | Out-Null
    Write-Output "已创建备份目录 $Destination"
}
$dst = (Resolve-Path -LiteralPath $Destination).ProviderPath.TrimEnd('\')
if (($dst + '\').StartsWith($src + '\', [StringComparison]::OrdinalIgnoreCase)) { Fail "备份目录 $dst 位于源目录 $src 之内，会把备份打包进备份，已拒绝。" }

$leaf = Split-Path -Path $src -Leaf
if (-not $leaf -or $leaf -match ':') { $leaf = 'drive' + $src.Substring(0, 1) }
$stamp = Get-Date -Format 'yyyyMMdd_HHmmss'
$zip = Join-Path $dst "${leaf}_$stamp.zip"
$files = @(Get-ChildItem -LiteralPath $src -Recurse -File -Force -ErrorAction SilentlyContinue)
$srcBytes = [double]($files | Measure-Object -Property Length -Sum).Sum
Write-Output ("源目录：{0}（{1} 个文件，{2:N1} MB）" -f $src, $files.Count, ($srcBytes / 1MB))

$drive = Get-PSDrive -Name $dst.Substring(0, 1) -ErrorAction SilentlyContinue
if ($drive -and $drive.Free -lt $srcBytes) { Fail ("备份目录所在磁盘剩余 {0:N1} MB，小于源目录大小，已停止。" -f ($drive.Free / 1MB)) }

$watch = [System.Diagnostics.Stopwatch]::StartNew()
Add-Type -AssemblyName System.IO.Compression
Add-Type -AssemblyName System.IO.Compression.FileSystem
try {
    [System.IO.Compression.ZipFile]::CreateFromDirectory($src, $zip, [System.IO.Compression.CompressionLevel]::Optimal, $true)
} catch {
    if (Test-Path -LiteralPath $zip) { Remove-Item -LiteralPath $zip -Force }
    Fail "压缩失败（文件可能被占用）：$($_.Exception.Message)"
}
$hash = (Get-FileHash -LiteralPath $zip -Algorithm SHA256).Hash.ToLowerInvariant()
$zipName = Split-Path -Path $zip -Leaf
[System.IO.File]::WriteAllText("$zip.sha256", "$hash  $zipName`r`n", (New-Object System.Text.UTF8Encoding $false))
$zipBytes = (Get-Item -LiteralPath $zip).Length
Write-Output ("已生成 {0}（{1:N1} MB，耗时 {2:N1} 秒）" -f $zip, ($zipBytes / 1MB), $watch.Elapsed.TotalSeconds)
Write-Output "SHA-256：$hash"

# Retention: only archives of this source name made by this script.
$pattern = '^' + [regex]::Escape($leaf) + '_\d{8}_\d{6}\.zip$'
$old = @(Get-ChildItem -LiteralPath $dst -File | Where-Object { $_.Name -match $pattern } |
    Sort-Object -Property Name -Descending | Select-Object -Skip $Keep)
if ($old.Count -gt 0) {
    Write-Output "按保留 $Keep 份，将删除以下旧备份："
    foreach ($o in $old) { Write-Output ("  {0}（{1:N1} MB）" -f $o.FullName, ($o.Length / 1MB)) }
    foreach ($o in $old) {
        Remove-Item -LiteralPath $o.FullName -Force
        $sum = "$($o.FullName).sha256"
        if (Test-Path -LiteralPath $sum) { Remove-Item -LiteralPath $sum -Force }
    }
    Write-Output "已删除 $($old.Count) 份旧备份"
}
$remain = @(Get-ChildItem -LiteralPath $dst -File | Where-Object { $_.Name -match $pattern }).Count
Write-Output "[完成] 备份成功，当前保留 $remain 份"
exit 0
