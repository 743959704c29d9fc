<#
.SYNOPSIS
  Windows 系统概况（只读）：计算机名、系统版本与补丁级别、启动时间、CPU、内存、磁盘、网卡地址与域信息。
#>
[CmdletBinding()]
param()

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$os = Get-CimInstance Win32_OperatingSystem
$cs = Get-CimInstance Win32_ComputerSystem
$cpus = @(Get-CimInstance Win32_Processor)
$uptime = (Get-Date) - $os.LastBootUpTime

Write-Output '== 系统'
Write-Output ("计算机名：{0}" -f $env:COMPUTERNAME)
Write-Output ("系统版本：{0} {1}（内部版本 {2}，{3}）" -f $os.Caption.Trim(), $os.Version, $os.BuildNumber, $os.OSArchitecture)
$ubr = (Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion' -ErrorAction SilentlyContinue)
if ($ubr -and ($ubr.PSObject.Properties.Name -contains 'UBR')) { Write-Output ("补丁级别：{0}.{1}" -f $os.BuildNumber, $ubr.UBR) }
Write-Output ("安装时间：{0:yyyy-MM-dd HH:mm}" -f $os.InstallDate)
Write-Output ("启动时间：{0:yyyy-MM-dd HH:mm}（已运行 {1} 天 {2} 小时 {3} 分）" -f $os.LastBootUpTime, $uptime.Days, $uptime.Hours, $uptime.Minutes)
if ($cs.PartOfDomain) { Write-Output ("所属域：{0}" -f $cs.Domain) } else { Write-Output ("工作组：{0}" -f $cs.Workgroup) }
Write-Output ("制造商/型号：{0} / {1}" -f $cs.Manufacturer, $cs.Model)

Write-Output ''
Write-Output '== CPU 与内存'
foreach ($cpu in $cpus) {
    Write-Output ("CPU：{0}，{1} 核 {2} 线程，当前负载 {3}%" -f $cpu.Name.Trim(), $cpu.NumberOfCores, $cpu.NumberOfLogicalProcessors, $cpu.LoadPercentage)
}
$totalGb = $os.TotalVisibleMemorySize / 1MB
$freeGb = $os.FreePhysicalMemory / 1MB
Write-Output ("内存：共 {0:N1} GB，可用 {1:N1} GB，使用率 {2:N1}%" -f $totalGb, $freeGb, (100 * (1 - $freeGb / $totalGb)))

Write-Output ''
Write-Output '== 磁盘'
Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | ForEach-Object {
    $used = 0
    if ($_.Size) { $used = 100 * (1 - $_.FreeSpace / $_.Size) }
    [pscustomobject]@{
        '盘符'     = $_.DeviceID
        '卷标'     = $_.VolumeName
        '文件系统'   = $_.FileSystem
        '容量(GB)'  = [math]::Round($_.Size / 1GB, 1)
        '可用(GB)'  = [math]::Round($_.FreeSpace / 1GB, 1)
        '使用率(%)' = [math]::Round($used, 1)
    }
} | Format-Table -AutoSize | Out-String -Width 200 | Write-Output

Write-Output '== 网卡'
Get-CimInstance Win32_NetworkAdapterConfiguration -Filter 'IPEnabled=True' | ForEach-Object {
    [pscustomobject]@{
        '网卡'  = $_.Description
        'MAC' = $_.MACAddress
        'IP'  = (@($_.IPAddress) -join ', ')
        '网关'  = (@($_.DefaultIPGateway | Where-Object { $_ }) -join ', ')
        'DNS' = (@($_.DNSServerSearchOrder | Where-Object { $_ }) -join ', ')
        'DHCP' = $_.DHCPEnabled
    }
} | Format-List | Out-String -Width 200 | Write-Output
exit 0
