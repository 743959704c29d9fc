<#
.SYNOPSIS
  Windows 临时文件清理（高危）：删除系统与用户临时目录中超过 N 天未修改的文件。
.DESCRIPTION
  先列出每个目录待删除的文件数与总大小，再逐个删除；占用中或无权删除的文件跳过并计数。
  -DryRun 只列出不删除。只处理以下目录：%SystemRoot%\Temp、当前用户 %TEMP%、C:\Users\*\AppData\Local\Temp、
  青梭远程工作目录 C:\Windows\Temp\tessaline 中本次执行之外的文件。
#>
[CmdletBinding()]
param(
    [ValidateRange(1, 3650)][int]$Days = 7,
    [switch]$DryRun
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$cutoff = (Get-Date).AddDays(-$Days)
$roots = @(
    (Join-Path $env:SystemRoot 'Temp'),
    [System.IO.Path]::GetTempPath()
)
$roots += @(Get-ChildItem -LiteralPath (Join-Path $env:SystemDrive 'Users') -Directory -ErrorAction SilentlyContinue |
    ForEach-Object { Join-Path $_.FullName 'AppData\Local\Temp' })
$roots = @($roots | Where-Object { $_ -and (Test-Path -LiteralPath $_ -PathType Container) } |
    ForEach-Object { (Resolve-Path -LiteralPath $_).ProviderPath.TrimEnd('\') } | Select-Object -Unique)

# This script itself may live in one of the folders (remote runs use C:\Windows\Temp\tessaline).
$self = $PSCommandPath

$plan = @()
foreach ($root in $roots) {
    $files = @(Get-ChildItem -LiteralPath $root -Recurse -File -Force -ErrorAction SilentlyContinue |
        Where-Object { $_.LastWriteTime -lt $cutoff -and $_.FullName -ne $self })
    $bytes = ($files | Measure-Object -Property Length -Sum).Sum
    if (-not $bytes) { $bytes = 0 }
    $plan += [pscustomobject]@{ Root = $root; Files = $files; Bytes = $bytes }
}

$mode = '删除'
if ($DryRun) { $mode = '演练（只列出，不删除）' }
Write-Output ("模式：{0}；将删除以下目录中 {1:yyyy-MM-dd HH:mm} 之前（超过 {2} 天）未修改的文件：" -f $mode, $cutoff, $Days)
$plan | ForEach-Object {
    [pscustomobject]@{ '目录' = $_.Root; '文件数' = $_.Files.Count; '大小(MB)' = [math]::Round($_.Bytes / 1MB, 1) }
} | Format-Table -AutoSize | Out-String -Width 250 | Write-Output
$totalFiles = [int]($plan | ForEach-Object { $_.Files.Count } | Measure-Object -Sum).Sum
$totalBytes = [double]($plan | Measure-Object -Property Bytes -Sum).Sum
Write-Output ("合计 {0} 个文件，{1:N1} MB" -f $totalFiles, ($totalBytes / 1MB))

if ($DryRun) {
    Write-Output '[完成] 演练模式：未删除任何文件'
    exit 0
}
if ($totalFiles -eq 0) {
    Write-Output '[完成] 没有需要清理的文件'
    exit 0
}

$deleted = 0
$freed = 0
$skipped = 0
foreach ($entry in $plan) {
    foreach ($f in $entry.Files) {
        try {
            $len = $f.Length
            Remove-Item -LiteralPath $f.FullName -Force -ErrorAction Stop
            $deleted++
            $freed += $len
        } catch {
            $skipped++
        }
    }
    # Remove folders left empty, deepest first; folders still in use stay.
    Get-ChildItem -LiteralPath $entry.Root -Recurse -Directory -Force -ErrorAction SilentlyContinue |
        Sort-Object -Property { $_.FullName.Length } -Descending |
        Where-Object { $_.LastWriteTime -lt $cutoff -and -not (Get-ChildItem -LiteralPath $_.FullName -Force -ErrorAction SilentlyContinue) } |
        ForEach-Object { Remove-Item -LiteralPath $_.FullName -Force -ErrorAction SilentlyContinue }
}
Write-Output ("[完成] 已删除 {0} 个文件，释放 {1:N1} MB；跳过（占用或无权限）{2} 个" -f $deleted, ($freed / 1MB), $skipped)
exit 0
