<#
.SYNOPSIS
  Windows HTTP 接口检查（只读）：请求 URL 并输出状态码、耗时与响应大小，与期望状态码比对，不符时以退出码 1 结束。
.DESCRIPTION
  使用 GET 请求，跟随重定向，校验 HTTPS 证书（证书无效视为失败）。
#>
[CmdletBinding()]
param(
    [string]$Url = 'http://127.0.0.1:50001/api/meta',
    [ValidateRange(100, 599)][int]$ExpectStatus = 200,
    [ValidateRange(1, 600)][int]$TimeoutSec = 10
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$uri = $null
if (-not [System.Uri]::TryCreate($Url, [System.UriKind]::Absolute, [ref]$uri) -or $uri.Scheme -notin @('http', 'https')) {
    Write-Output "[失败] 不是有效的 http/https 地址：$Url"
    exit 1
}
# Windows PowerShell 5.1 may still default to old TLS versions.
[System.Net.ServicePointManager]::SecurityProtocol = [System.Net.ServicePointManager]::SecurityProtocol -bor [System.Net.SecurityProtocolType]::Tls12

$status = 0
$size = 0
$server = ''
$contentType = ''
$errorText = ''
$watch = [System.Diagnostics.Stopwatch]::StartNew()
try {
    $resp = Invoke-WebRequest -Uri $uri -Method Get -UseBasicParsing -TimeoutSec $TimeoutSec -MaximumRedirection 10
    $status = [int]$resp.StatusCode
    $size = $resp.RawContentLength
    if ($resp.Headers.ContainsKey('Server')) { $server = $resp.Headers['Server'] }
    if ($resp.Headers.ContainsKey('Content-Type')) { $contentType = $resp.Headers['Content-Type'] }
} catch [System.Net.WebException] {
    $ex = $_.Exception
    if ($ex.Response) {
        $status = [int]$ex.Response.StatusCode
        $size = $ex.Response.ContentLength
        $server = $ex.Response.Headers['Server']
        $contentType = $ex.Response.ContentType
    } else {
        $errorText = "$($ex.Status)：$($ex.Message)"
    }
} catch {
    $errorText = $_.Exception.Message
}
$watch.Stop()

Write-Output "URL：$Url"
if ($errorText) {
    Write-Output ("[失败] 请求失败（{0} ms）：{1}" -f $watch.ElapsedMilliseconds, $errorText)
    exit 1
}
Write-Output ("状态码：{0}（期望 {1}）" -f $status, $ExpectStatus)
Write-Output ("耗时：{0} ms" -f $watch.ElapsedMilliseconds)
Write-Output ("响应大小：{0} 字节" -f $size)
if ($contentType) { Write-Output "内容类型：$contentType" }
if ($server) { Write-Output "服务器：$server" }
if ($status -ne $ExpectStatus) {
    Write-Output "[失败] 状态码 $status 与期望 $ExpectStatus 不符"
    exit 1
}
Write-Output '[正常] 状态码符合期望'
exit 0
